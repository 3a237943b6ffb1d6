#include "agent/service_notifier.h"

#include <cstdlib>

#include <systemd/sd-daemon.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace tolvaren::agent {

ServiceNotifier::ServiceNotifier(asio::io_context& io, std::function<std::string()> status)
    : io(io), status(std::move(status)) {}

ServiceNotifier::~ServiceNotifier() {
    *alive = false;
}

void ServiceNotifier::Ready() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket) return;
    ::sd_notifyf(0, "READY=1\nSTATUS=%s", status().c_str());
    asio::co_spawn(io, statusTask(alive), asio::detached);
    uint64_t usec = 0;
    // Only when the watchdog is meant for this process (WATCHDOG_PID, if set, is ours).
    if (::sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        // Half the period, as systemd advises, so that one late turn of the loop is not fatal.
        asio::co_spawn(io, watchdogTask(std::chrono::microseconds(usec / 2), alive),
                       asio::detached);
    }
}

asio::awaitable<void> ServiceNotifier::statusTask(std::shared_ptr<bool> alive) {
    asio::steady_timer timer(io);
    for (;;) {
        timer.expires_after(kStatusInterval);
        co_await timer.async_wait(asio::use_awaitable);
        if (!*alive) co_return;
        ::sd_notifyf(0, "STATUS=%s", status().c_str());
    }
}

asio::awaitable<void> ServiceNotifier::watchdogTask(std::chrono::microseconds interval,
                                                    std::shared_ptr<bool> alive) {
    asio::steady_timer timer(io);
    for (;;) {
        ::sd_notify(0, "WATCHDOG=1");
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
        if (!*alive) co_return;
    }
}

}  // namespace tolvaren::agent
