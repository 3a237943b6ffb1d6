#include "utils/event_loop.h"

#include <thread>

#include <asio/io_context.hpp>

namespace tolvaren::utils {

asio::execution_context::id Turns::id;

void Turns::AtTurnEnd(std::function<void()> work) {
    if (!gathering) {
        work();
        return;
    }
    if (deferred.empty()) deferredSince = std::chrono::steady_clock::now();
    deferred.push_back(std::move(work));
}

bool Turns::RunDeferred() {
    if (deferred.empty()) return false;
    running.swap(deferred);
    for (const std::function<void()>& work : running) work();
    running.clear();
    return true;
}

void RunGathering(asio::io_context& io, std::chrono::steady_clock::duration gather,
                  const SleepUntil& sleepUntil) {
    using Clock = std::chrono::steady_clock;
    Turns& turns = asio::use_service<Turns>(io);
    turns.SetGathering(true);
    bool gathering = false;
    while (!io.stopped()) {
        const uint64_t before = turns.Taken();
        // Not gathering: wait for whatever comes first, as asio's own loop does.
        if (!gathering && io.run_one() == 0) break;
        const Clock::time_point turnStart = Clock::now();
        // Everything ready, and whatever becomes ready while it runs, then what waited for the
        // turn's end and what that starts; under a flood this never comes back, which is what a
        // flood needs.
        do {
            while (io.poll_one() > 0) {
                if (turns.Deferred() && Clock::now() - turns.DeferredSince() >= gather)
                    turns.RunDeferred();
            }
        } while (turns.RunDeferred());
        gathering = turns.Taken() != before;
        if (!gathering || io.stopped()) continue;
        const Clock::time_point until = turnStart + gather;
        if (Clock::now() >= until) continue;
        if (sleepUntil) {
            sleepUntil(until);
        } else {
            std::this_thread::sleep_until(until);
        }
    }
    turns.SetGathering(false);
}

}  // namespace tolvaren::utils
