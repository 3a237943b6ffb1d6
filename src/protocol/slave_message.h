#pragma once

// The framing of the slave link, for the daemon and whatever else writes or reads it: one message
// is the command name's length (one byte) and bytes, then the parameter's length (4 bytes,
// big-endian) and bytes, a JSON value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/wire.h"

namespace tolvaren::protocol {

// The commands of the link; the first on every connection is the handshake.
inline constexpr std::string_view SlaveCommandHandshake = "tolvaren";
inline constexpr std::string_view SlaveCommandRecordText = "record_text";
inline constexpr std::string_view SlaveCommandActiveDetail = "active_detail";
inline constexpr std::string_view SlaveCommandRecordMetric = "record_metric";
inline constexpr std::string_view SlaveCommandActiveService = "active_service";
inline constexpr std::string_view SlaveCommandEndTransaction = "end_transaction";
inline constexpr std::string_view SlaveCommandStartTransaction = "start_transaction";

// The length byte limits a command name.
inline constexpr size_t MaxSlaveCommandLength = 255;
// The parameter's length field.
inline constexpr size_t SlaveParamLengthBytes = 4;

inline uint32_t SlaveParamLength(const uint8_t* field) {
    return protocol::LoadU32(field);
}

// Appends one message. `name` must be at most MaxSlaveCommandLength bytes and `param` shorter
// than 4 GiB; the caller's own names and parameters are.
inline void AppendSlaveMessage(std::string& out, std::string_view name, std::string_view param) {
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
    protocol::AppendU32(out, static_cast<uint32_t>(param.size()));
    out.append(param);
}

inline std::string SlaveMessage(std::string_view name, std::string_view param) {
    std::string out;
    AppendSlaveMessage(out, name, param);
    return out;
}

// The size of the whole message at the front of `bytes`; 0 while they hold only part of it.
inline size_t WholeSlaveMessageSize(std::string_view bytes) {
    if (bytes.empty()) return 0;
    const size_t field = 1 + static_cast<uint8_t>(bytes[0]);
    if (bytes.size() < field + SlaveParamLengthBytes) return 0;
    const size_t whole = field + SlaveParamLengthBytes +
                         SlaveParamLength(reinterpret_cast<const uint8_t*>(bytes.data() + field));
    return whole <= bytes.size() ? whole : 0;
}

}  // namespace tolvaren::protocol
