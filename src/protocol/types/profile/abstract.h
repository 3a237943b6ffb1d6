#pragma once

// A transaction's call profile: the entries of its call tree, each holding one element record.

#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/types/base/base.h"
#include "protocol/types/base/writer.h"

namespace tolvaren::profile {

// Record kind at the head of the wire form.
inline constexpr uint32_t recordKindData = 7;

// Kind of a profile element, shared with the agents and the data server.
using DataTypeId = uint8_t;
inline constexpr DataTypeId DataEmpty = 0;
inline constexpr DataTypeId DataError = 1;
inline constexpr DataTypeId DataMethod = 16;
inline constexpr DataTypeId DataTxCall = 32;
inline constexpr DataTypeId DataSQLExec = 48;
inline constexpr DataTypeId DataSQLFetch = 64;
inline constexpr DataTypeId DataMessage = 80;
inline constexpr DataTypeId DataDBMessage = 96;
inline constexpr DataTypeId DataFile = 128;
inline constexpr DataTypeId DataSocket = 144;
inline constexpr DataTypeId DataException = 160;
inline constexpr DataTypeId DataMethodParam = 208;
inline constexpr DataTypeId DataMethodReturn = 224;

class DataType;
class DataContent;

// The Pack of one element's fields for the data server. It refers to the element and its entry
// and writes them only when asked, so building it costs nothing.
class ContentPack final : public base::RawType {
  public:
    ContentPack(const DataContent& content, const DataType& data) : element(content), entry(data) {}
    void WriteRaw(base::Buffer& buffer) const override;

  private:
    const DataContent& element;
    const DataType& entry;
};

// An element record: what one profile entry observed.
class DataContent {
  public:
    virtual ~DataContent() = default;

    // The element's fields, with the times taken from `data`, the entry that holds it.
    ContentPack Pack(const DataType& data) const { return ContentPack(*this, data); }
    virtual DataTypeId Type() const = 0;

    // Appends the raw form of Pack(data).
    virtual void WritePack(const DataType& data, base::Writer& out) const = 0;
};

// One entry of a profile.
class DataType final : public base::RawType {
  public:
    void WriteRaw(base::Buffer& buffer) const override;
    void WriteRaw(base::Writer& out) const override;

    int64_t Index = 0;
    int64_t ParentIndex = 0;
    int64_t StartTime = 0;
    int64_t StartCPU = 0;
    int64_t ElapsedTime = 0;
    int64_t ElapsedCPU = 0;
    std::unique_ptr<DataContent> Content;  // set in every built profile
};

// The profile record of one transaction.
class Data final : public base::RawType {
  public:
    void WriteRaw(base::Buffer& buffer) const override;
    void WriteRaw(base::Writer& out) const override;

    int64_t Txid = 0;
    int32_t ServiceHash = 0;
    std::vector<DataType> Profiles;
};

}  // namespace tolvaren::profile
