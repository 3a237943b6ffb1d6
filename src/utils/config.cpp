#include "utils/config.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <ini.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utils/bounds.h"
#include "utils/failure.h"
#include "utils/path.h"

namespace tolvaren::utils {
namespace {

std::string_view Trim(std::string_view s) {
    const char* blanks = " \t\r\n";
    size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

// Decimal only: "0x10", "1.5" and "12abc" are not integers here.
int64_t ParseDecimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return 0;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

int IgnoreEntry(void*, const char*, const char*, const char*) {
    return 1;
}

struct Entry {
    std::string key;
    std::string value;
};

int CollectEntry(void* user, const char* section, const char* name, const char* value) {
    if (std::string_view(section) == ConfigSection)
        static_cast<std::vector<Entry>*>(user)->push_back({name, value});
    return 1;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool IsDecimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return false;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

struct Line {
    size_t begin;  // offset of the first byte
    size_t end;    // offset after the line break (or the end of the text)
    std::string_view content;
};

std::vector<Line> SplitLines(const std::string& text) {
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string_view content(text.data() + pos,
                                 (nl == std::string::npos ? text.size() : nl) - pos);
        lines.push_back({pos, end, content});
        pos = end;
    }
    return lines;
}

// True for a section header line, with its name.
bool SectionName(std::string_view line, std::string_view& name) {
    line = Trim(line);
    if (line.size() < 2 || line.front() != '[') return false;
    size_t close = line.find(']');
    if (close == std::string_view::npos) return false;
    name = line.substr(1, close - 1);
    return true;
}

bool IsKeyLine(std::string_view line, std::string_view key) {
    std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#') return false;
    size_t sep = trimmed.find_first_of("=:");
    if (sep == std::string_view::npos) return false;
    return Trim(trimmed.substr(0, sep)) == key;
}

// Temporary files are named after the file they replace: "<name>.tmp-" and six random characters.
constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempRandomLength = 6;

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A rewrite cut short by a crash leaves its temporary file behind. Each writer holds a lock on its
// own until it is done, so one whose lock can be taken is a leftover.
void RemoveLeftovers(const std::string& path) {
    const std::string prefix = path.substr(path.find_last_of('/') + 1) + std::string(kTempInfix);
    DIR* d = ::opendir(DirectoryOf(path).c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() != prefix.size() + kTempRandomLength ||
            name.substr(0, prefix.size()) != prefix)
            continue;
        int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(::dirfd(d), e->d_name, 0);
        ::close(fd);
    }
    ::closedir(d);
}

// How a file that is not a regular one is named in the refusal.
std::string_view KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    return "a file of another kind";
}

Failure NotRegular(const std::string& path, mode_t mode) {
    return Failure(fmt::format("{} is {}, not a regular file", path, KindOf(mode)));
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd; }

  private:
    int fd;
};

ConfigDocument ReadDocument(const std::string& path, struct stat& st) {
    ConfigDocument document{ReadRegularFile(path, kMaxConfigFileBytes, "a configuration file", st)};
    if (document.text.find('\0') != std::string::npos)
        throw Failure(fmt::format("{}: not a text file", path));
    int errorLine = ini_parse_string(document.text.c_str(), IgnoreEntry, nullptr);
    if (errorLine != 0) throw Failure(fmt::format("{}: syntax error on line {}", path, errorLine));
    return document;
}

// The entries of the section, in file order.
std::vector<Entry> SectionEntries(const ConfigDocument& document) {
    std::vector<Entry> entries;
    ini_parse_string(document.text.c_str(), CollectEntry, &entries);
    return entries;
}

// The last value of a key is the one that counts.
const std::string* LastOf(const std::vector<Entry>& entries, std::string_view key) {
    for (auto e = entries.rbegin(); e != entries.rend(); ++e)
        if (e->key == key) return &e->value;
    return nullptr;
}

// What is wrong with a key's value, and what the mapping makes of it: the warning says both, a
// refused reload only the first.
struct Problem {
    std::string what;
    std::string consequence;
    bool failsStart = false;
};

// One configuration key, all its rules in one row: how its value is read into the Config (its
// default is the Config's), what is wrong with a value (nullptr: the key is absent), the field as
// text for comparing configurations, whether a reload applies a change of it, and what the host
// must offer for the value read (nullptr: nothing).
struct Key {
    std::string_view name;
    void (*parse)(Config&, std::string_view value);
    std::optional<Problem> (*check)(std::string_view key, const std::string* value);
    std::string (*show)(const Config&);
    void (*take)(Config& to, const Config& from);
    bool reloadApplies;
    std::optional<ConfigFinding> (*onHost)(std::string_view key, const Config&) = nullptr;
};

