/*
 * Gives tools a temporary directory, file reading, a search for sanitizer reports, and a child
 * process tied to an object. The constructor forks the child and sets up its streams, directory
 * and environment before exec. WaitExit then polls it and keeps the exit status once known.
 * Running and the destructor rest on that kept status, so a child is reaped once.
 */
#include "common/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tolvaren::tools {

ScratchDir::ScratchDir(std::string_view prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
    // mkdtemp writes the chosen name over the six X characters in place, so `pattern` holds the
    // real path only after this call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string ScratchDir::Write(std::string_view name, std::string_view content) const {
    std::string written = File(name);
    std::ofstream(written, std::ios::binary) << content;
    return written;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::optional<std::string> SanitizerReport(std::string_view log) {
    // The first line of each runtime's report; UBSan's ends "file:line:col: runtime error: ...".
    static constexpr std::string_view kMarks[] = {
        "ERROR: AddressSanitizer",           "ERROR: LeakSanitizer",     "runtime error:",
        "ERROR: UndefinedBehaviorSanitizer", "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer",
        "WARNING: MemorySanitizer"};
    size_t first = std::string_view::npos;
    // npos is the largest size_t, so a mark that is not found never beats one that is. The search
    // back for a newline then keeps the start of the line: with a mark at 12 and the newline
    // before it at 2, the report starts at 3.
    for (std::string_view mark : kMarks) first = std::min(first, log.find(mark));
    if (first == std::string_view::npos) return std::nullopt;
    const size_t begin = log.rfind('\n', first);
    const size_t start = begin == std::string_view::npos ? 0 : begin + 1;
    return std::string(log.substr(start));
}

ChildProcess::ChildProcess(Options options) : stopSignal(options.stopSignal) {
    if (options.argv.empty()) throw std::invalid_argument("no program to run");
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid > 0) return;

    // The child: only what is safe after fork until exec.
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    if (!options.logPath.empty()) {
        const int log = ::open(options.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
    } else {
        const int err = options.stderrFd >= 0 ? options.stderrFd : devnull;
        ::dup2(err, STDERR_FILENO);
        ::dup2(options.stdoutToStderr ? err : devnull, STDOUT_FILENO);
    }
    if (options.umask) ::umask(*options.umask);
    // A failed chdir ends like a failed exec, so the parent sees either as exit status 127, not as
    // an exception.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    // Removal comes first, so a name in both lists ends up with its value from `env`.
    for (const auto& name : options.unsetEnv) ::unsetenv(name.c_str());
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    argv.reserve(options.argv.size() + 1);
    for (auto& arg : options.argv) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

ChildProcess::~ChildProcess() {
    // Running has reaped a child that ended, and its pid may by now belong to another process, so
    // no signal is sent.
    if (!Running()) return;
    ::kill(pid, stopSignal);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
    // A reaped child cannot be waited for again, so later calls answer from the kept status.
    if (exitStatus) return exitStatus;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return exitStatus;
        }
        // Checked after the poll, so a zero timeout still looks once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::Signal(int sig) const {
    ::kill(pid, sig);
}

}  // namespace tolvaren::tools
