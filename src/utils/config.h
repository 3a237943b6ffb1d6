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
#include "utils/log.h"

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

// One thing wrong with a configuration, naming the key and the value found.
struct ConfigFinding {
    enum class Kind {
        Unreadable,  // the file cannot be read: the daemon does not start
        Warning,     // the daemon runs on, with what `consequence` says
        // The start fails on it: found on this host, or a value for which any guess is unsafe (a
        // "server_tls" neither on nor off, a client certificate without its key)
        FailsStart,
    };
    Kind kind = Kind::Warning;
    std::string key = {};          // empty: the file or its section
    std::string value = {};        // the value found (the path, for the file)
    std::string problem = {};      // `key = "value" is ...`, or the reader's error text
    std::string consequence = {};  // what the daemon makes of it: "; 0 is used"
    // Already said by an earlier finding (a key of a section that is not read): not told again,
    // but a reload still refuses on it.
    bool implied = false;

    // The line the daemon logs and the check prints, and how grave it is in the log.
    std::string Line() const;
    LogLevel Level() const { return kind == Kind::Warning ? LogLevel::Warning : LogLevel::Error; }
};

// The configuration as read and checked once: every component is built from `config`; the
// findings say, in the order of the keys, what the file gets wrong.
struct ConfigRead {
    std::string path;
    Config config;
    std::vector<ConfigFinding> findings;

    // The reason the file could not be read; nullptr when it was.
    const ConfigFinding* Unreadable() const;
    // The first finding the start fails on; nullptr when there is none.
    const ConfigFinding* FailsStart() const;
    // The lines of the findings that are told, in order.
    std::vector<std::string> Lines() const;
};

// The one reading of the configuration, for the start, the reload and the check. The "TOLVAREN"
// section (matched exactly) maps into the Config: missing keys, empty values and values that are
// not decimal integers leave 0; the 16-bit fields keep the low 16 bits, read as signed; keys with
// a default keep it for a value that makes no sense. Nothing is thrown: a file that cannot be
// read is a finding of its own.
ConfigRead ReadConfig(const std::string& path);
// The same for a document already in memory.
ConfigRead ReadConfig(const ConfigDocument& document, std::string path = {});

// What the host says of a configuration read: the directories, groups and files it names exist
// and can be used. Asked by the check only; the start meets the same conditions as it builds.
std::vector<ConfigFinding> CheckOnHost(const Config& config);

// What changed between the running configuration and a new one, in the order of the keys.
struct ConfigChange {
    std::string_view key;
    std::string was;
    std::string now;
    bool reloadApplies;  // else it takes effect at the next start
};
struct ConfigDifference {
    std::vector<ConfigChange> changes;
    // The data server or the identity changed: the link moves to the new one.
    bool LinkMoves() const;
};
ConfigDifference CompareConfigs(const Config& running, const Config& next);

// The text of a regular file (or a symlink to one) of at most `bound` bytes, opened without
// blocking; `st` tells what it is. Throws Failure naming the path and the reason; `what` names
// the kind of file in the refusal of a large one ("a configuration file").
std::string ReadRegularFile(const std::string& path, size_t bound, std::string_view what,
                            struct stat& st);

// The outcome of re-reading the configuration on SIGHUP: the lines to log, and the configuration to
// run with when the reload changes what it applies (the data server and the identity). Keys that
// a reload does not apply keep their running values and are named as taking effect at restart.
// A file that cannot be read, or whose data server or identity makes no sense (what the findings
// flag for those keys), changes nothing and says why.
struct ConfigReload {
    std::vector<LogLine> lines;
    std::optional<Config> next;
};
ConfigReload ReloadConfig(const Config& running, const ConfigRead& read);

// The group of that name on this host; nullopt when there is none.
std::optional<gid_t> GroupId(const std::string& name);

// Sets `key` in `section` (both created when missing), keeping every other line as it was.
void SetConfigValue(ConfigDocument& document, std::string_view section, std::string_view key,
                    std::string_view value);

// Replaces the file atomically: a temporary file beside it, flushed to disk, renamed over it. A
// crash at any moment leaves the old or the new file, never a cut one. Returns false on failure.
bool SaveConfigDocument(const ConfigDocument& document, const std::string& path);

// Stores an instance id the data server assigned: the file as it is on disk now (read like
// LoadConfigDocument) with only the "inst_id" value of the section changed, so that edits not yet
// reloaded stay. A symlink keeps pointing at its target, which is replaced atomically beside
// itself with its group and mode, and its owner where the daemon may give it (else the daemon's
// user owns the new file); where no new file can be made there or given the group, the file is
// rewritten in place. A symlink that another user owns, or in a directory that others may write,
// is not followed. Throws a Failure with the reason (nothing changed) when any step fails.
void SaveInstanceId(const std::string& path, int16_t id);

}  // namespace tolvaren::utils
