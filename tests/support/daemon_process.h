#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/process.h"
#include "protocol/slave_message.h"

namespace tolvaren::testing {

using namespace std::chrono_literals;

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir : public tools::ScratchDir {
  public:
    TempDir() : ScratchDir("tolvaren-test") {}
};

inline std::string ReadFile(const std::string& path) {
    return tools::ReadWholeFile(path);
}

// The daemon binary run as a child process, its standard error captured.
class DaemonProcess {
  public:
    struct Options {
        std::string binary;
        // A command the binary is given to, which ends by running it in its own place (as
        // unshare and exec do), so that the process stays the daemon's; empty: none.
        std::vector<std::string> wrapper;
        std::vector<std::string> args;                         // after the program name
        std::vector<std::pair<std::string, std::string>> env;  // set on top of ours
        std::vector<std::string> unsetEnv;
        std::string cwd;  // empty: ours
        mode_t umask = 022;
        bool captureStdout = false;  // standard output joins the captured standard error
    };

    explicit DaemonProcess(Options options);
    // Kills the process if it still runs, and fails the test when the process wrote a sanitizer's
    // report, whatever status it ended with.
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t Pid() const { return child.Pid(); }
    // Everything written to standard error so far.
    std::string Log() const;
    // What was written from byte `offset` of the log on.
    std::string LogFrom(size_t offset) const;
    // Waits until the log holds `needle` at least `count` times.
    bool WaitForLog(std::string_view needle, std::chrono::milliseconds timeout = 10s,
                    size_t count = 1) const;
    size_t CountInLog(std::string_view needle) const;
    // The sanitizer's report in the log so far, from its first line on.
    std::optional<std::string> SanitizerReport() const;
    // The exit status, or nullopt when the process has not ended in time (or died by a signal:
    // then -signal).
    std::optional<int> WaitExit(std::chrono::milliseconds timeout = 10s);
    bool Running();
    void Signal(int sig) const;

  private:
    void readStderr(int fd);

    std::array<int, 2> stderrPipe;  // before the child, which is given its writing end
    tools::ChildProcess child;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::string log;
    bool stderrClosed = false;
    std::thread reader;
};

// One slave's end of the Unix-domain link, with blocking I/O.
class SlaveClient {
  public:
    // Connects, retrying until the socket file accepts or the timeout passes.
    explicit SlaveClient(const std::string& socketPath, std::chrono::milliseconds timeout = 10s);
    ~SlaveClient();
    SlaveClient(const SlaveClient&) = delete;
    SlaveClient& operator=(const SlaveClient&) = delete;

    bool Connected() const { return fd >= 0; }
    // Writes one message: the command's length byte and name, the parameter's 4-byte length and
    // bytes. Returns false when the write fails.
    bool Send(std::string_view command, std::string_view param);
    bool SendRaw(std::string_view bytes);
    bool Handshake(int pid = 4242);
    // Reads one message from the master. nullopt on timeout or end of stream.
    std::optional<std::pair<std::string, std::string>> Receive(
        std::chrono::milliseconds timeout = 10s);
    // True once the master has closed the connection (end of stream seen within the timeout).
    bool WaitClosed(std::chrono::milliseconds timeout = 10s);
    // Bytes written that the master has not read yet.
    size_t Unread() const;
    void Close();

  private:
    bool readExact(char* out, size_t size, std::chrono::steady_clock::time_point deadline);
    int fd = -1;
};

// One slave message.
inline std::string Message(std::string_view command, std::string_view param) {
    return protocol::SlaveMessage(command, param);
}

}  // namespace tolvaren::testing
