#include "utils/event_loop.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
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

void Turns::Took(int socket) {
    ++taken;
    Watched& w = watched[socket];
    if (w.turn == turn) return;
    if (w.capacity == 0) {
        int capacity = 0;
        socklen_t length = sizeof capacity;
        if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &capacity, &length) != 0 || capacity <= 0)
            capacity = -1;  // not a socket: never watched
        w.capacity = capacity;
    }
    w.turn = turn;
    if (w.capacity > 0) fed.push_back({socket, w.capacity});
}

double Turns::FullestShare() const {
    double fullest = 0;
    for (const Fed& f : fed) {
        int waiting = 0;
        if (::ioctl(f.socket, FIONREAD, &waiting) != 0) continue;
        fullest = std::max(fullest, static_cast<double>(waiting) / f.capacity);
    }
    return fullest;
}

bool Turns::RunDeferred() {
    if (deferred.empty()) return false;
    running.swap(deferred);
    for (const std::function<void()>& work : running) work();
    running.clear();
    return true;
}

void RunGathering(asio::io_context& io, std::chrono::steady_clock::duration maxGather,
                  const SleepUntil& sleepUntil) {
    using Clock = std::chrono::steady_clock;
    using Seconds = std::chrono::duration<double>;
    Turns& turns = asio::use_service<Turns>(io);
    turns.SetGathering(true);
    const auto sleep = [&](Clock::time_point until) {
        if (sleepUntil) {
            sleepUntil(until);
        } else {
            std::this_thread::sleep_until(until);
        }
    };
    bool gathering = false;
    bool paused = false;  // the loop slept before this turn
    Clock::time_point lastTurnStart;
    Clock::duration delay = maxGather;
    double commandRate = 0;  // commands a second, smoothed over the turns with input
    double fillRate = 0;     // the fastest socket's share of its capacity filled a second
    while (!io.stopped()) {
        const uint64_t before = turns.Taken();
        turns.BeginTurn();
        // Not gathering: wait for whatever comes first, as asio's own loop does.
        if (!gathering && io.run_one() == 0) break;
        const Clock::time_point turnStart = Clock::now();
        // Everything ready, and whatever becomes ready while it runs, then what waited for the
        // turn's end and what that starts; under a flood this never comes back, which is what a
        // flood needs.
        do {
            while (io.poll_one() > 0) {
                if (turns.Deferred() && Clock::now() - turns.DeferredSince() >= maxGather)
                    turns.RunDeferred();
            }
        } while (turns.RunDeferred());
        const uint64_t took = turns.Taken() - before;
        if (io.stopped()) break;
        if (took == 0 && (paused || !gathering)) {
            // Nothing came during a pause, or a turn of timers alone: the loop waits again.
            gathering = false;
            paused = false;
            fillRate = 0;
            continue;
        }
        gathering = true;
        // A quiet turn straight after one that overran its gather pauses again; its rate says
        // nothing.
        if (took != 0) {
            // Commands a second since the last turn with input, smoothed; after an idle spell
            // the first is low, and the gather is at its bound.
            const Seconds since = turnStart - lastTurnStart;
            const double rate = since.count() > 0 ? static_cast<double>(took) / since.count() : 0;
            commandRate = (commandRate + rate) / 2;
            lastTurnStart = turnStart;
            delay = maxGather;
            if (commandRate > 0) {
                delay = std::min(delay, std::chrono::duration_cast<Clock::duration>(
                                            Seconds(kTurnCommands / commandRate)));
            }
        }
        const Clock::time_point until = turnStart + delay;
        paused = false;
        // The sockets were emptied during the turn: what waits came since its start at most.
        Clock::time_point at = Clock::now();
        while (at < until) {
            Clock::time_point look = until;
            if (fillRate > 0) {
                // Half the way to the share at the rate last seen, so that a look comes before it.
                const auto toShare = std::chrono::duration_cast<Clock::duration>(
                    Seconds(kGatherFillShare / fillRate / 2));
                if (toShare < kMinGatherLook) {
                    // Measured afresh at the next pause.
                    fillRate = 0;
                    break;
                }
                look = std::min(look, at + toShare);
            }
            sleep(look);
            paused = true;
            at = look;
            const double share = turns.FullestShare();
            fillRate = share / std::max(Seconds(at - turnStart).count(), 1e-6);
            if (share >= kGatherFillShare) break;
        }
        // A quiet turn that found no time left to pause ends the gathering.
        if (took == 0 && !paused) gathering = false;
    }
    turns.SetGathering(false);
}

}  // namespace tolvaren::utils
