#pragma once

// The daemon's event loop. At the rates hosts run, transactions arrive one at a time, and a loop
// that wakes for each of them pays a wake-up, a read and a write to the data server for each:
// several times what the transaction's own handling costs. Once agents' input flows, this loop
// sleeps out a gather between turns, as long as about ten transactions take to arrive, and takes
// what arrived meanwhile in one turn, with one write for all of it. A turn that takes longer than
// the gather (a flood) sleeps not at all; one that finds no input after a pause ends the
// gathering, and the loop waits for the next event as asio's does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>

namespace tolvaren::utils {

// How long input may wait for the next turn once it flows: the latency the loop adds at most. The
// gather follows the arrival rate (kTurnCommands a turn), and at the slowest rates it is this
// bound: at 1,000 transactions a second a turn then carries about ten. It keeps a transaction's
// way from its agent to the data server within 20 ms with half of that left for the turn itself
// and a busy host's scheduling; a data server that sums by the second does not see it.
inline constexpr std::chrono::milliseconds kMaxGatherDelay{10};
// What a turn should carry: ten transactions, a start and an end each. Fewer a turn and the
// wake-up is paid by too few; more would share it further, at the price of a longer wait.
inline constexpr double kTurnCommands = 20;
// A gather ends at once when the bytes waiting on one agent's socket reach this share of what it
// can hold, so that no agent's write ever waits for the daemon's pause; the loop looks at the
// sockets often enough, by the rate they filled at, to catch the share before it is passed.
inline constexpr double kGatherFillShare = 0.5;
// A look at the sockets sooner than this is not worth its wake-up: the agent floods, and the loop
// goes straight on.
inline constexpr std::chrono::microseconds kMinGatherLook{200};

// What the loop and the tasks it runs tell each other about turns. One per io_context:
// `asio::use_service<Turns>(context)`.
class Turns : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit Turns(asio::execution_context& context) : service(context) {}

    // The agents' readers count what they take, so that the loop can tell a turn with input from
    // one that only ran timers.
    void Took() { ++taken; }
    // The same for a command read from `socket`, whose fill the loop then watches while it gathers.
    void Took(int socket);
    // Before the socket is closed, so that a number used again starts afresh.
    void Forget(int socket) { watched.erase(socket); }
    uint64_t Taken() const { return taken; }

    // Runs `work` when the turn ends, so that what the turn's other tasks produce goes with it
    // (the data-server writer starts there, for one write a turn); in a turn that goes on (a
    // flood) after kMaxGatherDelay at most. Without the gathering loop, at once.
    void AtTurnEnd(std::function<void()> work);

    // For the loop: whether work waits for the turn's end, and since when.
    bool Deferred() const { return !deferred.empty(); }
    std::chrono::steady_clock::time_point DeferredSince() const { return deferredSince; }
    // Runs what waited for the turn's end; false when nothing did.
    bool RunDeferred();
    void SetGathering(bool on) { gathering = on; }
    // The sockets read since; the next turn's starts afresh.
    void BeginTurn() { ++turn, fed.clear(); }
    // The largest share of its capacity waiting on one of the sockets read in the last turn.
    double FullestShare() const;

  private:
    void shutdown() override { deferred.clear(); }

    struct Watched {
        int capacity = 0;   // SO_RCVBUF, read once
        uint64_t turn = 0;  // the last turn that read it
    };
    struct Fed {
        int socket;
        int capacity;
    };

    uint64_t taken = 0;
    uint64_t turn = 0;
    std::unordered_map<int, Watched> watched;
    std::vector<Fed> fed;  // read in this turn
    bool gathering = false;
    std::vector<std::function<void()>> deferred;
    std::vector<std::function<void()>> running;
    std::chrono::steady_clock::time_point deferredSince;
};

using SleepUntil = std::function<void(std::chrono::steady_clock::time_point)>;

// Runs `io` until it is stopped or out of work, as `io.run()` does, gathering input as above.
// `sleepUntil` is the pause between turns (tests count them).
// `maxGather` bounds the gather (tests make it long, to see every pause).
void RunGathering(asio::io_context& io,
                  std::chrono::steady_clock::duration maxGather = kMaxGatherDelay,
                  const SleepUntil& sleepUntil = {});

}  // namespace tolvaren::utils
