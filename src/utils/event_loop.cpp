#include "utils/event_loop.h"

#include <thread>

#include <asio/io_context.hpp>

namespace tolvaren::utils {

asio::execution_context::id InputGauge::id;

void RunGathering(asio::io_context& io, std::chrono::steady_clock::duration gather,
                  const SleepUntil& sleepUntil) {
    using Clock = std::chrono::steady_clock;
    const InputGauge& input = asio::use_service<InputGauge>(io);
    bool gathering = false;
    while (!io.stopped()) {
        const uint64_t before = input.Taken();
        // Not gathering: wait for whatever comes first, as asio's own loop does.
        if (!gathering && io.run_one() == 0) break;
        const Clock::time_point turnStart = Clock::now();
        // Everything ready, and whatever becomes ready while it runs; under a flood this never
        // comes back, which is what a flood needs.
        while (io.poll_one() > 0) {
        }
        gathering = input.Taken() != before;
        if (!gathering || io.stopped()) continue;
        const Clock::time_point until = turnStart + gather;
        if (Clock::now() >= until) continue;
        if (sleepUntil) {
            sleepUntil(until);
        } else {
            std::this_thread::sleep_until(until);
        }
    }
}

}  // namespace tolvaren::utils
