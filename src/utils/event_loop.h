#pragma once

// The daemon's event loop. At the rates hosts run, transactions arrive one at a time, and a loop
// that wakes for each of them pays a wake-up, a read and a write to the data server for each:
// several times what the transaction's own handling costs. Once agents' input flows, this loop
// sleeps out a short gather between turns and takes what arrived meanwhile in one turn, with one
// write for all of it. A turn that takes longer than the gather (a flood) sleeps not at all; one
// that finds no input ends the gathering, and the loop waits for the next event as asio's does.

#include <chrono>
#include <cstdint>
#include <functional>

#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>

namespace tolvaren::utils {

// How long input may wait for the next turn once it flows. It is the latency the loop adds at
// most, and it must gather several transactions at the rates hosts run (at 10,000 a second, 10)
// while keeping a transaction's way to the data server within 2 ms.
inline constexpr std::chrono::microseconds kGatherDelay{1000};

// Counts what the agents' readers take, so that the loop can tell a turn with input from one that
// only ran timers. One per io_context: `asio::use_service<InputGauge>(context)`.
class InputGauge : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit InputGauge(asio::execution_context& context) : service(context) {}

    void Took() { ++taken; }
    uint64_t Taken() const { return taken; }

  private:
    void shutdown() override {}

    uint64_t taken = 0;
};

using SleepUntil = std::function<void(std::chrono::steady_clock::time_point)>;

// Runs `io` until it is stopped or out of work, as `io.run()` does, gathering input as above.
// `sleepUntil` is the pause between turns (tests count them).
void RunGathering(asio::io_context& io, std::chrono::steady_clock::duration gather = kGatherDelay,
                  const SleepUntil& sleepUntil = {});

}  // namespace tolvaren::utils
