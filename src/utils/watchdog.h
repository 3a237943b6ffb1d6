#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace tolvaren::utils {

// A deadline beside a task: armed before a step that may never finish, it runs `expire` once if
// the step has not disarmed it in time. `expire` only cuts the step short (closes its socket,
// cancels its resolver); the task itself sees the step fail and decides what that means. Whatever
// `expire` refers to needs to live only while the watchdog is armed.
class Watchdog {
  public:
    explicit Watchdog(const asio::any_io_executor& executor)
        : timer(executor), state(std::make_shared<State>()) {}
    ~Watchdog() {
        // Cancelling fails only when the event loop itself is broken; a destructor cannot help it.
        try {
            Disarm();
        } catch (...) {
        }
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void Arm(std::chrono::steady_clock::duration timeout, std::function<void()> expire) {
        const uint64_t generation = ++state->generation;
        state->expire = std::move(expire);
        state->fired = false;
        timer.expires_after(timeout);
        // The handler holds the state, not the watchdog: it may run after the watchdog is gone,
        // and a handler of an earlier arming must not fire a later one.
        timer.async_wait([state = state, generation](std::error_code ec) {
            if (ec || state->generation != generation) return;
            ++state->generation;
            state->fired = true;
            auto handler = std::move(state->expire);
            if (handler) handler();
        });
    }

    void Disarm() {
        ++state->generation;
        state->expire = nullptr;
        timer.cancel();
    }

    // Whether the last arming ran out.
    bool Fired() const { return state->fired; }

  private:
    struct State {
        uint64_t generation = 0;
        bool fired = false;
        std::function<void()> expire;
    };

    asio::steady_timer timer;
    std::shared_ptr<State> state;
};

}  // namespace tolvaren::utils
