#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/test_periods.h"

namespace tolvaren::testing {

// Periods a test sees many of within a second or two: the loops' cycles, the retries of the
// link, its keep-alive frames and the status line. The metrics loop still waits its whole time
// for a slave.
inline agent::Periods ShortPeriods() {
    agent::Periods periods;
    periods.cycle = 100ms;
    periods.retryDelay = 200ms;
    periods.keepAlive = 100ms;
    periods.statusInterval = 200ms;
    periods.retrySpread = 0ms;
    periods.reconnectSpread = 0ms;
    return periods;
}

// Waits until `condition` holds or the timeout passes, and tells which happened.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A daemon started in a temporary directory with a configuration that names an unreachable data
// server unless the test gives its own.
struct DaemonFixture {
    TempDir dir;
    std::string configPath;
    std::string socketPath;
    std::unique_ptr<DaemonProcess> daemon;
    // Set: the test build of the daemon runs, with these periods; else the shipped one.
    std::optional<agent::Periods> periods;

    explicit DaemonFixture(std::string config =
                               "[TOLVAREN]\nserver_address = 127.0.0.1\n"
                               "server_port = 1\ndomain_id = 1\ninst_id = 1\n")
        : configPath(dir.Write("tolvaren.ini", config)), socketPath(dir.File("agent.sock")) {}

    DaemonProcess& Start(std::vector<std::string> extraArgs = {},
                         DaemonProcess::Options options = {}) {
        options.binary = TOLVAREN_MASTER_BIN;
        if (periods) {
            options.binary = TOLVAREN_MASTER_TEST_BIN;
            // First, so that a test's own value of the variable wins.
            options.env.emplace(options.env.begin(), kTestPeriodsVariable, FormatPeriods(*periods));
        }
        options.args = {configPath, socketPath};
        options.args.insert(options.args.end(), extraArgs.begin(), extraArgs.end());
        daemon = std::make_unique<DaemonProcess>(std::move(options));
        return *daemon;
    }
};

}  // namespace tolvaren::testing
