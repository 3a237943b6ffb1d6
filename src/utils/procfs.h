#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::utils {

// Host and process figures read from the Linux proc file system, once per metrics cycle.
//
// Every reading has three outcomes:
//   - a value: the figures;
//   - std::nullopt: the reading failed (file unreadable, a number that does not parse, ...);
//     the caller logs or skips as it would for any failed reading of that figure;
//   - a thrown utils::Failure (already logged): a proc file with fewer fields than the reading
//     needs, which cannot be taken apart at all. The caller abandons the rest of its cycle.
// The per-function comments say which conditions give which outcome.
//
// Not thread-safe: one reader per task. Files are read into a buffer the reader keeps, so a
// steady-state cycle allocates nothing.

// The proc root: HOST_PROC when set and not empty (a daemon in a container watching its host),
// else "/proc".
std::string ProcRoot();

struct LoadAverage {
    double load1 = 0;
    double load5 = 0;
    double load15 = 0;
};

// Host memory in bytes.
struct MemoryFigures {
    uint64_t total = 0;
    uint64_t free = 0;
    uint64_t buffers = 0;
    uint64_t cached = 0;
    uint64_t used = 0;       // total - free - buffers - cached, wrapping
    double usedPercent = 0;  // used / total * 100 as it falls out: NaN when all are 0
};

// Host CPU time since boot, in seconds. `stolen` is always 0; it is here so that a sum over all
// fields can be written in the order the records need.
struct CpuTimes {
    double user = 0;
    double nice = 0;
    double system = 0;
    double idle = 0;
    double iowait = 0;
    double irq = 0;
    double softirq = 0;
    double steal = 0;
    double guest = 0;
    double guestNice = 0;
    double stolen = 0;
};

// The daemon's own figures, as the Prometheus client libraries report a process's.
struct ProcessFigures {
    double cpuSeconds = 0;  // user and system time
    uint64_t residentBytes = 0;
    uint64_t virtualBytes = 0;
    double startTimeSeconds = 0;  // since the epoch
    uint64_t openFds = 0;
    uint64_t maxFds = 0;  // the soft limit
};

class ProcFs {
  public:
    using Clock = std::chrono::system_clock;

    // `root` is the proc root, normally ProcRoot(). The clock-tick rate and page size are taken
    // from the system here, once.
    explicit ProcFs(std::string root);

    long ClockTicks() const { return clockTicks; }
    long PageSize() const { return pageSize; }

    // loadavg. nullopt: unreadable, or one of the first three fields does not parse.
    // Failure: fewer than three fields.
    std::optional<LoadAverage> ReadLoadAverage();

    // meminfo. An unreadable file gives all zeros (usedPercent NaN), which is not a failure.
    // nullopt: any "name: value" line whose value does not parse as a whole number (after an
    // optional " kB"). Lines that do not split into exactly two parts at ':' are ignored; a
    // missing line counts as 0. Never throws.
    std::optional<MemoryFigures> ReadMemory();

    // First line of stat, each figure divided by the clock-tick rate.
    // nullopt: unreadable, or the first line does not begin with "cpu".
    // Failure: fewer than seven numbers after the label, or a number that does not parse.
    std::optional<CpuTimes> ReadCpuTimes();

    // Whether `pid` is among the numeric entry names of the proc root; false also when the root
    // cannot be listed. Never throws.
    bool ProcessExists(int32_t pid);

    // The numeric entry names of the proc root, sorted, for a walk over many processes that
    // lists the root once; nothing when it cannot be listed. Never throws.
    std::optional<std::vector<int32_t>> ProcessIds();

    // Whether the process's directory can be opened. Never throws.
    bool OpenProcess(int32_t pid);

    // Mean CPU use of the process since it started, in percent (100 per fully used processor).
    // The process's times are taken in hundredths of a second whatever the clock-tick rate, and
    // its start is placed in whole seconds after boot. 0 when the start is not before `now`.
    // nullopt: <pid>/stat unreadable, utime/stime/starttime does not parse, or the boot time
    // cannot be read (see ReadBootTime).
    // Failure: no field (after the id) closing the command name, fewer than 20 fields after it,
    // or a Failure from ReadBootTime.
    std::optional<double> ReadProcessCpuPercent(int32_t pid, Clock::time_point now = Clock::now());

    // Resident memory of the process in bytes: second number of <pid>/statm times the page size.
    // nullopt: unreadable, or one of the first six numbers (split at single blanks) does not
    // parse. Failure: fewer than six numbers.
    std::optional<uint64_t> ReadProcessResidentBytes(int32_t pid);

    // The figures of the process reading them, from self/stat, self/fd and the "btime" line of
    // stat under the root, the descriptor limit from the process itself. nullopt when one of
    // them cannot be read or taken apart. Never throws.
    std::optional<ProcessFigures> ReadSelf();

    // Host boot time in seconds since the epoch, kept once read. Inside a container (self/cgroup
    // mentions "lxc" or "docker") it is `now` in whole seconds minus the whole seconds of uptime,
    // else the "btime" line of stat.
    // nullopt: the file needed is unreadable, has no "btime" line, or its number does not parse;
    // it is tried again on the next call. Failure: an empty uptime or a "btime" line without a
    // number.
    std::optional<uint64_t> ReadBootTime(Clock::time_point now = Clock::now());

  private:
    std::optional<std::string_view> readFile(std::string_view name, bool firstLineOnly = false);
    // A host-wide file (loadavg, meminfo, stat); the first that cannot be read is logged, once.
    std::optional<std::string_view> readHostFile(std::string_view name, bool firstLineOnly = false);
    std::optional<std::string_view> readProcessFile(int32_t pid, std::string_view name);
    bool inContainer();
    std::optional<uint64_t> bootTimeFromUptime(Clock::time_point now);
    std::optional<uint64_t> bootTimeFromStat();
    [[noreturn]] void raiseMalformed(std::string_view what) const;

    std::string rootPath;
    long clockTicks;
    long pageSize;
    std::optional<uint64_t> cachedBootTime;
    bool reportedUnreadable = false;
    std::string pathBuffer;  // reused for every path built
    std::string fileBuffer;  // reused for every file read; its size is its capacity
};

}  // namespace tolvaren::utils
