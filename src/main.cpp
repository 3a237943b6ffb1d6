// Process entry: arguments, signals, start-up and the clean-up after a failed start.

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/daemon.h"
#include "check_config.h"
#include "utils/event_loop.h"
#include "utils/failure.h"
#include "utils/log.h"
#include "utils/spawn.h"

namespace {

using tolvaren::utils::Log;

int16_t ProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<int16_t>(CPU_COUNT(&set));
}

// How long the stop waits for the agents' commands already sent to be taken. They arrive in
// milliseconds; an agent that goes on sending must not hold the stop up for longer than this.
constexpr auto kStopTakeTimeout = std::chrono::seconds(1);
constexpr auto kStopTakeStep = std::chrono::milliseconds(1);

asio::awaitable<void> signalTask(asio::signal_set& signals,
                                 const tolvaren::agent::StopHook& onStop) {
    co_await signals.async_wait(asio::use_awaitable);
    Log("got SIGTERM");
    // What waits for the data server is kept on disk when there is a spool, with what the agents
    // had handed over; then out at once.
    if (onStop.taken) {
        const auto deadline = std::chrono::steady_clock::now() + kStopTakeTimeout;
        asio::steady_timer step(co_await asio::this_coro::executor);
        // Asked only after a look at the sockets: a slave may wait for one the kernel has bytes
        // for and not have been told yet.
        do {
            step.expires_after(kStopTakeStep);
            co_await step.async_wait(asio::use_awaitable);
        } while (!onStop.taken() && std::chrono::steady_clock::now() < deadline);
    }
    if (onStop.keep) onStop.keep();
    std::_Exit(0);
}

// A failed start must look like one to a service manager, so that it can restart the daemon.
constexpr int kFailedStartStatus = 1;

// Runs the agent; when it ends (only by a start-up failure) cleans up and stops the process.
asio::awaitable<void> entryTask(asio::io_context& io, std::string configPath,
                                std::string socketPath, bool debugMode, int16_t processorCount,
                                asio::signal_set& hangups, tolvaren::agent::Periods periods,
                                tolvaren::intake::SlaveLimits slaveLimits,
                                tolvaren::agent::StopHook* onStop, int* exitStatus) {
    try {
        co_await tolvaren::agent::StartAgent(configPath, tolvaren::agent::InstNamePython,
                                             tolvaren::agent::AgentVersion, socketPath, debugMode,
                                             processorCount, hangups, periods, slaveLimits, onStop);
    } catch (const tolvaren::utils::Failure& failure) {
        // A failed start is told twice, as the step that failed and as the end of the start:
        // operators watch for either line.
        Log(failure.what());
        Log(failure.what());
    } catch (const std::exception& failure) {
        Log(failure.what());
    }
    Log("agent stop");
    *exitStatus = kFailedStartStatus;
    io.stop();
}

constexpr char kUsageLine[] = "usage: tolvaren-master CONFIG_PATH SOCKET_PATH [debug]\n";
constexpr char kCheckUsageLine[] = "       tolvaren-master --check-config CONFIG_PATH\n";

constexpr char kUsage[] = R"(
Forwards what the language agents of Python applications report over the Unix-domain socket
SOCKET_PATH to the data server named in the INI file CONFIG_PATH. Runs until SIGINT or SIGTERM;
SIGHUP re-reads CONFIG_PATH and moves to a new data server when its address, port, domain_id or
inst_id changed.

  CONFIG_PATH  configuration, section [TOLVAREN]: server_address, server_port, domain_id, inst_id
               (inst_id is rewritten when the data server assigns an instance id)
  SOCKET_PATH  the socket the agents connect to; created with mode 0777 (socket_mode and
               socket_group in CONFIG_PATH restrict it); a stale socket is replaced, any other
               file there fails the start
  debug        exactly this word keeps the host metrics going while no agent is connected

  --check-config CONFIG_PATH
               reads CONFIG_PATH as the start does and checks what the start would need on this
               host (spool_dir usable, socket_group a group here, metrics_listen's directory),
               without listening or connecting; prints each finding on a line of its own, naming
               the key and the value, or "config ok: CONFIG_PATH"; exit status 0 when there is no
               finding, 1 otherwise (an unreadable or missing file included); the spool's owner
               and rights are checked only when a user other than root runs it

environment:
  TMPDIR       temporary directory (default /tmp); a failed start removes SOCKET_PATH's file name
               there only when it is the socket this process created
  HOST_PROC    root of the proc file system to read host figures from (default /proc)

exit status: 0 after SIGINT or SIGTERM, 1 when the start fails (configuration, socket), 2 for a
wrong command line.

Everything is logged to standard error. See tolvaren-master(8).
)";

