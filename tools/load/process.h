#pragma once

// Child processes of the load tool (the daemon, the plain relay), what /proc tells about them,
// and what its runs share: starting the daemon, and counting what failed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/process.h"

namespace tolvaren::load {

struct ProcessFigures {
    double cpuSeconds = 0;  // utime + stime from /proc/<pid>/stat
    int64_t runNanos = 0;   // time on a processor from /proc/<pid>/schedstat, to the nanosecond
    uint64_t rssKiB = 0;    // VmRSS
    uint64_t hwmKiB = 0;    // VmHWM
    // Times the process slept waiting (its wake-ups) and was preempted, summed over its threads.
    uint64_t voluntarySwitches = 0;
    uint64_t involuntarySwitches = 0;
};

ProcessFigures ReadFigures(pid_t pid);

// Bytes the process caused to be written to storage (write_bytes of /proc/<pid>/io); what it
// writes to sockets is not in it.
uint64_t StorageWriteBytes(pid_t pid);

// Bytes of the regular files in `dir`, and how many there are.
std::pair<uint64_t, size_t> DirectoryBytes(const std::string& dir);

using tools::ChildProcess;
using tools::ReadWholeFile;
using tools::ScratchDir;

// How many times `needle` stands in the file at `path` (a daemon's log).
size_t CountInFile(const std::string& path, const std::string& needle);

// A child running `argv`, its standard output and error written to `logPath`.
ChildProcess::Options LoggedTo(std::vector<std::string> argv, std::string logPath);

// The directory of this program's executable.
std::string OwnDirectory();

// Writes all of `size` bytes to a blocking descriptor; false on an error or a closed peer.
bool WriteAll(int fd, const char* p, size_t size);

// Waits until `done` holds or `seconds` pass; tells which.
template <typename F>
bool WaitFor(F done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What a run found wrong: each printed as it is found, and counted for the run's verdict.
class Failures {
  public:
    void operator()(const std::string& what);
    int Count() const { return count; }

  private:
    int count = 0;
};

// How a run starts the daemon. Every bound is left at its default.
struct DaemonStart {
    std::string master{};                  // the daemon's binary
    uint16_t port = 0;                     // the stand-in data server's, on 127.0.0.1
    std::string spoolDir{};                // empty: no spool
    std::vector<std::string> prefix{};     // runs the daemon under another program (a profiler)
    std::vector<std::string> extraArgs{};  // after the socket, e.g. the log level
    std::string extraConfig{};             // more lines of the configuration's section
};

// Fails the run when the daemon's log at `logPath` holds a sanitizer's report, whatever the run
// measured. Called once the daemon has ended, so that a report written at exit (a leak) counts.
void FailOnSanitizerReport(const std::string& logPath, Failures& fail);

// The daemon of a run, its configuration, socket and log in `dir`. Constructed once it has a
// session with the data server; throws std::runtime_error, with its log, when none comes.
class Daemon {
  public:
    Daemon(const ScratchDir& dir, const DaemonStart& start);

    pid_t Pid() const { return child.Pid(); }

    const std::string configPath, socketPath, logPath;

  private:
    ChildProcess child;
};

// A relay that accepts slaves on the Unix socket `socketPath` and copies every byte they send to
// one TCP connection to 127.0.0.1:`port`, through a 64 KiB buffer. Never returns.
[[noreturn]] void RunRelay(const std::string& socketPath, uint16_t port);

}  // namespace tolvaren::load