template <auto Field>
std::string Show(const Config& config) {
    return fmt::format("{}", config.*Field);
}

template <auto Field>
void Take(Config& to, const Config& from) {
    to.*Field = from.*Field;
}

int16_t Low16Bits(int64_t value) {
    return static_cast<int16_t>(static_cast<uint16_t>(value));
}

std::optional<Problem> NotDecimal(std::string_view key, std::string_view value) {
    return Problem{fmt::format("{} = \"{}\" is not a decimal integer", key, value), "; 0 is used"};
}

std::optional<Problem> CheckHost(std::string_view key, const std::string* value) {
    if (value && !value->empty()) return std::nullopt;
    return Problem{fmt::format("{} = \"{}\" is empty", key, value ? *value : ""),
                   "; there is no data server to connect to"};
}

std::optional<Problem> CheckPort(std::string_view key, const std::string* value) {
    const std::string found = value ? *value : "";
    if (!found.empty() && !IsDecimal(found)) return NotDecimal(key, found);
    const int64_t port = ParseDecimal(found);
    if (port >= 1 && port <= 65535) return std::nullopt;
    return Problem{fmt::format("{} = \"{}\" is not a TCP port (1-65535)", key, found), ""};
}

std::optional<Problem> CheckId(std::string_view key, const std::string* value) {
    const std::string found = value ? *value : "";
    if (!found.empty() && !IsDecimal(found)) return NotDecimal(key, found);
    const int64_t id = ParseDecimal(found);
    if (id >= -32768 && id <= 65535) return std::nullopt;
    return Problem{fmt::format("{} = \"{}\" does not fit in 16 bits", key, found),
                   fmt::format("; {} is used", Low16Bits(id))};
}

// A value that is not a decimal number of KiB keeps the default; "0" turns the queue off.
void ParseOutageBuffer(Config& config, std::string_view text) {
    text = Trim(text);
    const int64_t kib = ParseDecimal(text);
    if (kib < 0 || (kib == 0 && text != "0")) return;
    config.OutageBufferBytes =
        static_cast<size_t>(std::min<int64_t>(kib, kMaxOutageBufferKiB)) * 1024;
}

std::optional<Problem> CheckOutageBuffer(std::string_view key, const std::string* value) {
    if (!value) return std::nullopt;
    if (!IsDecimal(*value) || value->front() == '-')
        return Problem{fmt::format("{} = \"{}\" is not a number of KiB", key, *value),
                       fmt::format("; {} is used", kDefaultOutageBufferBytes / 1024)};
    if (ParseDecimal(*value) > kMaxOutageBufferKiB)
        return Problem{fmt::format("{} = \"{}\" is over the limit", key, *value),
                       fmt::format("; {} is used", kMaxOutageBufferKiB)};
    return std::nullopt;
}

// Only an absolute path is taken: a relative one would depend on the directory the daemon was
// started from.
void ParseSpoolDir(Config& config, std::string_view text) {
    text = Trim(text);
    if (!text.empty() && text.front() == '/') config.SpoolDir = std::string(text);
}

std::optional<Problem> CheckSpoolDir(std::string_view key, const std::string* value) {
    if (!value || Trim(*value).empty() || Trim(*value).front() == '/') return std::nullopt;
    return Problem{fmt::format("{} = \"{}\" is not an absolute path", key, *value),
                   "; commands are kept in memory only"};
}

void ParseSpoolMax(Config& config, std::string_view text) {
    text = Trim(text);
    if (!IsDecimal(text)) return;
    const int64_t mib = ParseDecimal(text);
    if (mib < 1) return;
    config.SpoolMaxBytes = static_cast<uint64_t>(std::min(mib, kMaxSpoolMaxMiB)) * 1024 * 1024;
}

std::optional<Problem> CheckSpoolMax(std::string_view key, const std::string* value) {
    if (!value) return std::nullopt;
    const std::string_view text = Trim(*value);
    if (!IsDecimal(text) || text.front() == '-' || ParseDecimal(text) < 1)
        return Problem{fmt::format("{} = \"{}\" is not a number of MiB", key, *value),
                       fmt::format("; {} is used", kDefaultSpoolMaxMiB)};
    if (ParseDecimal(text) > kMaxSpoolMaxMiB)
        return Problem{fmt::format("{} = \"{}\" is over the limit", key, *value),
                       fmt::format("; {} is used", kMaxSpoolMaxMiB)};
    return std::nullopt;
}

std::optional<Problem> CheckListen(std::string_view key, const std::string* value) {
    if (!value || Trim(*value).empty() || ParseListenAddress(Trim(*value))) return std::nullopt;
    return Problem{fmt::format("{} = \"{}\" is not an address (ip:port, [ipv6]:port or an absolute "
                               "socket path)",
                               key, *value),
                   "; the metrics endpoint is off"};
}

