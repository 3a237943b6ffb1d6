#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/bounds.h"

namespace tolvaren::utils {

// The configuration section the daemon reads, mapped to a record.
struct Config {
    std::string ServerAddress;
    int64_t ServerPort = 0;
    int16_t DomainId = 0;
    int16_t InstanceId = 0;
    // "outage_buffer_kib", in bytes.
    size_t OutageBufferBytes = kDefaultOutageBufferBytes;
    // "metrics_listen" as written (trimmed); empty: no metrics endpoint.
    std::string MetricsListen = {};
    // "socket_mode" (octal) and "socket_group" (a group name; empty: the daemon's own group).
    uint32_t SocketMode = 0777;
    std::string SocketGroup = {};
};

// Where the metrics endpoint listens: a Unix socket path, or an IP literal and a port.
struct ListenAddress {
    std::string path;  // a Unix socket when not empty
    std::string host;  // an IPv4 or IPv6 literal, without brackets
    uint16_t port = 0;
};

// "127.0.0.1:9464", "[::1]:9464" or "/run/x.sock". Host names are not taken: the endpoint must
// not depend on name resolution at start.
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

inline constexpr std::string_view ConfigSection = "TOLVAREN";

// The INI file as loaded, kept whole so that one key can be changed and everything else written
// back byte for byte.
struct ConfigDocument {
    std::string text;
};

// Reads the file. Throws Failure with the reader's error text (not logged) when the file cannot be
// read or is not valid INI.
ConfigDocument LoadConfigDocument(const std::string& path);

// Maps the "TOLVAREN" section (matched exactly) into a Config: missing keys, empty values and
// values that are not decimal integers leave 0; the 16-bit fields keep the low 16 bits, read as
// signed. "outage_buffer_kib" is optional: absent or not a number keeps its default.
Config MapConfig(const ConfigDocument& document);

// What the mapping above turns into nonsense without a word: one line per problem, naming the key
// and the value found (a section named TOLVAREN in other letter case, a value that is not a decimal
// integer, an empty host, a port outside 1-65535, an id that does not fit in 16 bits, an unknown
// key). The mapping itself is unchanged.
std::vector<std::string> ConfigWarnings(const ConfigDocument& document);

// Sets `key` in `section` (both created when missing), keeping every other line as it was.
void SetConfigValue(ConfigDocument& document, std::string_view section, std::string_view key,
                    std::string_view value);

// Replaces the file atomically: a temporary file beside it, flushed to disk, renamed over it. A
// crash at any moment leaves the old or the new file, never a cut one. Returns false on failure.
bool SaveConfigDocument(const ConfigDocument& document, const std::string& path);

}  // namespace tolvaren::utils
