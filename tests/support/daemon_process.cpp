#include "support/daemon_process.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tolvaren::testing {

namespace {

// A report's stack traces, enough to find the fault; the rest is in the log.
constexpr size_t kReportShown = 16 * 1024;

// Standard error goes into a pipe whose reading end the test's thread reads; both ends close on
// exec, and the child's copy of the writing end is made by dup2, which keeps it open.
std::array<int, 2> OpenPipe() {
    std::array<int, 2> fds{-1, -1};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    return fds;
}

tools::ChildProcess::Options ChildOptions(DaemonProcess::Options options, int stderrFd) {
    tools::ChildProcess::Options child;
    child.argv = std::move(options.wrapper);
    child.argv.push_back(std::move(options.binary));
    for (auto& arg : options.args) child.argv.push_back(std::move(arg));
    child.env = std::move(options.env);
    child.unsetEnv = std::move(options.unsetEnv);
    child.cwd = std::move(options.cwd);
    child.umask = options.umask;
    child.stderrFd = stderrFd;
    child.stdoutToStderr = options.captureStdout;
    child.stopSignal = SIGKILL;
    return child;
}

}  // namespace

DaemonProcess::DaemonProcess(Options options)
    : stderrPipe(OpenPipe()), child(ChildOptions(std::move(options), stderrPipe[1])) {
    ::close(stderrPipe[1]);
    // The parent's writing end must be closed by now: while it stayed open, the reader would never
    // see the end of the stream and joining it would hang.
    reader = std::thread([this] { readStderr(stderrPipe[0]); });
}

DaemonProcess::~DaemonProcess() {
    if (Running()) {
        child.Signal(SIGKILL);
        WaitExit(10s);
    }
    if (reader.joinable()) reader.join();
    if (const auto report = SanitizerReport()) {
        ADD_FAILURE() << "pid " << Pid() << " wrote a sanitizer's report:\n"
                      << report->substr(0, kReportShown);
    }
}

std::optional<std::string> DaemonProcess::SanitizerReport() const {
    std::lock_guard lock(mutex);
    return tools::SanitizerReport(log);
}

void DaemonProcess::readStderr(int fd) {
    char chunk[4096];
    for (;;) {
        // Read without the lock, so that the log stays available while the daemon is silent.
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex);
        log.append(chunk, static_cast<size_t>(n));
        changed.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex);
    stderrClosed = true;
    changed.notify_all();
}

std::string DaemonProcess::Log() const {
    std::lock_guard lock(mutex);
    return log;
}

std::string DaemonProcess::LogFrom(size_t offset) const {
    std::lock_guard lock(mutex);
    return offset < log.size() ? log.substr(offset) : std::string();
}

// Counts matches that do not overlap: "aa" in "aaaa" is found at 0 and 2, giving 2, and in "aaa"
// only once. The needle must not be empty, or the search position would not advance.
static size_t Count(const std::string& haystack, std::string_view needle) {
    size_t count = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size()))
        ++count;
    return count;
}

size_t DaemonProcess::CountInLog(std::string_view needle) const {
    std::lock_guard lock(mutex);
    return Count(log, needle);
}

// Searches the whole log at every wake-up, so text split between two reads is still found. Earlier
// matches count too: to wait for a new one, pass the present CountInLog plus 1.
bool DaemonProcess::WaitForLog(std::string_view needle, std::chrono::milliseconds timeout,
                               size_t count) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return Count(log, needle) >= count; });
}

std::optional<int> DaemonProcess::WaitExit(std::chrono::milliseconds timeout) {
    std::optional<int> status = child.WaitExit(timeout);
    // Once the process is gone its standard error ends too: the log is whole.
    if (status && reader.joinable()) reader.join();
    return status;
}

// A poll with side effects: when the process has ended, this also joins the reader through
// WaitExit.
bool DaemonProcess::Running() {
    return !WaitExit(0ms).has_value();
}

void DaemonProcess::Signal(int sig) const {
    child.Signal(sig);
}

// Each attempt uses a fresh socket, 10 ms after the last failure. When time runs out nothing is
// thrown and fd stays -1, so callers check Connected().
SlaveClient::SlaveClient(const std::string& socketPath, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    while (std::chrono::steady_clock::now() < deadline) {
        int fresh = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fresh, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            fd = fresh;
            return;
        }
        ::close(fresh);
        std::this_thread::sleep_for(10ms);
    }
}

SlaveClient::~SlaveClient() {
    Close();
}

void SlaveClient::Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool SlaveClient::SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and could end the
        // test process instead of returning false.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool SlaveClient::Send(std::string_view command, std::string_view param) {
    return SendRaw(Message(command, param));
}

bool SlaveClient::Handshake(int pid) {
    return Send("tolvaren", R"({"version":1,"pid":)" + std::to_string(pid) + "}");
}

bool SlaveClient::readExact(char* out, size_t size,
                            std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remaining time is worked out anew in each round, so data trickling in cannot extend
        // the deadline.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::read(fd, out, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::pair<std::string, std::string>> SlaveClient::Receive(
    std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Unsigned, so a name length of 200 is not taken as negative. One deadline covers the whole
    // message, and an empty name or parameter needs no read.
    unsigned char length = 0;
    if (!readExact(reinterpret_cast<char*>(&length), 1, deadline)) return std::nullopt;
    std::string name(length, '\0');
    uint8_t field[protocol::SlaveParamLengthBytes];
    if (!readExact(name.data(), length, deadline) ||
        !readExact(reinterpret_cast<char*>(field), sizeof field, deadline))
        return std::nullopt;
    const uint32_t size = protocol::SlaveParamLength(field);
    std::string param(size, '\0');
    if (!readExact(param.data(), size, deadline)) return std::nullopt;
    return std::make_pair(name, param);
}

size_t SlaveClient::Unread() const {
    int queued = 0;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
    return static_cast<size_t>(queued);
}

bool SlaveClient::WaitClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char sink[256];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Slices of 20 ms let the deadline be checked regularly. Bytes that arrive meanwhile are
        // discarded, so a message still wanted must be received before this call.
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::read(fd, sink, sizeof sink);
        if (n == 0) return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
    }
    return false;
}

}  // namespace tolvaren::testing
