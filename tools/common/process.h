#pragma once

// Child processes and scratch directories, for the tools and the tests that run the daemon.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvaren::tools {

// A fresh directory under TMPDIR (or /tmp), removed with everything in it.
class ScratchDir {
  public:
    explicit ScratchDir(std::string_view prefix = "tolvaren");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& Path() const { return path; }
    std::string File(std::string_view name) const { return path + "/" + std::string(name); }
    // Writes a file in the directory and returns its path.
    std::string Write(std::string_view name, std::string_view content) const;

  private:
    std::string path;
};

std::string ReadWholeFile(const std::string& path);

// A sanitizer's report in `log` (what a child wrote to standard error), from the line where it
// begins to the end, or nothing. A report fails a run whatever status the child ended with: the
// sanitizer's own status may be the very one a test expects of a failure.
std::optional<std::string> SanitizerReport(std::string_view log);

// A program run as a child process, standard input from /dev/null.
class ChildProcess {
  public:
    struct Options {
        std::vector<std::string> argv;  // the program (a name without a slash is looked up in
                                        // PATH) and its arguments
        std::vector<std::pair<std::string, std::string>> env;  // set on top of ours
        std::vector<std::string> unsetEnv;
        std::string cwd;              // empty: ours
        std::optional<mode_t> umask;  // none: ours
        // Standard output and error go to this file, created or emptied; when empty, standard
        // error goes to `stderrFd` and standard output to /dev/null or, with `stdoutToStderr`,
        // where standard error goes.
        std::string logPath;
        int stderrFd = -1;  // -1: /dev/null
        bool stdoutToStderr = false;
        int stopSignal = SIGTERM;  // what the destructor sends to a child still running
    };

    explicit ChildProcess(Options options);
    ~ChildProcess();  // the stop signal to a child still running, then waits for it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid; }
    // The exit status, or -signal for a child killed by one; nullopt while it runs after the
    // timeout.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout);
    bool Running() { return !WaitExit(std::chrono::milliseconds(0)).has_value(); }
    void Signal(int sig) const;

  private:
    pid_t pid = -1;
    int stopSignal = SIGTERM;
    std::optional<int> exitStatus;
};

}  // namespace tolvaren::tools
