#pragma once

#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "utils/task_group.h"

namespace tolvaren::intake {
struct SlaveCommons;
}

namespace tolvaren::utils {
class ProcFs;
}

namespace tolvaren::loops {

struct MetricsLoopSettings {
    // Between two cycles.
    std::chrono::milliseconds cycle = std::chrono::seconds(1);
    // Without a slave for longer than this (outside debug mode) the loop ends.
    std::chrono::milliseconds agentDownAfter = std::chrono::seconds(10);
    bool debugMode = false;
};

// Each cycle: the host's CPU, load and memory, and the slaves' processes' CPU, memory and database
// connections, sent as one snapshot. A cycle's failure abandons that cycle only.
class MetricsLoop {
  public:
    MetricsLoop(asio::io_context& ioContext, intake::SlaveCommons& shared,
                MetricsLoopSettings given);
    MetricsLoop(const MetricsLoop&) = delete;
    MetricsLoop& operator=(const MetricsLoop&) = delete;

    void Start();
    asio::awaitable<void> End();

  private:
    asio::awaitable<void> run();
    // False when the loop ends for good.
    bool cycle(utils::ProcFs& proc);

    asio::io_context& io;
    intake::SlaveCommons& commons;
    MetricsLoopSettings settings;
    utils::TaskGroup task;
};

}  // namespace tolvaren::loops
