#pragma once

#include <chrono>
#include <optional>

#include "agent/ops/service_notifier.h"
#include "link/link.h"
#include "link/loss_report.h"
#include "protocol/protocol.h"

namespace tolvaren::agent {

// The daemon's fixed periods. The daemon that is built and shipped always runs with these values;
// only the test build of the entry point (tolvaren-master-test) can shorten them, so that the
// end-to-end tests wait for events rather than for the seconds these take.
struct Periods {
    // Between two cycles of each periodic task.
    std::chrono::milliseconds cycle = std::chrono::seconds(1);
    // Without a slave for longer than this (outside debug mode) the metrics loop ends.
    std::chrono::milliseconds agentDownAfter = std::chrono::seconds(10);
    // After a failed attempt to set up the link.
    std::chrono::milliseconds retryDelay = std::chrono::seconds(10);
    // The random spreads of the link's waits (0: none).
    std::chrono::milliseconds retrySpread = link::kRetrySpread;
    std::chrono::milliseconds reconnectSpread = link::kReconnectSpread;
    std::chrono::milliseconds keepAlive = protocol::kKeepAlivePeriod;
    std::chrono::milliseconds statusInterval = ops::kStatusInterval;
    // Between two lines telling of commands dropped.
    std::chrono::milliseconds lossReport = link::kLossReportPeriod;
};

// The periods this build of the entry point runs with: the fixed ones in the shipped daemon; the
// test build (tolvaren-master-test) defines its own, which tests shorten so as to wait for events
// rather than for seconds. nullopt (reported) when that build is given nonsense.
std::optional<Periods> PeriodsOfThisBuild();

}  // namespace tolvaren::agent
