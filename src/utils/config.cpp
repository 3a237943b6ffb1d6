#include "utils/config.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ini.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "utils/bounds.h"
#include "utils/failure.h"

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

// A value that is not a decimal number of KiB keeps the default; "0" turns the queue off.
size_t OutageBufferBytes(std::string_view text) {
    text = Trim(text);
    const int64_t kib = ParseDecimal(text);
    if (kib < 0 || (kib == 0 && text != "0")) return kDefaultOutageBufferBytes;
    return static_cast<size_t>(std::min<int64_t>(kib, kMaxOutageBufferKiB)) * 1024;
}

// Octal permission bits, at most 0777; nullopt for anything else.
std::optional<uint32_t> SocketMode(std::string_view text) {
    text = Trim(text);
    uint32_t mode = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mode, 8);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || mode > 0777)
        return std::nullopt;
    return mode;
}

int HandleEntry(void* user, const char* section, const char* name, const char* value) {
    auto* config = static_cast<Config*>(user);
    if (std::string_view(section) != ConfigSection) return 1;
    std::string_view key(name);
    if (key == "server_address") {
        config->ServerAddress = value;
    } else if (key == "server_port") {
        config->ServerPort = ParseDecimal(value);
    } else if (key == "domain_id") {
        config->DomainId = static_cast<int16_t>(static_cast<uint16_t>(ParseDecimal(value)));
    } else if (key == "inst_id") {
        config->InstanceId = static_cast<int16_t>(static_cast<uint16_t>(ParseDecimal(value)));
    } else if (key == "outage_buffer_kib") {
        config->OutageBufferBytes = OutageBufferBytes(value);
    } else if (key == "metrics_listen") {
        config->MetricsListen = std::string(Trim(value));
    } else if (key == "socket_mode") {
        config->SocketMode = SocketMode(value).value_or(0777);
    } else if (key == "socket_group") {
        config->SocketGroup = std::string(Trim(value));
    }
    return 1;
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

}  // namespace

ConfigDocument LoadConfigDocument(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure(fmt::format("open {}: {}", path, std::strerror(errno)));
    ConfigDocument document;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            throw Failure(fmt::format("read {}: {}", path, std::strerror(err)));
        }
        if (n == 0) break;
        document.text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    if (document.text.find('\0') != std::string::npos)
        throw Failure(fmt::format("{}: not a text file", path));
    int errorLine = ini_parse_string(document.text.c_str(), IgnoreEntry, nullptr);
    if (errorLine != 0) throw Failure(fmt::format("{}: syntax error on line {}", path, errorLine));
    return document;
}

Config MapConfig(const ConfigDocument& document) {
    Config config;
    ini_parse_string(document.text.c_str(), HandleEntry, &config);
    return config;
}

