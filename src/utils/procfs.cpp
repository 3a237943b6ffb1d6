#include "utils/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "utils/bounds.h"
#include "utils/failure.h"
#include "utils/log.h"

namespace tolvaren::utils {
namespace {

constexpr size_t kInitialBufferLength = 4096;
// Processes report their times in hundredths of a second here, whatever the tick rate.
constexpr uint64_t kProcessTicksPerSecond = 100;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Walks the white-space separated fields of a text; Rest() is what follows the last one taken.
class Fields {
  public:
    explicit Fields(std::string_view text) : rest(text) {}

    std::optional<std::string_view> Next() {
        size_t start = 0;
        while (start < rest.size() && IsBlank(rest[start])) ++start;
        if (start == rest.size()) return std::nullopt;
        size_t end = start;
        while (end < rest.size() && !IsBlank(rest[end])) ++end;
        std::string_view field = rest.substr(start, end - start);
        rest.remove_prefix(end);
        return field;
    }

    std::string_view Rest() const { return rest; }

  private:
    std::string_view rest;
};

// The whole text must be the number: no sign, blank or trailing character.
template <typename T>
bool Parse(std::string_view text, T& value) {
    const char* end = text.data() + text.size();
    std::from_chars_result r{};
    if constexpr (std::is_floating_point_v<T>) {
        r = std::from_chars(text.data(), end, value, std::chars_format::general);
    } else {
        r = std::from_chars(text.data(), end, value);
    }
    // A number out of range for T fails through r.ec, and "12kB" fails because r.ptr stops at the
    // k.
    return !text.empty() && r.ec == std::errc() && r.ptr == end;
}

std::string_view FirstLine(std::string_view text) {
    return text.substr(0, text.find('\n'));
}

// The command name of a process's stat is in parentheses and may itself hold blanks and
// parentheses, so it ends at the last field that ends with ')'; the first field is the id.
// What follows the name, or nothing when no field closes it.
std::optional<std::string_view> AfterCommandName(std::string_view stat) {
    Fields fields(stat);
    fields.Next();
    std::optional<std::string_view> afterName;
    while (auto field = fields.Next()) {
        if (field->ends_with(')')) afterName = fields.Rest();
    }
    return afterName;
}

// Lets unique_ptr close the directory on every return path; it does not call the deleter for a
// null DIR.
struct CloseDir {
    void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::string ProcRoot() {
    const char* root = std::getenv("HOST_PROC");
    return root != nullptr && *root != '\0' ? root : "/proc";
}

ProcFs::ProcFs(std::string root) : rootPath(std::move(root)) {
    long ticks = sysconf(_SC_CLK_TCK);
    clockTicks = ticks > 0 ? ticks : 100;
    long page = sysconf(_SC_PAGESIZE);
    pageSize = page > 0 ? page : 4096;
    // readFile writes straight into the string's characters, so the buffer needs real size, not
    // just reserved capacity.
    fileBuffer.resize(kInitialBufferLength);
}

std::optional<LoadAverage> ProcFs::ReadLoadAverage() {
    auto text = readHostFile("loadavg");
    if (!text) return std::nullopt;
    Fields fields(*text);
    std::array<double, 3> loads{};
    std::array<std::string_view, 3> texts;
    // All three fields are taken before one is parsed, so "0.5 x" raises Failure for the missing
    // third field rather than returning nullopt for the x.
    for (auto& t : texts) {
        auto field = fields.Next();
        if (!field) raiseMalformed("fewer than 3 fields");
        t = *field;
    }
    for (size_t i = 0; i < loads.size(); ++i) {
        if (!Parse(texts[i], loads[i])) return std::nullopt;
    }
    return LoadAverage{loads[0], loads[1], loads[2]};
}

std::optional<MemoryFigures> ProcFs::ReadMemory() {
    MemoryFigures m;
    auto text = readHostFile("meminfo");
    if (text) {
        std::string_view rest = *text;
        while (!rest.empty()) {
            std::string_view line = FirstLine(rest);
            // FirstLine leaves the line break out, hence the + 1; min covers a last line without
            // one, where that would pass the end.
            rest.remove_prefix(std::min(rest.size(), line.size() + 1));
            size_t colon = line.find(':');
            if (colon == std::string_view::npos || line.find(':', colon + 1) != line.npos) continue;
            std::string_view name = Trim(line.substr(0, colon));
            std::string_view value = Trim(line.substr(colon + 1));
            if (value.ends_with(" kB")) value.remove_suffix(3);
            uint64_t figure = 0;
            if (!Parse(value, figure)) return std::nullopt;
            uint64_t bytes = figure * 1024;
            if (name == "MemTotal") m.total = bytes;
            if (name == "MemFree") m.free = bytes;
            if (name == "Buffers") m.buffers = bytes;
            if (name == "Cached") m.cached = bytes;
        }
    }
    m.used = m.total - m.free - m.buffers - m.cached;
    m.usedPercent = static_cast<double>(m.used) / static_cast<double>(m.total) * 100;
    return m;
}

std::optional<CpuTimes> ProcFs::ReadCpuTimes() {
    // Reading stops once the first line is complete; the buffer may still hold bytes beyond it, so
    // FirstLine cuts them off.
    auto text = readHostFile("stat", true);
    if (!text) return std::nullopt;
    std::string_view line = FirstLine(*text);
    if (!line.starts_with("cpu")) return std::nullopt;

    Fields fields(line);
    fields.Next();  // the label
    // user, nice, system, idle, iowait, irq, softirq are always there; steal, guest and
    // guest_nice only on newer kernels.
    constexpr size_t kRequired = 7;
    std::array<double, 10> seconds{};
    // A line with eight figures fills up to steal and leaves both guest values 0; 1250 ticks at a
    // rate of 100 become 12.5 seconds.
    for (size_t i = 0; i < seconds.size(); ++i) {
        auto field = fields.Next();
        if (!field) {
            if (i < kRequired) raiseMalformed(fmt::format("fewer than {} cpu figures", kRequired));
            break;
        }
        uint64_t ticks = 0;
        if (!Parse(*field, ticks)) raiseMalformed(fmt::format("cpu figure \"{}\"", *field));
        seconds[i] = static_cast<double>(ticks) / static_cast<double>(clockTicks);
    }
    CpuTimes t;
    t.user = seconds[0];
    t.nice = seconds[1];
    t.system = seconds[2];
    t.idle = seconds[3];
    t.iowait = seconds[4];
    t.irq = seconds[5];
    t.softirq = seconds[6];
    t.steal = seconds[7];
    t.guest = seconds[8];
    t.guestNice = seconds[9];
    return t;
}

// Searches the listing, which on Linux leaves out the ids of threads other than the main one,
// whereas OpenProcess can succeed for those.
bool ProcFs::ProcessExists(int32_t pid) {
    std::unique_ptr<DIR, CloseDir> dir(opendir(rootPath.c_str()));
    if (!dir) return false;
    while (const dirent* entry = readdir(dir.get())) {
        int32_t id = 0;
        if (Parse(std::string_view(entry->d_name), id) && id == pid) return true;
    }
    return false;
}

std::optional<std::vector<int32_t>> ProcFs::ProcessIds() {
    std::unique_ptr<DIR, CloseDir> dir(opendir(rootPath.c_str()));
    if (!dir) return std::nullopt;
    std::vector<int32_t> ids;
    while (const dirent* entry = readdir(dir.get())) {
        int32_t id = 0;
        if (Parse(std::string_view(entry->d_name), id)) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool ProcFs::OpenProcess(int32_t pid) {
    pathBuffer.clear();
    fmt::format_to(std::back_inserter(pathBuffer), "{}/{}", rootPath, pid);
    // O_DIRECTORY makes the open fail on anything else. The answer holds only for this moment, as
    // the process may exit right after.
    int fd = ::open(pathBuffer.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::optional<double> ProcFs::ReadProcessCpuPercent(int32_t pid, Clock::time_point now) {
    auto text = readProcessFile(pid, "stat");
    if (!text) return std::nullopt;

    const std::optional<std::string_view> afterName = AfterCommandName(*text);
    if (!afterName) raiseMalformed("no command name");

    // Counted from the command name: utime 12th, stime 13th, starttime 20th.
    Fields after(*afterName);
    std::array<std::string_view, 20> figures;
    for (auto& f : figures) {
        auto field = after.Next();
        if (!field) raiseMalformed("fewer than 20 fields after the command name");
        f = *field;
    }
    uint64_t utime = 0, stime = 0, startTicks = 0;
    if (!Parse(figures[11], utime) || !Parse(figures[12], stime) ||
        !Parse(figures[19], startTicks)) {
        return std::nullopt;
    }
    auto bootTime = ReadBootTime(now);
    if (!bootTime) return std::nullopt;

    double cpuSeconds = static_cast<double>(utime) / kProcessTicksPerSecond +
                        static_cast<double>(stime) / kProcessTicksPerSecond;
    // Unsigned arithmetic wraps on absurd figures instead of overflowing.
    uint64_t startMs = (*bootTime + startTicks / kProcessTicksPerSecond) * 1000;

    using std::chrono::milliseconds;
    const auto sinceEpoch = now.time_since_epoch();
    const auto nowMs = std::chrono::floor<milliseconds>(sinceEpoch);
    if (nowMs.count() < 0 || startMs > static_cast<uint64_t>(nowMs.count())) return 0.0;
    const auto elapsed =
        milliseconds(static_cast<uint64_t>(nowMs.count()) - startMs) + (sinceEpoch - nowMs);
    double elapsedSeconds = std::chrono::duration<double>(elapsed).count();
    if (elapsedSeconds <= 0) return 0.0;
    return 100 * cpuSeconds / elapsedSeconds;
}

std::optional<uint64_t> ProcFs::ReadProcessResidentBytes(int32_t pid) {
    auto text = readProcessFile(pid, "statm");
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    // Parse rejects a trailing line break, which would otherwise stick to the sixth number.
    if (rest.ends_with('\n')) rest.remove_suffix(1);

    // size resident shared text lib data, each split off at exactly one blank.
    std::array<std::string_view, 6> numbers;
    for (size_t i = 0; i < numbers.size(); ++i) {
        // Two blanks in a row yield an empty piece, which Parse refuses, so the reading becomes
        // nullopt; Fields would have skipped them.
        size_t blank = rest.find(' ');
        if (blank == rest.npos && i + 1 < numbers.size()) raiseMalformed("fewer than 6 numbers");
        numbers[i] = rest.substr(0, blank);
        rest.remove_prefix(blank == rest.npos ? rest.size() : blank + 1);
    }
    std::array<uint64_t, 6> pages{};
    for (size_t i = 0; i < pages.size(); ++i) {
        // All six must parse although just the second is used: 300 resident pages of 4096 bytes
        // give 1228800.
        if (!Parse(numbers[i], pages[i])) return std::nullopt;
    }
    return pages[1] * static_cast<uint64_t>(pageSize);
}

std::optional<ProcessFigures> ProcFs::ReadSelf() {
    ProcessFigures figures;
    {
        auto text = readFile("self/stat");
        if (!text) return std::nullopt;
        const std::optional<std::string_view> afterName = AfterCommandName(*text);
        if (!afterName) return std::nullopt;
        // Counted from the command name: utime 12th, stime 13th, starttime 20th, vsize 21st,
        // rss (pages) 22nd.
        Fields after(*afterName);
        std::array<uint64_t, 22> numbers{};
        for (size_t i = 0; i < numbers.size(); ++i) {
            auto field = after.Next();
            if (!field) return std::nullopt;
            // The state (1st) is a letter, and only these five are needed.
            if ((i == 11 || i == 12 || i >= 19) && !Parse(*field, numbers[i])) return std::nullopt;
        }
        const auto ticks = static_cast<double>(clockTicks);
        figures.cpuSeconds = static_cast<double>(numbers[11] + numbers[12]) / ticks;
        figures.virtualBytes = numbers[20];
        figures.residentBytes = numbers[21] * static_cast<uint64_t>(pageSize);
        // Placed after the boot as the kernel counts it, the start time of the client libraries.
        const std::optional<uint64_t> boot = bootTimeFromStat();
        if (!boot) return std::nullopt;
        figures.startTimeSeconds =
            static_cast<double>(*boot) + static_cast<double>(numbers[19]) / ticks;
    }
    pathBuffer.assign(rootPath);
    pathBuffer.append("/self/fd");
    std::unique_ptr<DIR, CloseDir> fds(opendir(pathBuffer.c_str()));
    if (!fds) return std::nullopt;
    // The listing's own descriptor is counted, as the client libraries count it.
    while (const dirent* entry = readdir(fds.get())) {
        if (entry->d_name[0] != '.') ++figures.openFds;
    }
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return std::nullopt;
    figures.maxFds = files.rlim_cur;
    return figures;
}

std::optional<uint64_t> ProcFs::ReadBootTime(Clock::time_point now) {
    // The first success fixes the value, and later calls ignore now. A failed reading leaves the
    // cache empty, so the next call repeats the container check and the file read.
    if (!cachedBootTime)
        cachedBootTime = inContainer() ? bootTimeFromUptime(now) : bootTimeFromStat();
    return cachedBootTime;
}

bool ProcFs::inContainer() {
    auto text = readFile("self/cgroup");
    return text && (text->find("lxc") != text->npos || text->find("docker") != text->npos);
}

// In a container btime is the host's, but the clock and uptime agree with each other.
std::optional<uint64_t> ProcFs::bootTimeFromUptime(Clock::time_point now) {
    auto text = readFile("uptime");
    if (!text) return std::nullopt;
    auto first = Fields(*text).Next();
    if (!first) raiseMalformed("no uptime");
    double uptime = 0;
    // !(uptime >= 0) also catches NaN, which from_chars accepts, and the upper bound keeps the
    // cast to uint64_t defined.
    if (!Parse(*first, uptime) || !(uptime >= 0) || uptime >= 0x1p64) return std::nullopt;
    auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    // Both sides lose their fraction first: now 1000.9 and uptime 100.7 give 1000 - 100 = 900.
    return static_cast<uint64_t>(nowSeconds) - static_cast<uint64_t>(uptime);
}

std::optional<uint64_t> ProcFs::bootTimeFromStat() {
    auto text = readFile("stat");
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::string_view line = FirstLine(rest);
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (!line.starts_with("btime")) continue;
        Fields fields(line);
        fields.Next();
        auto value = fields.Next();
        if (!value) raiseMalformed("btime without a number");
        uint64_t bootTime = 0;
        if (!Parse(*value, bootTime)) return std::nullopt;
        return bootTime;
    }
    return std::nullopt;
}

std::optional<std::string_view> ProcFs::readProcessFile(int32_t pid, std::string_view name) {
    std::array<char, 32> relative;
    auto r = fmt::format_to_n(relative.data(), relative.size(), "{}/{}", pid, name);
    // r.size is the untruncated length, hence the min. The longest id with "/statm" takes 17
    // characters, which fits in 32.
    return readFile(std::string_view(relative.data(), std::min(r.size, relative.size())));
}

std::optional<std::string_view> ProcFs::readHostFile(std::string_view name, bool firstLineOnly) {
    auto text = readFile(name, firstLineOnly);
    // Without these files no host figures go out at all, every second; one line says why.
    if (!text && !reportedUnreadable) {
        // One flag serves all host files: once loadavg is reported, an unreadable stat stays
        // silent.
        reportedUnreadable = true;
        // readFile leaves errno from the failed open or read and pathBuffer with the path tried;
        // both must be used before another call changes them.
        Log(fmt::format("failed to read host figures: {}: {}", pathBuffer, std::strerror(errno)));
    }
    return text;
}

// One open and as few reads as the file needs, into a buffer kept between calls.
std::optional<std::string_view> ProcFs::readFile(std::string_view name, bool firstLineOnly) {
    pathBuffer.assign(rootPath);
    pathBuffer.push_back('/');
    pathBuffer.append(name);
    int fd = ::open(pathBuffer.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    size_t length = 0;
    bool ok = true;
    for (;;) {
        // Growing has to come before the read: with no room left, read would be asked for 0 bytes,
        // return 0 and pass for the end of the file. A buffer filled up to the limit fails even if
        // the file ends there.
        if (length == fileBuffer.size()) {
            if (length >= kMaxProcFileLength) {
                errno = EFBIG;
                ok = false;
                break;
            }
            fileBuffer.resize(std::min(fileBuffer.size() * 2, kMaxProcFileLength));
        }
        ssize_t n = ::read(fd, fileBuffer.data() + length, fileBuffer.size() - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        bool lineEnded =
            firstLineOnly && std::memchr(fileBuffer.data() + length, '\n', n) != nullptr;
        length += static_cast<size_t>(n);
        if (lineEnded) break;
    }
    // close may overwrite errno, which readHostFile reports.
    const int readError = errno;
    ::close(fd);
    if (!ok) {
        errno = readError;
        return std::nullopt;
    }
    return std::string_view(fileBuffer.data(), length);
}

// Names the last path built, so it has to be called before another file is opened.
void ProcFs::raiseMalformed(std::string_view what) const {
    throw Failure(fmt::format("cannot take apart {}: {}", pathBuffer, what));
}

}  // namespace tolvaren::utils
