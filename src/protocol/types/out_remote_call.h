#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/types/base/base.h"
#include "protocol/types/base/writer.h"

namespace tolvaren::types {

// Kind of the far end of an outgoing call. Agents send the code; it is passed on unchecked.
using OutRemoteCallType = uint8_t;
inline constexpr OutRemoteCallType OutRemoteCallTypeNone = 0;
inline constexpr OutRemoteCallType OutRemoteCallTypeCustom = 11;
inline constexpr OutRemoteCallType OutRemoteCallTypeHTTP = 12;
inline constexpr OutRemoteCallType OutRemoteCallTypeHTTPS = 18;
inline constexpr OutRemoteCallType OutRemoteCallTypeUnkownSQLDatabase = 21;
inline constexpr OutRemoteCallType OutRemoteCallTypeOracle = 22;
inline constexpr OutRemoteCallType OutRemoteCallTypeDB2 = 23;
inline constexpr OutRemoteCallType OutRemoteCallTypeMysql = 24;
inline constexpr OutRemoteCallType OutRemoteCallTypePostgreSQL = 25;
inline constexpr OutRemoteCallType OutRemoteCallTypeCubrid = 26;
inline constexpr OutRemoteCallType OutRemoteCallTypeMSSql = 27;
inline constexpr OutRemoteCallType OutRemoteCallTypeSoap = 32;

// The far end of one database statement or external call, embedded in a profile element.
class OutRemoteCall final : public base::NullableRawType {
  public:
    void WriteRawContent(base::Buffer& buffer) const override;

    OutRemoteCallType CallType = OutRemoteCallTypeNone;
    std::string Host;
    int64_t Port = 0;
    int64_t RequestHash = 0;
    int64_t ReceivedSID = 0;
    int64_t ReceiveOID = 0;
    int64_t DescriptionHash = 0;
};

OutRemoteCall NewOutRemoteCall(OutRemoteCallType callType, std::string host, int64_t port);

// Appends Nullable(NewOutRemoteCall(callType, host, port)) in raw form without building the
// record, so that profile elements need no copy of their host per entry.
void WriteRawNullableOutRemoteCall(base::Writer& out, OutRemoteCallType callType,
                                   std::string_view host, int64_t port);

}  // namespace tolvaren::types
