#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/bounds.h"

namespace tolvaren::utils {

// The agent socket is open to every local user unless "socket_mode" says otherwise: the agents of
// every application user on the host must reach it.
inline constexpr mode_t kDefaultSocketMode = 0777;

// The configuration section the daemon reads, mapped to a record. The defaults here are the
// values of absent keys.
struct Config {
    std::string ServerAddress;
    int64_t ServerPort = 0;
    int16_t DomainId = 0;
    int16_t InstanceId = 0;
    // "outage_buffer_kib", in bytes.
    size_t OutageBufferBytes = kDefaultOutageBufferBytes;
    // "spool_dir": an absolute path; empty: commands are kept in memory only.
    std::string SpoolDir = {};
    // "spool_max_mib", in bytes.
    uint64_t SpoolMaxBytes = kDefaultSpoolMaxMiB * 1024 * 1024;
    // "metrics_listen" as written (trimmed); empty: no metrics endpoint.
    std::string MetricsListen = {};
    // "socket_mode": the agent socket's permission bits.
    mode_t SocketMode = kDefaultSocketMode;
    // "socket_group": the group the agent socket is given; empty: the daemon's own.
    std::string SocketGroup = {};
    // "server_tls": the link to the data server speaks TLS, the server verified.
    bool ServerTls = false;
    // "server_ca_file": the CAs trusted for the data server; empty: the system's store.
    std::string ServerCaFile = {};
    // "server_name": the name the server's certificate must carry; empty: server_address.
    std::string ServerName = {};
    // "server_cert_file" and "server_key_file": a client certificate; both or neither.
    std::string ServerCertFile = {};
    std::string ServerKeyFile = {};
};

// What changed between the running configuration and a new one, in the order of the keys.
struct ConfigChange {
    std::string_view key;
    std::string was;
    std::string now;
    bool reloadApplies;  // else it takes effect at the next start
};
std::vector<ConfigChange> CompareConfigs(const Config& running, const Config& next);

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

// Reads the file: a regular file (or a symlink to one) of at most kMaxConfigFileBytes, opened
// without blocking, so that a FIFO, a device or a huge file at the path neither stalls the event
// loop nor fills memory. Throws Failure with the reader's error text (not logged) when the file
// cannot be read, is not a regular file, is too large or is not valid INI.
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

// What stops the start and refuses a reload, one line per fault: values for which any guess is
// unsafe (a "server_tls" that is neither on nor off, a client certificate without its key).
std::vector<std::string> ConfigErrors(const ConfigDocument& document);

// The text of a regular file (or a symlink to one) of at most `bound` bytes, opened without
// blocking; `st` tells what it is. Throws Failure naming the path and the reason; `what` names
// the kind of file in the refusal of a large one ("a configuration file").
std::string ReadRegularFile(const std::string& path, size_t bound, std::string_view what,
                            struct stat& st);

// The outcome of re-reading the configuration on SIGHUP: the lines to log, and the configuration to
// run with when the reload changes what it applies (the data server and the identity). Keys that
// a reload does not apply keep their running values and are named as taking effect at restart.
// A file that cannot be read, or whose data server or identity makes no sense (what the warnings
// flag for those keys), changes nothing and says why.
struct ConfigReload {
    std::vector<std::string> lines;
    std::optional<Config> next;
};
ConfigReload ReloadConfig(const std::string& path, const Config& running);

// Sets `key` in `section` (both created when missing), keeping every other line as it was.
void SetConfigValue(ConfigDocument& document, std::string_view section, std::string_view key,
                    std::string_view value);

// Replaces the file atomically: a temporary file beside it, flushed to disk, renamed over it. A
// crash at any moment leaves the old or the new file, never a cut one. Returns false on failure.
bool SaveConfigDocument(const ConfigDocument& document, const std::string& path);

// Stores an instance id the data server assigned: the file as it is on disk now (read like
// LoadConfigDocument) with only the "inst_id" value of the section changed, so that edits not yet
// reloaded stay. A symlink keeps pointing at its target, which is replaced atomically beside
// itself with its owner and mode. Returns false (nothing changed) when any step fails.
bool SaveInstanceId(const std::string& path, int16_t id);

}  // namespace tolvaren::utils
