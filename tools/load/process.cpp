/*
 * Measures a process from its /proc files, starts the daemon under test, and provides a plain
 * relay. A Daemon writes its configuration, builds the command line, starts the child and then
 * polls the child's log until the session line appears. The /proc readers leave a figure at zero
 * when its line is not found. RunRelay shares nothing with the rest but WriteAll: it funnels what
 * many local connections send into one TCP connection and ends the process when that connection
 * fails.
 */
#include "load/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolvaren::load {

ProcessFigures ReadFigures(pid_t pid) {
    ProcessFigures figures;
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = ReadWholeFile(base + "/stat");
    // Fields after the command name, which may hold blanks and parentheses: state is field 3,
    // utime and stime are fields 14 and 15.
    if (const size_t close = stat.rfind(')'); close != std::string::npos) {
        // Skips the parenthesis and the blank after it, so the first word read is field 3.
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        uint64_t utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        // Both counts are in clock ticks: 250 user and 50 system ticks at 100 a second make 3.0
        // seconds.
        figures.cpuSeconds =
            static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::istringstream schedstat(ReadWholeFile(base + "/schedstat"));
    schedstat >> figures.runNanos;
    std::istringstream status(ReadWholeFile(base + "/status"));
    for (std::string line; std::getline(status, line);) {
        // rfind with position 0 tests the start of the line only; stoull skips the blanks after
        // the colon and stops before the unit.
        if (line.rfind("VmRSS:", 0) == 0) figures.rssKiB = std::stoull(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) figures.hwmKiB = std::stoull(line.substr(6));
    }
    // With an error code, a task directory that can't be opened gives an empty range instead of an
    // exception, and both sums stay 0.
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(base + "/task", ec)) {
        std::istringstream taskStatus(ReadWholeFile(task.path().string() + "/status"));
        for (std::string line; std::getline(taskStatus, line);) {
            // The match must be at the start of the line, because the nonvoluntary line contains
            // this name too.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                figures.voluntarySwitches += std::stoull(line.substr(24));
            if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                figures.involuntarySwitches += std::stoull(line.substr(27));
        }
    }
    return figures;
}

ChildProcess::Options LoggedTo(std::vector<std::string> argv, std::string logPath) {
    ChildProcess::Options options;
    options.argv = std::move(argv);
    options.logPath = std::move(logPath);
    return options;
}

namespace {

// Generous for a shared machine: the daemon connects at once to a data server on this host.
constexpr double kSessionWait = 60;  // seconds

// The stream is closed on return, so the file is complete before the child that reads it starts.
// The extra lines come last and so fall in the same section, unless they open another.
std::string WriteConfig(const ScratchDir& dir, const DaemonStart& start) {
    std::string path = dir.File("tolvaren.ini");
    std::ofstream config(path);
    config << "[TOLVAREN]\nserver_address = 127.0.0.1\nserver_port = " << start.port
           << "\ndomain_id = 12\ninst_id = 1\n";
    if (!start.spoolDir.empty()) config << "spool_dir = " << start.spoolDir << "\n";
    config << start.extraConfig;
    return path;
}

std::vector<std::string> DaemonArgv(const DaemonStart& start, const std::string& configPath,
                                    const std::string& socketPath) {
    // The prefix comes first so that its program receives the daemon's whole command line as
    // arguments: prefix {p, q} gives p q master config socket, then the extra arguments.
    std::vector<std::string> argv = start.prefix;
    for (const std::string& arg : {start.master, configPath, socketPath}) argv.push_back(arg);
    argv.insert(argv.end(), start.extraArgs.begin(), start.extraArgs.end());
    return argv;
}

}  // namespace

// Only counts and goes on, so one run can report several failures. The count is a plain int: call
// it from one thread at a time.
void Failures::operator()(const std::string& what) {
    std::printf("FAILED: %s\n", what.c_str());
    ++count;
}

void FailOnSanitizerReport(const std::string& logPath, Failures& fail) {
    // Only the report's first line goes into the message; a report without a line break is taken
    // whole, since find then gives npos.
    if (const auto report = tools::SanitizerReport(ReadWholeFile(logPath)))
        fail("the daemon wrote a sanitizer's report (see " + logPath + "):\n" +
             report->substr(0, report->find('\n')));
}

