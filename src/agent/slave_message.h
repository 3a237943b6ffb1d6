#pragma once

// The framing of the slave link, for whatever writes it: one message is the command name's length
// (one byte) and bytes, then the parameter's length (4 bytes, big-endian) and bytes, a JSON value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvaren::agent {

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

// Appends one message. `name` must be at most MaxSlaveCommandLength bytes and `param` shorter
// than 4 GiB; the caller's own names and parameters are.
inline void AppendSlaveMessage(std::string& out, std::string_view name, std::string_view param) {
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
    const auto length = static_cast<uint32_t>(param.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
    out.append(param);
}

}  // namespace tolvaren::agent
