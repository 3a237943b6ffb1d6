#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "agent/intake/commons.h"
#include "agent/intake/listener.h"
#include "agent/loops/active_service_loop.h"
#include "agent/loops/metrics_loop.h"
#include "agent/ops/metrics_endpoint.h"
#include "agent/ops/service_notifier.h"
#include "agent/ops/view.h"
#include "agent/periods.h"
#include "agent/version.h"
#include "link/link.h"
#include "utils/config.h"
#include "utils/stats.h"
#include "utils/task_group.h"

namespace tolvaren::agent {

// The bounds this build of the entry point runs with: the fixed ones in the shipped daemon; the
// test build defines its own, which tests lower so as to reach them with a few connections.
// nullopt (reported) when that build is given nonsense.
std::optional<intake::SlaveLimits> SlaveLimitsOfThisBuild();

// Set while the daemon runs: what the daemon's stop asks of it before it exits.
struct StopHook {
    // Whether the agents' commands sent so far have all been taken; the stop waits for it a
    // little, so that what an agent handed over before the stop is kept with the rest.
    std::function<bool()> taken;
    // Keeps what waits for the data server.
    std::function<void()> keep;
};

// What the daemon is started with, besides its configuration.
struct DaemonSettings {
    std::string configPath;
    std::string socketPath;
    std::string instName;
    std::string agentVersion;
    // Logical processors this process may run on, counted from its affinity mask at start.
    int16_t processorCount = 0;
    bool debugMode = false;
    Periods periods;
    intake::SlaveLimits slaveLimits;
};

// The composition root: builds every component in order, starts them once all could open, and
// ends them in reverse, after a failed start as after a stop.
class Daemon {
  public:
    // `hangupSignals` (SIGHUP, subscribed before the start) re-read the configuration; `onStop`,
    // when given, is set while the daemon runs.
    Daemon(asio::io_context& ioContext, DaemonSettings given, utils::Config initial,
           asio::signal_set& hangupSignals, StopHook* onStop = nullptr);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Opens the metrics endpoint and the agent socket, starts every task, and runs until Stop.
    // A failed start ends what was started and throws its failure.
    asio::awaitable<void> Run();
    // Makes Run end every component in reverse and return.
    void Stop();

  private:
    // The steps of Run, in order; the end undoes those taken, last first.
    enum class Step { None, Endpoint, Listener, Link, Reload, Loops, Notifier };
    void start();
    asio::awaitable<void> end();
    asio::awaitable<void> reloadOnHangup();
    // Re-reads the configuration file. When the data server or the identity changed, the link
    // moves to the new one: the session is dropped like a broken one, and the supervisor connects
    // with the new configuration at once.
    void reloadConfig();
    void setStopHook();

    asio::io_context& io;
    DaemonSettings settings;
    // The configuration running now: read at start, with what reloads applied.
    utils::Config config;
    asio::signal_set& hangups;
    StopHook* stopHook;

    // Declared before everything that counts in it.
    utils::Stats stats;
    link::Link dataServer;
    intake::SlaveCommons slaves;
    intake::Listener listener;
    loops::MetricsLoop metricsLoop;
    loops::ActiveServiceLoop activeServiceLoop;
    const ops::DaemonView view;
    std::optional<ops::MetricsEndpoint> endpoint;
    ops::ServiceNotifier notifier;
    utils::TaskGroup reload;

    Step reached = Step::None;
    bool stopping = false;
    asio::steady_timer stopped;  // cancelled by Stop
};

// Reads the configuration, builds the daemon and runs it. Ends only by throwing a start-up
// failure, which the caller logs. SIGHUP arrives on `hangups` (subscribed before the start, so
// that none ends the process). `periods` are the fixed ones except in the test build of the entry
// point.
asio::awaitable<void> StartAgent(std::string configPath, std::string instName,
                                 std::string agentVersion, std::string socketPath, bool debugMode,
                                 int16_t processorCount, asio::signal_set& hangups,
                                 Periods periods = {}, intake::SlaveLimits slaveLimits = {},
                                 StopHook* onStop = nullptr);

}  // namespace tolvaren::agent