// Permission bits in octal, as chmod takes them: "0770", "660". Nothing above 0777, which on a
// socket means nothing.
std::optional<mode_t> ParseMode(std::string_view text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
    if (ec != std::errc() || end != text.data() + text.size() || value > 0777) return std::nullopt;
    return static_cast<mode_t>(value);
}

std::optional<Problem> CheckMode(std::string_view key, const std::string* value) {
    if (!value || ParseMode(*value)) return std::nullopt;
    return Problem{fmt::format("{} = \"{}\" is not an octal mode (0-0777)", key, *value),
                   fmt::format("; {:04o} is used", kDefaultSocketMode)};
}

std::string ShowMode(const Config& config) {
    return fmt::format("{:04o}", config.SocketMode);
}

// A group name as the system's tools accept one: letters, digits, '.', '_' and '-' (not first),
// at most 32 characters, a trailing '$' allowed.
bool IsGroupName(std::string_view name) {
    if (!name.empty() && name.back() == '$') name.remove_suffix(1);
    if (name.empty() || name.size() > 32 || name.front() == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

std::optional<Problem> CheckGroup(std::string_view key, const std::string* value) {
    if (!value || value->empty() || IsGroupName(*value)) return std::nullopt;
    return Problem{fmt::format("{} = \"{}\" is not a group name", key, *value),
                   "; the socket keeps the daemon's group"};
}

ConfigFinding HostFinding(ConfigFinding::Kind kind, std::string_view key, const std::string& value,
                          std::string_view why, std::string_view consequence) {
    return {.kind = kind,
            .key = std::string(key),
            .value = value,
            .problem = fmt::format("{} = \"{}\" {}", key, value, why),
            .consequence = std::string(consequence)};
}

// The spool makes its directory (one level) at start, owns it and writes in it; the check makes
// nothing, so a missing directory is asked of its parent instead.
std::optional<std::string> SpoolDirectoryProblem(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return fmt::format("cannot be looked at: {}", std::strerror(errno));
        const std::string parent = DirectoryOf(dir);
        if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fmt::format("cannot be created: {} is not a directory", parent);
        if (::access(parent.c_str(), W_OK | X_OK) != 0)
            return fmt::format("cannot be created in {}: {}", parent, std::strerror(errno));
        return std::nullopt;
    }
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "is not a directory";
    // The spool refuses such a directory whoever runs the daemon.
    if (WritableByOthers(st.st_mode))
        return fmt::format("is writable by others than its owner (mode {:04o})",
                           st.st_mode & 07777);
    // Root, as a configuration tool runs the check, is not the daemon's user, and may do anything:
    // ownership and rights say something only when the daemon's user asks.
    if (::geteuid() == 0) return std::nullopt;
    if (st.st_uid != ::geteuid())
        return fmt::format("is owned by uid {}, not by this user ({})", st.st_uid, ::geteuid());
    struct statvfs vfs {};
    if (::statvfs(dir.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0)
        return "is on a read-only filesystem";
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return fmt::format("cannot be written: {}", std::strerror(errno));
    return std::nullopt;
}

std::optional<ConfigFinding> SpoolDirOnHost(std::string_view key, const Config& config) {
    if (config.SpoolDir.empty()) return std::nullopt;
    std::optional<std::string> why = SpoolDirectoryProblem(config.SpoolDir);
    if (!why) return std::nullopt;
    return HostFinding(ConfigFinding::Kind::Warning, key, config.SpoolDir, *why,
                       "; commands are kept in memory only");
}

// An address the endpoint cannot bind fails the start; only a socket's directory can be looked
// at without binding.
std::optional<ConfigFinding> ListenOnHost(std::string_view key, const Config& config) {
    const std::optional<ListenAddress> address = ParseListenAddress(config.MetricsListen);
    if (!address || address->path.empty()) return std::nullopt;
    const std::string parent = DirectoryOf(address->path);
    struct stat st {};
    if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return HostFinding(ConfigFinding::Kind::FailsStart, key, config.MetricsListen,
                       fmt::format("is in {}, which is not a directory", parent),
                       "; the start fails");
}

std::optional<ConfigFinding> GroupOnHost(std::string_view key, const Config& config) {
    if (config.SocketGroup.empty() || GroupId(config.SocketGroup)) return std::nullopt;
    return HostFinding(ConfigFinding::Kind::FailsStart, key, config.SocketGroup,
                       "is not a group of this host", "; the start fails");
}

// "on" or "off" in any of their usual spellings, in any letter case.
std::optional<bool> ParseSwitch(std::string_view text) {
    text = Trim(text);
    for (std::string_view on : {"on", "true", "yes", "1"})
        if (EqualIgnoringCase(text, on)) return true;
    for (std::string_view off : {"off", "false", "no", "0"})
        if (EqualIgnoringCase(text, off)) return false;
    return std::nullopt;
}

// Read as off, a mistyped "on" would send the agents' data in the clear; read as on, a mistyped
// "off" would cut a working link. Neither guess is safe.
std::optional<Problem> CheckSwitch(std::string_view key, const std::string* value) {
    if (!value || ParseSwitch(*value)) return std::nullopt;
    return Problem{fmt::format("{} = \"{}\" is neither on nor off", key, *value),
                   "; the start fails", true};
}

std::optional<Problem> NoCheck(std::string_view, const std::string*) {
    return std::nullopt;
}

template <auto Field>
void ParseText(Config& config, std::string_view value) {
    config.*Field = std::string(Trim(value));
}

// Every key the daemon reads, in the order their warnings are given. A reload applies the data
// server and the identity, which only the link uses; the others are taken by what start builds
// once (the queue, the endpoint, the socket).
constexpr Key kKeys[] = {
    {"server_address", [](Config& c, std::string_view v) { c.ServerAddress = std::string(v); },
     CheckHost, Show<&Config::ServerAddress>, Take<&Config::ServerAddress>, true},
    {"server_port", [](Config& c, std::string_view v) { c.ServerPort = ParseDecimal(v); },
     CheckPort, Show<&Config::ServerPort>, Take<&Config::ServerPort>, true},
    {"domain_id", [](Config& c, std::string_view v) { c.DomainId = Low16Bits(ParseDecimal(v)); },
     CheckId, Show<&Config::DomainId>, Take<&Config::DomainId>, true},
    {"inst_id", [](Config& c, std::string_view v) { c.InstanceId = Low16Bits(ParseDecimal(v)); },
     CheckId, Show<&Config::InstanceId>, Take<&Config::InstanceId>, true},
    {"outage_buffer_kib", ParseOutageBuffer, CheckOutageBuffer, Show<&Config::OutageBufferBytes>,
     Take<&Config::OutageBufferBytes>, false},
    {"spool_dir", ParseSpoolDir, CheckSpoolDir, Show<&Config::SpoolDir>, Take<&Config::SpoolDir>,
     false, SpoolDirOnHost},
    {"spool_max_mib", ParseSpoolMax, CheckSpoolMax, Show<&Config::SpoolMaxBytes>,
     Take<&Config::SpoolMaxBytes>, false},
    {"metrics_listen", [](Config& c, std::string_view v) { c.MetricsListen = Trim(v); },
     CheckListen, Show<&Config::MetricsListen>, Take<&Config::MetricsListen>, false, ListenOnHost},
    {"socket_mode",
     [](Config& c, std::string_view v) {
         if (std::optional<mode_t> mode = ParseMode(v)) c.SocketMode = *mode;
     },
     CheckMode, ShowMode, Take<&Config::SocketMode>, false},
    {"socket_group",
     [](Config& c, std::string_view v) {
         if (IsGroupName(v)) c.SocketGroup = std::string(v);
     },
     CheckGroup, Show<&Config::SocketGroup>, Take<&Config::SocketGroup>, false, GroupOnHost},
    // The TLS keys move the link as a changed server does.
    {"server_tls",
     [](Config& c, std::string_view v) { c.ServerTls = ParseSwitch(v).value_or(false); },
     CheckSwitch, [](const Config& c) { return std::string(c.ServerTls ? "on" : "off"); },
     Take<&Config::ServerTls>, true},
    {"server_ca_file", ParseText<&Config::ServerCaFile>, NoCheck, Show<&Config::ServerCaFile>,
     Take<&Config::ServerCaFile>, true},
    {"server_name", ParseText<&Config::ServerName>, NoCheck, Show<&Config::ServerName>,
     Take<&Config::ServerName>, true},
    {"server_cert_file", ParseText<&Config::ServerCertFile>, NoCheck, Show<&Config::ServerCertFile>,
     Take<&Config::ServerCertFile>, true},
    {"server_key_file", ParseText<&Config::ServerKeyFile>, NoCheck, Show<&Config::ServerKeyFile>,
     Take<&Config::ServerKeyFile>, true},
};

const Key* FindKey(std::string_view name) {
    for (const Key& key : kKeys)
        if (key.name == name) return &key;
    return nullptr;
}

using Findings = std::vector<ConfigFinding>;

ConfigFinding SectionFinding(std::string problem, std::string value = {}) {
    return {.value = std::move(value), .problem = std::move(problem)};
}

// True when the section is there; else says why every key reads as empty.
bool CheckSection(const std::string& text, Findings& findings) {
    bool haveSection = false;
    std::vector<std::string> otherCase;
    for (const Line& line : SplitLines(text)) {
        std::string_view name;
        if (!SectionName(line.content, name)) continue;
        if (name == ConfigSection)
            haveSection = true;
        else if (EqualIgnoringCase(name, ConfigSection))
            otherCase.emplace_back(name);
    }
    if (haveSection) return true;
    if (otherCase.empty())
        findings.push_back(SectionFinding(
            fmt::format("no section [{}]; every setting reads as empty or 0", ConfigSection)));
    for (const std::string& name : otherCase)
        findings.push_back(SectionFinding(
            fmt::format("section [{}] is not read: the name must be [{}], in capitals", name,
                        ConfigSection),
            name));
    return false;
}

// Every key is checked even in a section that is not read, so that a reload can refuse on the
// data server it would get; those findings follow from the section's and are not told.
Findings FindingsAbout(const ConfigDocument& document) {
    Findings findings;
    const bool haveSection = CheckSection(document.text, findings);
    const std::vector<Entry> entries = SectionEntries(document);
    for (const Entry& e : entries) {
        if (!FindKey(e.key))
            findings.push_back({.key = e.key,
                                .value = e.value,
                                .problem = fmt::format("unknown key {} = \"{}\" in [{}]", e.key,
                                                       e.value, ConfigSection),
                                .consequence = "; ignored"});
    }
    for (const Key& key : kKeys) {
        const std::string* value = LastOf(entries, key.name);
        if (std::optional<Problem> problem = key.check(key.name, value))
            findings.push_back({.kind = problem->failsStart ? ConfigFinding::Kind::FailsStart
                                                            : ConfigFinding::Kind::Warning,
                                .key = std::string(key.name),
                                .value = value ? *value : "",
                                .problem = std::move(problem->what),
                                .consequence = std::move(problem->consequence),
                                .implied = !haveSection});
    }
    // A certificate without its key (or a key alone) cannot be offered at all.
    auto given = [&entries](std::string_view key) {
        const std::string* value = LastOf(entries, key);
        return value && !Trim(*value).empty();
    };
    for (auto [set, missing] : {std::pair{"server_cert_file", "server_key_file"},
                                std::pair{"server_key_file", "server_cert_file"}}) {
        if (given(set) && !given(missing))
            findings.push_back({.kind = ConfigFinding::Kind::FailsStart,
                                .key = set,
                                .value = *LastOf(entries, set),
                                .problem = fmt::format("{} is set without {}", set, missing),
                                .consequence = "; the start fails"});
    }
    return findings;
}

bool ReloadApplies(const ConfigFinding& finding) {
    const Key* key = FindKey(finding.key);
    return key && key->reloadApplies;
}

}  // namespace

std::string ConfigFinding::Line() const {
    switch (kind) {
        case Kind::Unreadable:
            return "failed to read config file: " + problem;
        case Kind::FailsStart:
            return "config error: " + problem + consequence;
        case Kind::Warning:
            break;
    }
    return "config warning: " + problem + consequence;
}

const ConfigFinding* ConfigRead::Unreadable() const {
    for (const ConfigFinding& finding : findings)
        if (finding.kind == ConfigFinding::Kind::Unreadable) return &finding;
    return nullptr;
}

const ConfigFinding* ConfigRead::FailsStart() const {
    for (const ConfigFinding& finding : findings)
        if (finding.kind == ConfigFinding::Kind::FailsStart && !finding.implied) return &finding;
    return nullptr;
}

std::vector<std::string> ConfigRead::Lines() const {
    std::vector<std::string> lines;
    for (const ConfigFinding& finding : findings)
        if (!finding.implied) lines.push_back(finding.Line());
    return lines;
}

// Looked at before it is opened, so that a FIFO or a device is never opened at all; opened without
// blocking and looked at again, in case the path was replaced in between; read no further than
// the bound, whatever its size claimed.
std::string ReadRegularFile(const std::string& path, size_t bound, std::string_view what,
                            struct stat& st) {
    auto tooLarge = [&] {
        return Failure(
            fmt::format("{} is larger than {} bytes, the most {} may hold", path, bound, what));
    };
    if (::stat(path.c_str(), &st) != 0)
        throw Failure(fmt::format("open {}: {}", path, std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) throw NotRegular(path, st.st_mode);
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.Get() < 0) throw Failure(fmt::format("open {}: {}", path, std::strerror(errno)));
    if (::fstat(fd.Get(), &st) != 0)
        throw Failure(fmt::format("stat {}: {}", path, std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) throw NotRegular(path, st.st_mode);
    if (st.st_size > static_cast<off_t>(bound)) throw tooLarge();

    std::string text;
    char chunk[4096];
    while (text.size() <= bound) {
        const size_t room = bound + 1 - text.size();
        ssize_t n = ::read(fd.Get(), chunk, std::min(sizeof chunk, room));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure(fmt::format("read {}: {}", path, std::strerror(errno)));
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    if (text.size() > bound) throw tooLarge();
    return text;
}

ConfigDocument LoadConfigDocument(const std::string& path) {
    struct stat st {};
    return ReadDocument(path, st);
}

ConfigRead ReadConfig(const ConfigDocument& document, std::string path) {
    ConfigRead read{.path = std::move(path), .config = {}, .findings = FindingsAbout(document)};
    const std::vector<Entry> entries = SectionEntries(document);
    for (const Key& key : kKeys)
        if (const std::string* value = LastOf(entries, key.name)) key.parse(read.config, *value);
    return read;
}

ConfigRead ReadConfig(const std::string& path) {
    try {
        return ReadConfig(LoadConfigDocument(path), path);
    } catch (const Failure& failure) {
        return {.path = path,
                .config = {},
                .findings = {{.kind = ConfigFinding::Kind::Unreadable,
                              .value = path,
                              .problem = failure.what()}}};
    }
}

std::vector<ConfigFinding> CheckOnHost(const Config& config) {
    std::vector<ConfigFinding> findings;
    for (const Key& key : kKeys)
        if (key.onHost)
            if (std::optional<ConfigFinding> finding = key.onHost(key.name, config))
                findings.push_back(std::move(*finding));
    return findings;
}

bool ConfigDifference::LinkMoves() const {
    return std::any_of(changes.begin(), changes.end(),
                       [](const ConfigChange& change) { return change.reloadApplies; });
}

ConfigDifference CompareConfigs(const Config& running, const Config& next) {
    ConfigDifference difference;
    for (const Key& key : kKeys) {
        std::string was = key.show(running);
        std::string now = key.show(next);
        if (was != now)
            difference.changes.push_back(
                {key.name, std::move(was), std::move(now), key.reloadApplies});
    }
    return difference;
}

ConfigReload ReloadConfig(const Config& running, const ConfigRead& read) {
    ConfigReload reload;
    if (const ConfigFinding* unreadable = read.Unreadable()) {
        reload.lines.push_back(
            {LogLevel::Error,
             fmt::format("failed to reload config file: {}; configuration unchanged",
                         unreadable->problem)});
        return reload;
    }
    // What a reload applies must make sense, or the running link would be given up for nothing;
    // the refusal names those keys itself.
    std::vector<std::string_view> refusals;
    for (const ConfigFinding& finding : read.findings) {
        if (ReloadApplies(finding))
            refusals.push_back(finding.problem);
        else if (!finding.implied)
            reload.lines.push_back({finding.Level(), finding.Line()});
    }
    if (!refusals.empty()) {
        reload.lines.push_back(
            {LogLevel::Error,
             fmt::format("failed to reload config file: {}: {}; configuration unchanged", read.path,
                         fmt::join(refusals, ", "))});
        return reload;
    }

    std::vector<std::string> applied;
    std::vector<std::string_view> atRestart;
    Config next = running;
    const ConfigDifference difference = CompareConfigs(running, read.config);
    for (const ConfigChange& change : difference.changes) {
        if (change.reloadApplies) {
            applied.push_back(fmt::format("{} {} -> {}", change.key, change.was, change.now));
            FindKey(change.key)->take(next, read.config);
        } else {
            atRestart.push_back(change.key);
        }
    }
    if (difference.changes.empty())
        reload.lines.push_back({LogLevel::Info, "config reloaded: nothing changed"});
    if (!applied.empty())
        reload.lines.push_back(
            {LogLevel::Info, fmt::format("config reloaded: {}", fmt::join(applied, ", "))});
    if (!atRestart.empty())
        reload.lines.push_back(
            {LogLevel::Info,
             fmt::format("config reloaded: {} changed and {} effect at restart",
                         fmt::join(atRestart, ", "), atRestart.size() == 1 ? "takes" : "take")});
    if (difference.LinkMoves()) reload.next = next;
    return reload;
}

std::optional<gid_t> GroupId(const std::string& name) {
    // Far more than any group entry of a host needs; getgrnam_r says when it is not enough.
    std::vector<char> buffer(16 * 1024);
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->gr_gid;
}

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
    ListenAddress address;
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    if (text.front() == '/') {
        // Leaves room for the terminating zero of a socket address.
        if (text.size() >= sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
        address.path = std::string(text);
        return address;
    }
    std::string_view host;
    std::string_view port;
    unsigned char scratch[sizeof(in6_addr)];
    if (text.front() == '[') {
        const size_t close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (::inet_pton(AF_INET6, std::string(host).c_str(), scratch) != 1) return std::nullopt;
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (::inet_pton(AF_INET, std::string(host).c_str(), scratch) != 1) return std::nullopt;
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
        return std::nullopt;
    address.host = std::string(host);
    address.port = static_cast<uint16_t>(value);
    return address;
}

void SetConfigValue(ConfigDocument& document, std::string_view section, std::string_view key,
                    std::string_view value) {
    std::string& text = document.text;
    std::vector<Line> lines = SplitLines(text);
    const std::string entry = fmt::format("{} = {}", key, value);

    bool inSection = false;
    size_t sectionEnd =
        std::string::npos;  // where a missing key goes: after the section's last entry
    for (const Line& line : lines) {
        std::string_view name;
        if (SectionName(line.content, name)) {
            if (inSection) break;
            inSection = name == section;
            if (inSection) sectionEnd = line.end;
            continue;
        }
        if (!inSection) continue;
        if (IsKeyLine(line.content, key)) {
            size_t contentEnd = line.begin + line.content.size();
            if (contentEnd > line.begin && text[contentEnd - 1] == '\r') --contentEnd;
            text.replace(line.begin, contentEnd - line.begin, entry);
            return;
        }
        if (!Trim(line.content).empty()) sectionEnd = line.end;
    }

    if (sectionEnd == std::string::npos) {
        if (!text.empty() && text.back() != '\n') text.push_back('\n');
        text += fmt::format("[{}]\n{}\n", section, entry);
        return;
    }
    std::string insert = entry + "\n";
    if (sectionEnd > 0 && text[sectionEnd - 1] != '\n') insert.insert(insert.begin(), '\n');
    text.insert(sectionEnd, insert);
}

namespace {

// Writes all of `text` to `fd` from `offset` on; false (errno set) when a write fails.
bool WriteAll(int fd, const std::string& text, off_t offset) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::pwrite(fd, p, left, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

std::string Reason(std::string_view step, const std::string& path) {
    return fmt::format("{} {}: {}", step, path, std::strerror(errno));
}

// Rewrites the file `was` describes in place: its owner, group, mode and hard links stay, but a
// crash in the middle may leave it cut. Only where no new file can be made beside it.
void RewriteInPlace(const std::string& text, const std::string& path, const struct stat& was) {
    const FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.Get() < 0) throw Failure(Reason("open", path));
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) throw Failure(Reason("stat", path));
    if (st.st_dev != was.st_dev || st.st_ino != was.st_ino)
        throw Failure(fmt::format("{} was replaced while it was being saved", path));
    if (!WriteAll(fd.Get(), text, 0)) throw Failure(Reason("write", path));
    if (::ftruncate(fd.Get(), static_cast<off_t>(text.size())) != 0)
        throw Failure(Reason("truncate", path));
    if (::fsync(fd.Get()) != 0) throw Failure(Reason("sync", path));
}

// Replaces the file at `path` (not a symlink) atomically with `text`: a temporary file beside it,
// flushed to disk, renamed over it. With `keep` the new file gets that group and mode, and that
// owner where the daemon may give it (a daemon that is not root replacing root's file keeps the
// new one as its own: who may read and write it is the group's and the mode's to say); where the
// new file cannot be made or given the group, the file is rewritten in place. Without `keep` the
// new file gets the mode of the file it replaces. Throws a Failure with the reason.
void ReplaceFile(const std::string& text, const std::string& path, const struct stat* keep) {
    // Before our own is made, so that a crash at any point leaves at most one behind.
    RemoveLeftovers(path);
    std::string temp = path + std::string(kTempInfix) + std::string(kTempRandomLength, 'X');
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        const std::string reason = Reason("create a file beside", path);
        if (!keep || (errno != EACCES && errno != EPERM)) throw Failure(reason);
        RewriteInPlace(text, path, *keep);
        return;
    }
    // Held until the file is closed: marks it as being written.
    ::flock(fd, LOCK_EX);
    std::string failure;
    bool inPlace = false;
    struct stat st {};
    if (keep) {
        // Owner first: a change of owner may clear mode bits.
        if (::fchown(fd, keep->st_uid, keep->st_gid) != 0 &&
            ::fchown(fd, static_cast<uid_t>(-1), keep->st_gid) != 0)
            inPlace = true;
        else if (::fchmod(fd, keep->st_mode & 07777) != 0)
            failure = Reason("set the mode of", temp);
    } else if (::stat(path.c_str(), &st) == 0) {
        ::fchmod(fd, st.st_mode & 07777);
    }
    if (failure.empty() && !inPlace) {
        if (!WriteAll(fd, text, 0))
            failure = Reason("write", temp);
        else if (::fsync(fd) != 0)
            failure = Reason("sync", temp);
    }
    if (::close(fd) != 0 && failure.empty()) failure = Reason("close", temp);
    if (failure.empty() && !inPlace && ::rename(temp.c_str(), path.c_str()) != 0)
        failure = Reason("rename over", path);
    if (!failure.empty() || inPlace) {
        ::unlink(temp.c_str());
        if (inPlace) return RewriteInPlace(text, path, *keep);
        throw Failure(failure);
    }
    // Make the rename itself durable.
    int dirfd = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
}

// As many links as the kernel follows in one path before it gives up (ELOOP).
constexpr int kMaxLinksFollowed = 40;

// Refuses to follow `link` (lstat in `st`, in the directory `dir`) unless root or the daemon's
// user owns it and nobody else may write its directory (its owner root or the daemon's user, and
// its group, when it may write, the daemon's own): whoever may plant or replace a link there could
// make the daemon rewrite a file of their choosing.
void CheckLink(const std::string& link, const struct stat& st, const std::string& dir) {
    const uid_t self = ::geteuid();
    if (st.st_uid != 0 && st.st_uid != self)
        throw Failure(fmt::format(
            "{} is a symbolic link of uid {}, neither root nor the daemon's user: not followed",
            link, st.st_uid));
    struct stat d {};
    if (::stat(dir.c_str(), &d) != 0) throw Failure(Reason("stat", dir));
    const bool othersWrite = (d.st_uid != 0 && d.st_uid != self) || (d.st_mode & S_IWOTH) != 0 ||
                             ((d.st_mode & S_IWGRP) != 0 && d.st_gid != ::getegid());
    if (othersWrite)
        throw Failure(fmt::format(
            "{} is a symbolic link in {}, which others may write: not followed", link, dir));
}

// The file `path` names, each symbolic link on the way resolved after CheckLink.
std::string TrustedTarget(const std::string& path) {
    std::vector<std::string> pending;  // the components still to resolve, the next one last
    const auto push = [&pending](std::string_view text) {
        std::vector<std::string> components;
        size_t start = 0;
        while (start <= text.size()) {
            const size_t slash = std::min(text.find('/', start), text.size());
            if (slash > start) components.emplace_back(text.substr(start, slash - start));
            start = slash + 1;
        }
        pending.insert(pending.end(), components.rbegin(), components.rend());
    };
    if (path.empty()) throw Failure("an empty path");
    push(path);
    if (path.front() != '/') {
        char* cwd = ::getcwd(nullptr, 0);
        if (!cwd) throw Failure(Reason("find the working directory for", path));
        push(cwd);
        std::free(cwd);
    }
    std::string resolved;  // empty: the root
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            resolved.erase(std::min(resolved.size(), resolved.rfind('/')));
            continue;
        }
        std::string next = resolved;
        next.append("/").append(name);
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) throw Failure(Reason("open", next));
        if (!S_ISLNK(st.st_mode)) {
            resolved = std::move(next);
            continue;
        }
        if (++links > kMaxLinksFollowed) {
            errno = ELOOP;
            throw Failure(Reason("open", path));
        }
        CheckLink(next, st, resolved.empty() ? "/" : resolved);
        char target[PATH_MAX];
        const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
        if (n < 0) throw Failure(Reason("read the link", next));
        if (size_t(n) == sizeof target) {
            errno = ENAMETOOLONG;
            throw Failure(Reason("read the link", next));
        }
        if (target[0] == '/') resolved.clear();
        push(std::string_view(target, size_t(n)));
    }
    return resolved.empty() ? "/" : resolved;
}

}  // namespace

bool SaveConfigDocument(const ConfigDocument& document, const std::string& path) {
    try {
        ReplaceFile(document.text, path, nullptr);
        return true;
    } catch (const Failure&) {
        return false;
    }
}

void SaveInstanceId(const std::string& path, int16_t id) {
    // A symlinked configuration is the operator's way of keeping it elsewhere: its target is
    // what changes, and the link stays.
    const std::string target = TrustedTarget(path);
    struct stat st {};
    ConfigDocument document = ReadDocument(target, st);
    SetConfigValue(document, ConfigSection, "inst_id", std::to_string(id));
    ReplaceFile(document.text, target, &st);
}

}  // namespace tolvaren::utils
