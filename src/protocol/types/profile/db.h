#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/types/out_remote_call.h"
#include "protocol/types/profile/abstract.h"

namespace tolvaren::profile {

// Kind of a bound SQL value.
using ParamType = uint8_t;
inline constexpr ParamType BoundParamNoneType = 0;  // no value found for the placeholder
inline constexpr ParamType BoundParamStringType = 1;
inline constexpr ParamType BoundParamNumericType = 2;

// A literal value written into an SQL text.
class InlineBoundParam final : public base::RawType {
  public:
    InlineBoundParam() = default;
    explicit InlineBoundParam(std::string v) : value(std::move(v)) {}
    void WriteRaw(base::Buffer& buffer) const override;
    void WriteRaw(base::Writer& out) const override;

    std::string value;
};

// The raw form of InlineBoundParam(value) without building one.
void WriteRawInlineBoundParam(base::Writer& out, std::string_view value);

// A value bound to one placeholder of an SQL text.
class BoundParam final : public base::RawType {
  public:
    void WriteRaw(base::Buffer& buffer) const override;
    void WriteRaw(base::Writer& out) const override;

    std::string Key;    // the placeholder as written: %s, %(id)s, ?
    std::string Value;  // the bound value as text
    uint8_t ParamType = BoundParamNoneType;
    int64_t StartIndex = 0;  // byte offsets of the placeholder in the normalised text
    int64_t EndIndex = 0;
};

// The execution of an SQL statement.
class DBExecute final : public DataContent {
  public:
    DataTypeId Type() const override { return DataSQLExec; }
    void WritePack(const DataType& data, base::Writer& out) const override;

    types::OutRemoteCallType DBType = types::OutRemoteCallTypeNone;
    std::string Host;
    int64_t Port = 0;
    uint8_t Method = 0;  // kind of database call, as the agent codes it
    int32_t QueryHash = 0;
    int64_t ErrorHash = 0;
    std::vector<std::string> InlineParams;
    std::vector<BoundParam> BoundParams;
};

// A fetch of result rows.
class DBFetch final : public DataContent {
  public:
    DataTypeId Type() const override { return DataSQLFetch; }
    void WritePack(const DataType& data, base::Writer& out) const override;

    int64_t Count = 0;
};

// A message from the database.
class DBMessage final : public DataContent {
  public:
    DataTypeId Type() const override { return DataDBMessage; }
    void WritePack(const DataType& data, base::Writer& out) const override;

    std::string Message;
    uint8_t MessageType = 0;
};

}  // namespace tolvaren::profile
