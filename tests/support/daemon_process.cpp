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
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(std::string_view name, std::string_view content) const {
    std::string path = File(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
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
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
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
    reader_ = std::thread([this, fd = pipefd[0]] { ReadStderr(fd); });
}

DaemonProcess::~DaemonProcess() {
    if (Running()) {
        ::kill(pid_, SIGKILL);
        WaitExit(10s);
    }
    if (reader_.joinable()) reader_.join();
}

void DaemonProcess::ReadStderr(int fd) {
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        log_.append(chunk, static_cast<size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    stderrClosed_ = true;
    changed_.notify_all();
}

std::string DaemonProcess::Log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::string DaemonProcess::LogFrom(size_t offset) const {
    std::lock_guard lock(mutex_);
    return offset < log_.size() ? log_.substr(offset) : std::string();
}

static size_t Count(const std::string& haystack, std::string_view needle) {
    size_t count = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size()))
        ++count;
    return count;
}

size_t DaemonProcess::CountInLog(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    return Count(log_, needle);
}

bool DaemonProcess::WaitForLog(std::string_view needle, std::chrono::milliseconds timeout,
                               size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return Count(log_, needle) >= count; });
}

std::optional<int> DaemonProcess::WaitExit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            if (reader_.joinable()) reader_.join();
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

bool DaemonProcess::Running() {
    return !WaitExit(0ms).has_value();
}

void DaemonProcess::Signal(int sig) const {
    ::kill(pid_, sig);
}

SlaveClient::SlaveClient(const std::string& socketPath, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            fd_ = fd;
            return;
        }
        ::close(fd);
        std::this_thread::sleep_for(10ms);
    }
}

SlaveClient::~SlaveClient() {
    Close();
}

void SlaveClient::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool SlaveClient::SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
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

bool SlaveClient::ReadExact(char* out, size_t size,
                            std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::read(fd_, out, size);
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
    if (!ReadExact(reinterpret_cast<char*>(&length), 1, deadline)) return std::nullopt;
    std::string name(length, '\0');
    uint8_t field[agent::SlaveParamLengthBytes];
    if (!ReadExact(name.data(), length, deadline) ||
        !ReadExact(reinterpret_cast<char*>(field), sizeof field, deadline))
        return std::nullopt;
    const uint32_t size = agent::SlaveParamLength(field);
    std::string param(size, '\0');
    if (!ReadExact(param.data(), size, deadline)) return std::nullopt;
    return std::make_pair(name, param);
}

size_t SlaveClient::Unread() const {
    int queued = 0;
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &queued) != 0) return 0;
    return static_cast<size_t>(queued);
}

bool SlaveClient::WaitClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char sink[256];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::read(fd_, sink, sizeof sink);
        if (n == 0) return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
    }
    return false;
}

}  // namespace tolvaren::testing
