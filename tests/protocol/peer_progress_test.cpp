/*
 * Plays scripted TCP samples to PeerProgress and checks which verdict comes first and when. Each
 * case maps a second of the run to what the kernel would report then. The loop hands those samples
 * to a fresh PeerProgress through Record, with an invented clock moving four seconds a step, and
 * stops at the first verdict other than Moving. Nothing sleeps, so three minutes of link time pass
 * at once.
 */
#include "protocol/peer_progress.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tolvaren::protocol {
namespace {

using namespace std::chrono_literals;
using Verdict = PeerProgress::Verdict;

constexpr std::chrono::seconds kDeadline{30};
// Verdicts can come only at multiples of this period, so the ranges below are tight: 30 to 34 s
// admits only the sample at 32 s, and 25 to 29 s only the one at 28 s.
constexpr std::chrono::seconds kSamplePeriod{4};

// What the kernel tells at each sample, second `t` of the run.
struct Case {
    std::string name;
    std::function<TcpSample(int64_t t)> at;
    Verdict expected;                // the first verdict that is not Moving, or Moving throughout
    std::chrono::seconds notBefore;  // and the earliest and latest it may come
    std::chrono::seconds notAfter;
};

TcpSample Sample(uint64_t acked, std::chrono::milliseconds sinceAck, size_t waiting) {
    return {acked, sinceAck, waiting};
}

TEST(PeerProgress, TellsASlowReaderFromAStoppedOneAndAVanishedOne) {
    const Case cases[] = {
        {"a reader whose window opens every 20 s, bytes always waiting",
         [](int64_t t) { return Sample(1000 + uint64_t(t / 20) * 500, 1s, 1 << 20); },
         Verdict::Moving, 0s, 0s},
        {"a reader taking a little at each probe answer, every 25 s",
         [](int64_t t) { return Sample(uint64_t(t / 25), std::chrono::seconds(t % 25), 1 << 20); },
         Verdict::Moving, 0s, 0s},
        {"an idle link: nothing waits, nothing to acknowledge",
         [](int64_t t) { return Sample(5000, std::chrono::seconds(t), 0); }, Verdict::Moving, 0s,
         0s},
        {"a server that stopped reading: window closed, every probe answered",
         [](int64_t t) { return Sample(8000, std::chrono::seconds(t % 3), 1 << 20); },
         Verdict::Stalled, 30s, 34s},
        {"a server that stopped reading, its probes backed off and answered",
         [](int64_t t) {
             // Finds the latest probe sent by second t. At t = 28 that is the one at 15, so the
             // acknowledgement is 13 s old; at t = 32 it is the one at 31, only 1 s old. The
             // acknowledged count stays at 8000 throughout.
             int64_t answered = 0;
             for (int64_t p : {1, 3, 7, 15, 31, 63, 127})
                 if (p <= t) answered = p;
             return Sample(8000, std::chrono::seconds(t - answered), 1 << 20);
         },
         Verdict::Stalled, 30s, 34s},
        {"a server that stopped reading with only keep-alive frames waiting",
         [](int64_t t) { return Sample(8000, 1s, size_t(5 * (t / 4 + 1))); }, Verdict::Stalled, 30s,
         34s},
        {"a server gone without closing: nothing acknowledged since the start",
         [](int64_t t) { return Sample(8000, std::chrono::seconds(t), 17); }, Verdict::Silent, 25s,
         29s},
        {"a server gone while its window was closed: the probes go unanswered from then on",
         [](int64_t t) { return Sample(8000, std::chrono::seconds(t), 1 << 20); }, Verdict::Silent,
         25s, 29s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerProgress progress;
        // Starts an hour past the epoch, so no sample carries the value of a default-constructed
        // time point.
        const auto start = PeerProgress::Clock::time_point{} + 1h;
        Verdict first = Verdict::Moving;
        std::chrono::seconds when{0};
        // Runs to six times the deadline, which gives a wrong verdict on the Moving cases time to
        // show.
        for (std::chrono::seconds t{0}; t <= 180s; t += kSamplePeriod) {
            const Verdict verdict = progress.Record(c.at(t.count()), start + t, kDeadline);
            if (verdict != Verdict::Moving) {
                first = verdict;
                when = t;
                break;
            }
        }
        EXPECT_EQ(first, c.expected);
        // A Moving case has no moment to check; its two zero bounds are never read.
        if (c.expected != Verdict::Moving) {
            EXPECT_GE(when, c.notBefore);
            EXPECT_LE(when, c.notAfter);
        }
    }
}

// Bytes waiting after a long idle spell: the last acknowledgement is old but nothing waited for it.
TEST(PeerProgress, AnOldAcknowledgementBeforeDataWaitedTellsNothing) {
    PeerProgress progress;
    const auto start = PeerProgress::Clock::time_point{} + 1h;
    EXPECT_EQ(progress.Record(Sample(100, 60s, 0), start, kDeadline), Verdict::Moving);
    // The first waiting bytes come with an acknowledgement already 64 s old, over twice the
    // deadline. That age must not count, since nothing was waiting during it. The next sample
    // acknowledges these 40 bytes, from 100 to 140.
    EXPECT_EQ(progress.Record(Sample(100, 64s, 40), start + 4s, kDeadline), Verdict::Moving);
    EXPECT_EQ(progress.Record(Sample(140, 0s, 0), start + 8s, kDeadline), Verdict::Moving);
}

}  // namespace
}  // namespace tolvaren::protocol