namespace {

using Warnings = std::vector<std::string>;

// The last value of a key is the one that counts, as in the mapping.
const Entry* LastOf(const std::vector<Entry>& entries, std::string_view key) {
    for (auto e = entries.rbegin(); e != entries.rend(); ++e)
        if (e->key == key) return &*e;
    return nullptr;
}

// True when the section is there; else says why every key reads as empty.
bool CheckSection(const std::string& text, Warnings& warnings) {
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
        warnings.push_back(fmt::format(
            "config warning: no section [{}]; every setting reads as empty or 0", ConfigSection));
    for (const std::string& name : otherCase)
        warnings.push_back(fmt::format(
            "config warning: section [{}] is not read: the name must be [{}], in capitals", name,
            ConfigSection));
    return false;
}

void WarnUnknownKeys(const std::vector<Entry>& entries, Warnings& warnings) {
    for (const Entry& e : entries) {
        if (e.key != "server_address" && e.key != "server_port" && e.key != "domain_id" &&
            e.key != "inst_id" && e.key != "outage_buffer_kib" && e.key != "metrics_listen" &&
            e.key != "socket_mode" && e.key != "socket_group")
            warnings.push_back(
                fmt::format("config warning: unknown key {} = \"{}\" in [{}]; ignored", e.key,
                            e.value, ConfigSection));
    }
}

// The data server and the identity: an address, a TCP port, ids of 16 bits.
void WarnAboutLink(const std::vector<Entry>& entries, Warnings& warnings) {
    const Entry* host = LastOf(entries, "server_address");
    if (!host || host->value.empty())
        warnings.push_back(
            fmt::format("config warning: server_address = \"{}\" is empty; there is "
                        "no data server to connect to",
                        host ? host->value : ""));
    for (const char* key : {"server_port", "domain_id", "inst_id"}) {
        const Entry* e = LastOf(entries, key);
        const std::string found = e ? e->value : "";
        if (!found.empty() && !IsDecimal(found)) {
            warnings.push_back(fmt::format(
                "config warning: {} = \"{}\" is not a decimal integer; 0 is used", key, found));
            continue;
        }
        const int64_t value = ParseDecimal(found);
        if (std::string_view(key) == "server_port") {
            if (value < 1 || value > 65535)
                warnings.push_back(fmt::format(
                    "config warning: server_port = \"{}\" is not a TCP port (1-65535)", found));
        } else if (value < -32768 || value > 65535) {
            warnings.push_back(
                fmt::format("config warning: {} = \"{}\" does not fit in 16 bits; {} is used", key,
                            found, static_cast<int16_t>(static_cast<uint16_t>(value))));
        }
    }
}

// The optional keys: the outage buffer and the metrics endpoint.
void WarnAboutOptions(const std::vector<Entry>& entries, Warnings& warnings) {
    if (const Entry* e = LastOf(entries, "outage_buffer_kib")) {
        if (!IsDecimal(e->value) || e->value.front() == '-') {
            warnings.push_back(fmt::format(
                "config warning: outage_buffer_kib = \"{}\" is not a number of KiB; {} is used",
                e->value, kDefaultOutageBufferBytes / 1024));
        } else if (ParseDecimal(e->value) > kMaxOutageBufferKiB) {
            warnings.push_back(fmt::format(
                "config warning: outage_buffer_kib = \"{}\" is over the limit; {} is used",
                e->value, kMaxOutageBufferKiB));
        }
    }
    if (const Entry* e = LastOf(entries, "metrics_listen")) {
        if (!Trim(e->value).empty() && !ParseListenAddress(Trim(e->value)))
            warnings.push_back(fmt::format(
                "config warning: metrics_listen = \"{}\" is not an address (ip:port, [ipv6]:port "
                "or an absolute socket path); the metrics endpoint is off",
                e->value));
    }
    if (const Entry* e = LastOf(entries, "socket_mode"); e && !SocketMode(e->value))
        warnings.push_back(fmt::format(
            "config warning: socket_mode = \"{}\" is not an octal mode of at most 0777; 0777 is "
            "used",
            e->value));
}

}  // namespace

std::vector<std::string> ConfigWarnings(const ConfigDocument& document) {
    Warnings warnings;
    if (!CheckSection(document.text, warnings)) return warnings;
    std::vector<Entry> entries;
    ini_parse_string(document.text.c_str(), CollectEntry, &entries);
    WarnUnknownKeys(entries, warnings);
    WarnAboutLink(entries, warnings);
    WarnAboutOptions(entries, warnings);
    return warnings;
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

bool SaveConfigDocument(const ConfigDocument& document, const std::string& path) {
    // Before our own is made, so that a crash at any point leaves at most one behind.
    RemoveLeftovers(path);
    std::string temp = path + std::string(kTempInfix) + std::string(kTempRandomLength, 'X');
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // Held until the file is closed: marks it as being written.
    ::flock(fd, LOCK_EX);
    bool ok = true;
    // Keep the permissions of the file being replaced.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
    const char* p = document.text.data();
    size_t left = document.text.size();
    while (ok && left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else {
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable.
    int dirfd = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
    return true;
}

}  // namespace tolvaren::utils
