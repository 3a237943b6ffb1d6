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

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolvaren::testing {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tolvaren-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string TempDir::Write(std::string_view name, std::string_view content) const {
    std::string written = File(name);
    std::ofstream(written, std::ios::binary) << content;
    return written;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

DaemonProcess::DaemonProcess(Options options) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(pipefd[1], STDERR_FILENO);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(options.captureStdout ? pipefd[1] : devnull, STDOUT_FILENO);
        ::umask(options.umask);
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
        for (const auto& name : options.unsetEnv) ::unsetenv(name.c_str());
        for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(options.binary.data());
        for (auto& arg : options.args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(options.binary.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    reader = std::thread([this, fd = pipefd[0]] { readStderr(fd); });
}

DaemonProcess::~DaemonProcess() {
    if (Running()) {
        ::kill(pid, SIGKILL);
        WaitExit(10s);
    }
    if (reader.joinable()) reader.join();
}

void DaemonProcess::readStderr(int fd) {
    char chunk[4096];
    for (;;) {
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

bool DaemonProcess::WaitForLog(std::string_view needle, std::chrono::milliseconds timeout,
                               size_t count) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return Count(log, needle) >= count; });
}

std::optional<int> DaemonProcess::WaitExit(std::chrono::milliseconds timeout) {
    if (exitStatus) return exitStatus;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            if (reader.joinable()) reader.join();
            return exitStatus;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

bool DaemonProcess::Running() {
    return !WaitExit(0ms).has_value();
}

void DaemonProcess::Signal(int sig) const {
    ::kill(pid, sig);
}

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
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::read(fd, sink, sizeof sink);
        if (n == 0) return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
    }
    return false;
}

}  // namespace tolvaren::testing
