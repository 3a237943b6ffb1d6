#pragma once

#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "protocol/types/active_services.h"
#include "protocol/types/base/base.h"
#include "utils/task_group.h"

namespace tolvaren::intake {
struct SlaveCommons;
}

namespace tolvaren::loops {

// Each cycle: the services the slaves run now and the arrival rate, sent as one snapshot.
class ActiveServiceLoop {
  public:
    ActiveServiceLoop(asio::io_context& ioContext, intake::SlaveCommons& shared,
                      std::chrono::milliseconds cycle);
    ActiveServiceLoop(const ActiveServiceLoop&) = delete;
    ActiveServiceLoop& operator=(const ActiveServiceLoop&) = delete;

    void Start();
    asio::awaitable<void> End();

  private:
    asio::awaitable<void> run();
    void cycle();
    // Appends the request of the running services: all of them, or as many of the longest-running
    // as fit in one request.
    void appendActiveServices(base::Buffer& out, const types::ActiveServicesOfLists& all);

    asio::io_context& io;
    intake::SlaveCommons& commons;
    std::chrono::milliseconds period;
    bool trimmed = false;  // the last record sent held only some of the services
    utils::TaskGroup task;
};

}  // namespace tolvaren::loops
