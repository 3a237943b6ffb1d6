// Process entry: arguments, signals, start-up and the clean-up after a failed start.

#include <sched.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/master.h"
#include "utils/failure.h"
#include "utils/log.h"
#include "utils/path.h"

namespace {

using tolvaren::utils::Log;

int16_t ProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<int16_t>(CPU_COUNT(&set));
}

std::string TempDir() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

asio::awaitable<void> signalTask(asio::signal_set& signals) {
    co_await signals.async_wait(asio::use_awaitable);
    Log("got SIGTERM");
    std::_Exit(0);
}

// Runs the agent; when it ends (only by a start-up failure) cleans up and stops the process.
asio::awaitable<void> entryTask(asio::io_context& io, std::string configPath,
                                std::string domainFileName, bool debugMode,
                                int16_t processorCount) {
    try {
        co_await tolvaren::agent::StartAgent(configPath, tolvaren::agent::InstNamePython,
                                             tolvaren::agent::AgentVersion, domainFileName,
                                             debugMode, processorCount);
    } catch (const std::exception& failure) {
        Log(failure.what());
    }
    ::unlink(tolvaren::utils::JoinPath(TempDir(), domainFileName).c_str());
    Log("agent stop");
    io.stop();
}

}  // namespace

int main(int argc, char** argv) {
    // All tasks share this one thread, which keeps the daemon to one processor at a time.
    const int16_t processorCount = ProcessorCount();

    if (argc < 3) {
        std::fputs("-1\nusage: tolvaren-master CONFIG_PATH SOCKET_PATH [debug]\n", stderr);
        return 2;
    }
    tolvaren::utils::Logf("start agent > pid: {}, ppid: {}", ::getpid(), ::getppid());

    // Each slave holds a descriptor; the soft limit is often far below what the host allows.
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    // A slave that closes its socket must not kill the daemon on its next write.
    ::signal(SIGPIPE, SIG_IGN);

    asio::io_context io(1);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::co_spawn(io, signalTask(signals), asio::detached);

    const bool debugMode = argc >= 4 && std::string(argv[3]) == "debug";
    asio::co_spawn(io, entryTask(io, argv[1], argv[2], debugMode, processorCount),
                   asio::detached);
    io.run();
    return 0;
}