// Members are initialised in the order the class declares them. The child must stay declared after
// the three paths, as its command line and log are built from them.
Daemon::Daemon(const ScratchDir& dir, const DaemonStart& start)
    : configPath(WriteConfig(dir, start)),
      socketPath(dir.File("master.sock")),
      logPath(dir.File("master.log")),
      child(LoggedTo(DaemonArgv(start, configPath, socketPath), logPath)) {
    // Each poll reads the log again from the start, so the wait depends on the exact wording of
    // this log line.
    if (!WaitFor([&] { return CountInFile(logPath, "data server session created") > 0; },
                 kSessionWait)) {
        throw std::runtime_error("the daemon opened no session; its log:\n" +
                                 ReadWholeFile(logPath));
    }
}

std::string OwnDirectory() {
    std::error_code ec;
    // Taken from the link, not from the working directory or argv[0]; if it can't be read, the
    // working directory stands in.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? "." : self.parent_path().string();
}

bool WriteAll(int fd, const char* p, size_t size) {
    while (size > 0) {
        // write may take only part of the data, so the loop moves on by what was taken: 100 bytes
        // of which 60 go leaves 40 for the next call. An interrupted call that wrote nothing also
        // counts as an error.
        ssize_t n = ::write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void RunRelay(const std::string& socketPath, uint16_t port) {
    ::signal(SIGPIPE, SIG_IGN);
    // The server connection comes first, so no slave can connect to the socket before there is
    // somewhere to send its bytes. The exit codes tell the failures apart: 3 connecting, 4
    // listening, 5 writing. SIGPIPE is ignored so that a lost server shows as a failed write.
    const int out = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(port);
    if (::connect(out, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) ::_exit(3);

    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    std::strncpy(local.sun_path, socketPath.c_str(), sizeof local.sun_path - 1);
    ::unlink(socketPath.c_str());
    // The unlink above matters: bind fails if a socket file from an earlier run still stands at
    // the path.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener, 1024) != 0) {
        ::_exit(4);
    }
    const int poller = ::epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);

    static char buffer[64 * 1024];
    epoll_event ready[64];
    for (;;) {
        // An interrupted wait returns -1, which skips the inner loop and waits again.
        const int count = ::epoll_wait(poller, ready, 64, -1);
        for (int i = 0; i < count; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == listener) {
                const int conn = ::accept(listener, nullptr, nullptr);
                if (conn < 0) continue;
                // Only the descriptor changes; the event keeps EPOLLIN from the listener's
                // registration, and epoll_ctl copies it.
                event.data.fd = conn;
                ::epoll_ctl(poller, EPOLL_CTL_ADD, conn, &event);
                continue;
            }
            // One read per event is enough: epoll is level-triggered here, so bytes beyond 64 KiB
            // are reported again. Closing at the end of a stream also takes the descriptor out of
            // the epoll set.
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fd);
                continue;
            }
            // This write blocks, so a slow server holds back all slaves. Chunks of different
            // slaves are mixed as they arrive, without regard to message borders.
            if (!WriteAll(out, buffer, static_cast<size_t>(n))) ::_exit(5);
        }
    }
}

// Bytes of the regular files in `dir`, and how many there are.
std::pair<uint64_t, size_t> DirectoryBytes(const std::string& dir) {
    uint64_t bytes = 0;
    size_t files = 0;
    DIR* d = ::opendir(dir.c_str());
    // A directory that can't be opened counts as empty.
    if (!d) return {0, 0};
    while (dirent* e = ::readdir(d)) {
        struct stat st {};
        // A file removed between readdir and stat is skipped; subdirectories are not entered.
        if (::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            bytes += static_cast<uint64_t>(st.st_size);
            ++files;
        }
    }
    ::closedir(d);
    return {bytes, files};
}

// Bytes the process caused to be written to storage (/proc/<pid>/io); sockets are not in it.
uint64_t StorageWriteBytes(pid_t pid) {
    const std::string io = ReadWholeFile("/proc/" + std::to_string(pid) + "/io");
    // The leading line break keeps cancelled_write_bytes from matching; it is counted in the 13
    // characters skipped below.
    const size_t at = io.find("\nwrite_bytes:");
    return at == std::string::npos ? 0 : std::strtoull(io.c_str() + at + 13, nullptr, 10);
}

size_t CountInFile(const std::string& path, const std::string& needle) {
    const std::string text = ReadWholeFile(path);
    size_t count = 0;
    // Moves on by one character, so overlapping matches count: "aa" stands twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

}  // namespace tolvaren::load