// The report of a command line without both paths: the reason "-1" first, then the usage line.
std::string WrongCommandLineReport() {
    return std::string("-1\n") + kUsageLine;
}

// Each slave holds a descriptor; the soft limit is often far below what the host allows.
void RaiseFileLimit() {
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

int Run(int argc, char** argv) {
    // All tasks share this one thread, which keeps the daemon to one processor at a time.
    const int16_t processorCount = ProcessorCount();

    // Asked for alone, help and version are answers, not errors.
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fputs(kUsageLine, stdout);
        std::fputs(kCheckUsageLine, stdout);
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::fputs(fmt::format("tolvaren-master {}\n", tolvaren::agent::AgentVersion).c_str(),
                   stdout);
        return 0;
    }
    if (argc >= 2 && std::string_view(argv[1]) == "--check-config") {
        if (argc == 3) return tolvaren::CheckConfigCommand(argv[2], stdout);
        std::fputs(WrongCommandLineReport().c_str(), stderr);
        return 2;
    }
    if (argc < 3) {
        std::fputs(WrongCommandLineReport().c_str(), stderr);
        return 2;
    }
    const std::optional<tolvaren::agent::Periods> periods = tolvaren::agent::PeriodsOfThisBuild();
    if (!periods) return 2;
    const std::optional<tolvaren::intake::SlaveLimits> slaveLimits =
        tolvaren::agent::SlaveLimitsOfThisBuild();
    if (!slaveLimits) return 2;
    tolvaren::utils::Logf("start agent > pid: {}, ppid: {}", ::getpid(), ::getppid());
    RaiseFileLimit();

    // A slave that closes its socket must not kill the daemon on its next write.
    ::signal(SIGPIPE, SIG_IGN);

    asio::io_context io(1);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    tolvaren::agent::StopHook onStop;
    tolvaren::utils::Spawn(io, signalTask(signals, onStop), "signal");
    // Re-reads the configuration; one that arrives during the start waits for the daemon.
    asio::signal_set hangups(io, SIGHUP);

    const bool debugMode = argc >= 4 && std::string(argv[3]) == "debug";
    // A typo such as "--debug" would otherwise leave debug mode off without a word.
    if (argc >= 4 && !debugMode)
        tolvaren::utils::Logf("ignoring unknown argument {:?} (only \"debug\" is known)",
                              std::string_view(argv[3]));
    int exitStatus = 0;
    tolvaren::utils::Spawn(io,
                           entryTask(io, argv[1], argv[2], debugMode, processorCount, hangups,
                                     *periods, *slaveLimits, &onStop, &exitStatus),
                           "entry");
    tolvaren::utils::RunGathering(io);
    return exitStatus;
}

}  // namespace

int main(int argc, char** argv) {
    // Every task catches its own failures; one that escapes all the same ends the daemon with its
    // message and a status a supervisor restarts, rather than with an abort.
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        tolvaren::utils::Logf("fatal: {}", e.what());
        return 1;
    }
}

#ifndef TOLVAREN_TEST_SEAMS
// The shipped daemon runs with the fixed periods and bounds; the test build links definitions of
// its own.
std::optional<tolvaren::agent::Periods> tolvaren::agent::PeriodsOfThisBuild() {
    return Periods{};
}

std::optional<tolvaren::intake::SlaveLimits> tolvaren::agent::SlaveLimitsOfThisBuild() {
    return intake::SlaveLimits{};
}
#endif
