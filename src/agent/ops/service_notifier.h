#pragma once

// Tells systemd how the daemon is doing, only when systemd asks for it (NOTIFY_SOCKET set, and
// WATCHDOG_USEC for the watchdog): READY=1 once slaves can connect, a STATUS= line every few
// seconds, and WATCHDOG=1 from the event loop, so that a loop that no longer turns gets the
// process restarted.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "utils/task_group.h"

namespace tolvaren::ops {

struct SdDaemon;

// How often the status line is refreshed: `systemctl status` shows figures at most this old.
inline constexpr std::chrono::seconds kStatusInterval{5};

class ServiceNotifier {
  public:
    // `statusText` gives the text of the STATUS= line, sent every `interval`.
    ServiceNotifier(asio::io_context& ioContext, std::function<std::string()> statusText,
                    std::chrono::milliseconds interval = kStatusInterval);
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // Sends READY=1 and starts the status and watchdog tasks. Does nothing without NOTIFY_SOCKET.
    void Ready();
    // Ends the status and watchdog tasks.
    asio::awaitable<void> End();

  private:
    // Each task ends when its timer wait is cancelled, which End does.
    asio::awaitable<void> statusTask();
    asio::awaitable<void> watchdogTask(std::chrono::microseconds interval);

    std::function<std::string()> status;
    std::chrono::milliseconds statusInterval;
    asio::steady_timer statusTimer;
    asio::steady_timer watchdogTimer;
    const SdDaemon* sd = nullptr;  // libsystemd, once loaded
    utils::TaskGroup tasks;
};

}  // namespace tolvaren::ops
