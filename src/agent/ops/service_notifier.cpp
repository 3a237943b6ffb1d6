#include "agent/ops/service_notifier.h"

#include <cstdlib>

#include <systemd/sd-daemon.h>

#include <asio/experimental/as_tuple.hpp>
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
    : status(std::move(statusText)),
      statusInterval(interval),
      statusTimer(ioContext),
      watchdogTimer(ioContext),
      tasks(ioContext.get_executor()) {}

ServiceNotifier::~ServiceNotifier() = default;

asio::awaitable<void> ServiceNotifier::End() {
    co_await tasks.Stop();
}

void ServiceNotifier::Ready() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket) return;
    sd = LoadSdDaemon();
    if (!sd) return;
    sd->notify(0, ("READY=1\nSTATUS=" + status()).c_str());
    tasks.Spawn(statusTask(), "status");
    uint64_t usec = 0;
    // Only when the watchdog is meant for this process (WATCHDOG_PID, if set, is ours).
    if (sd->watchdog_enabled(0, &usec) > 0 && usec > 0) {
        // Half the period, as systemd advises, so that one late turn of the loop is not fatal.
        tasks.Spawn(watchdogTask(std::chrono::microseconds(usec / 2)), "watchdog");
    }
}

asio::awaitable<void> ServiceNotifier::statusTask() {
    for (;;) {
        statusTimer.expires_after(statusInterval);
        auto [ec] =
            co_await statusTimer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        sd->notify(0, ("STATUS=" + status()).c_str());
    }
}

asio::awaitable<void> ServiceNotifier::watchdogTask(std::chrono::microseconds interval) {
    for (;;) {
        sd->notify(0, "WATCHDOG=1");
        watchdogTimer.expires_after(interval);
        auto [ec] =
            co_await watchdogTimer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

}  // namespace tolvaren::ops
