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
#include <vector>

#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>

namespace tolvaren::utils {

// How long input may wait for the next turn once it flows. It is the latency the loop adds at
// most, and it must gather several transactions at the rates hosts run (at 10,000 a second, 10)
// while keeping a transaction's way to the data server within 2 ms.
inline constexpr std::chrono::microseconds kGatherDelay{1000};

// What the loop and the tasks it runs tell each other about turns. One per io_context:
// `asio::use_service<Turns>(context)`.
class Turns : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit Turns(asio::execution_context& context) : service(context) {}

    // The agents' readers count what they take, so that the loop can tell a turn with input from
    // one that only ran timers.
    void Took() { ++taken; }
    uint64_t Taken() const { return taken; }

    // Runs `work` when the turn ends, so that what the turn's other tasks produce goes with it
    // (the data-server writer starts there, for one write a turn); in a turn that goes on (a
    // flood) after kGatherDelay at most. Without the gathering loop, at once.
    void AtTurnEnd(std::function<void()> work);

    // For the loop: whether work waits for the turn's end, and since when.
    bool Deferred() const { return !deferred.empty(); }
    std::chrono::steady_clock::time_point DeferredSince() const { return deferredSince; }
    // Runs what waited for the turn's end; false when nothing did.
    bool RunDeferred();
    void SetGathering(bool on) { gathering = on; }

  private:
    void shutdown() override { deferred.clear(); }

    uint64_t taken = 0;
    bool gathering = false;
    std::vector<std::function<void()>> deferred;
    std::vector<std::function<void()>> running;
    std::chrono::steady_clock::time_point deferredSince;
};

using SleepUntil = std::function<void(std::chrono::steady_clock::time_point)>;

// Runs `io` until it is stopped or out of work, as `io.run()` does, gathering input as above.
// `sleepUntil` is the pause between turns (tests count them).
void RunGathering(asio::io_context& io, std::chrono::steady_clock::duration gather = kGatherDelay,
                  const SleepUntil& sleepUntil = {});

}  // namespace tolvaren::utils
