#include "agent/daemon.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include "support/daemon_process.h"
#include "utils/failure.h"

namespace tolvaren::agent {
namespace {

// Generous: the machine may be busy. A task left running keeps the loop busy far longer.
constexpr auto kDeadline = std::chrono::seconds(30);

struct Scenario {
    asio::io_context io{1};
    asio::signal_set hangups{io, SIGHUP};
    testing::TempDir dir;
    StopHook hook;
    std::optional<std::string> failure;
    bool returned = false;

    // Builds and runs the daemon on `socketPath`; `stopAtOnce` asks it to stop as soon as it runs.
    void Start(const std::string& socketPath, bool stopAtOnce) {
        utils::Config config;
        config.ServerAddress = "127.0.0.1";
        config.ServerPort = 1;  // nothing listens: the link retries until it is ended
        asio::co_spawn(
            io,
            [this, socketPath, config, stopAtOnce]() -> asio::awaitable<void> {
                Daemon daemon(io,
                              DaemonSettings{.configPath = dir.File("tolvaren.ini"),
                                             .socketPath = socketPath,
                                             .instName = InstNamePython,
                                             .agentVersion = AgentVersion,
                                             .periods = {.cycle = std::chrono::milliseconds(10)},
                                             .slaveLimits = {}},
                              config, hangups, &hook);
                if (stopAtOnce) asio::post(io, [&daemon] { daemon.Stop(); });
                try {
                    co_await daemon.Run();
                    returned = true;
                } catch (const utils::Failure& e) {
                    failure = e.what();
                }
            },
            asio::detached);
    }

    // Runs until the loop has nothing left to do; false if it still had work at the deadline.
    bool RunsOut() {
        io.run_for(kDeadline);
        return io.stopped();
    }
};

// A start that fails at the socket ends what it started: no loop, no link task and no reload is
// left to run against the freed daemon, the stop hook is cleared, and the loop runs out of work.
TEST(Daemon, AFailedStartLeavesNothingRunning) {
    Scenario run;
    run.Start(run.dir.File("missing/agent.sock"), false);
    EXPECT_TRUE(run.RunsOut());
    ASSERT_TRUE(run.failure);
    EXPECT_NE(run.failure->find("failed to open unix socket"), std::string::npos) << *run.failure;
    EXPECT_FALSE(run.hook.keep);
    EXPECT_FALSE(run.hook.taken);
}

// A stop ends every component in reverse: the link, the loops, the listener and the reload all
// end, the socket bound is removed, and the loop runs out of work.
TEST(Daemon, AStopEndsEveryTaskAndRemovesTheSocket) {
    Scenario run;
    const std::string socket = run.dir.File("agent.sock");
    run.Start(socket, true);
    EXPECT_TRUE(run.RunsOut());
    EXPECT_TRUE(run.returned);
    EXPECT_FALSE(run.failure);
    struct stat st {};
    EXPECT_NE(::lstat(socket.c_str(), &st), 0);
    EXPECT_FALSE(run.hook.keep);
}

}  // namespace
}  // namespace tolvaren::agent
