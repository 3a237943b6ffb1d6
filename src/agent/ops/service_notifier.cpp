#include "agent/ops/service_notifier.h"

#include <cstdlib>

#include <systemd/sd-daemon.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include "utils/shared_library.h"

namespace tolvaren::ops {

// libsystemd's functions, loaded only when systemd asks for notifications.
struct SdDaemon {
    decltype(&sd_notify) notify = nullptr;
    decltype(&sd_watchdog_enabled) watchdog_enabled = nullptr;
};

namespace {

const SdDaemon* LoadSdDaemon() {
    static utils::SharedLibrary library("libsystemd.so.0");
    static const SdDaemon api{library.Get<decltype(&sd_notify)>("sd_notify"),
                              library.Get<decltype(&sd_watchdog_enabled)>("sd_watchdog_enabled")};
    return api.notify && api.watchdog_enabled ? &api : nullptr;
}

}  // namespace

ServiceNotifier::ServiceNotifier(asio::io_context& ioContext,
                                 std::function<std::string()> statusText,
                                 std::chrono::milliseconds interval)
    : io(ioContext), status(std::move(statusText)), statusInterval(interval) {}

ServiceNotifier::~ServiceNotifier() {
    *alive = false;
}

void ServiceNotifier::Ready() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket) return;
    sd = LoadSdDaemon();
    if (!sd) return;
    sd->notify(0, ("READY=1\nSTATUS=" + status()).c_str());
    asio::co_spawn(io, statusTask(alive), asio::detached);
    uint64_t usec = 0;
    // Only when the watchdog is meant for this process (WATCHDOG_PID, if set, is ours).
    if (sd->watchdog_enabled(0, &usec) > 0 && usec > 0) {
        // Half the period, as systemd advises, so that one late turn of the loop is not fatal.
        asio::co_spawn(io, watchdogTask(std::chrono::microseconds(usec / 2), alive),
                       asio::detached);
    }
}

asio::awaitable<void> ServiceNotifier::statusTask(std::shared_ptr<bool> running) {
    asio::steady_timer timer(io);
    for (;;) {
        timer.expires_after(statusInterval);
        co_await timer.async_wait(asio::use_awaitable);
        if (!*running) co_return;
        sd->notify(0, ("STATUS=" + status()).c_str());
    }
}

asio::awaitable<void> ServiceNotifier::watchdogTask(std::chrono::microseconds interval,
                                                    std::shared_ptr<bool> running) {
    asio::steady_timer timer(io);
    for (;;) {
        sd->notify(0, "WATCHDOG=1");
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
        if (!*running) co_return;
    }
}

}  // namespace tolvaren::ops
