#include "link/fair_share.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/spool_shares_probe.h"

namespace tolvaren::link {
namespace {

constexpr protocol::Owner kA{.user = 1, .connection = 1};
constexpr protocol::Owner kB{.user = 1, .connection = 2};
constexpr protocol::Owner kC{.user = 2, .connection = 3};
constexpr protocol::Owner kNobody{};
// A spool bound whose segments hold kMinSpoolShareSegmentBytes.
constexpr uint64_t kSmallSpool = 1024 * 1024;
constexpr uint64_t kSegment = kMinSpoolShareSegmentBytes;

// An owner's account goes down only once the whole segment its bytes are in has left the spool,
// and is never below what it still holds there.
TEST(SpoolShares, AccountsLeaveWithTheirSegment) {
    struct Step {
        const char* name;
        enum { Add, Remove, Reconcile } what;
        protocol::Owner owner;
        uint64_t value;  // bytes added, commands removed, commands held
        uint64_t a, b, userOne, c, commands;
    };
    const Step steps[] = {
        {"A fills a segment", Step::Add, kA, kSegment, kSegment, 0, kSegment, 0, 1},
        {"B and C share the next", Step::Add, kB, 100, kSegment, 100, kSegment + 100, 0, 2},
        {"", Step::Add, kC, 200, kSegment, 100, kSegment + 100, 200, 3},
        {"nobody's count, charged to none", Step::Add, kNobody, 300, kSegment, 100, kSegment + 100,
         200, 4},
        {"A's command sent: its segment is gone", Step::Remove, {}, 1, 0, 100, 100, 200, 3},
        {"half of the next: still counted", Step::Remove, {}, 1, 0, 100, 100, 200, 2},
        {"the spool lost the rest", Step::Reconcile, {}, 0, 0, 0, 0, 0, 0},
        {"an earlier run's commands are nobody's", Step::Reconcile, {}, 5, 0, 0, 0, 0, 5},
        {"and go first", Step::Add, kC, 10, 0, 0, 0, 10, 6},
        {"", Step::Remove, {}, 5, 0, 0, 0, 10, 1},
        {"", Step::Remove, {}, 1, 0, 0, 0, 0, 0},
    };
    SpoolShares shares(kSmallSpool);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        switch (s.what) {
            case Step::Add:
                shares.Add(s.owner, s.value);
                break;
            case Step::Remove:
                shares.Remove(s.value);
                break;
            case Step::Reconcile:
                shares.Reconcile(s.value);
                break;
        }
        EXPECT_EQ(shares.OwnerBytes(kA), s.a);
        EXPECT_EQ(shares.OwnerBytes(kB), s.b);
        EXPECT_EQ(shares.UserBytes(1), s.userOne);
        EXPECT_EQ(shares.OwnerBytes(kC), s.c);
        EXPECT_EQ(shares.Commands(), s.commands);
    }
    EXPECT_EQ(SpoolSharesProbe::Segments(shares), 0u);
}

// However many commands and owners come, the segments (and so the accounts) stay bounded, and
// all is released once all has left.
TEST(SpoolShares, StaysBounded) {
    SpoolShares shares(kSmallSpool);
    constexpr uint64_t kCommands = 200'000;
    for (uint64_t i = 0; i < kCommands; ++i) {
        shares.Add({.user = uint32_t(i % 7), .connection = i + 1}, 1000);
    }
    EXPECT_LE(SpoolSharesProbe::Segments(shares), kMaxSpoolShareSegments);
    EXPECT_EQ(shares.Commands(), kCommands);
    shares.Remove(kCommands);
    EXPECT_EQ(SpoolSharesProbe::Segments(shares), 0u);
    for (uint32_t user = 0; user < 7; ++user) EXPECT_EQ(shares.UserBytes(user), 0u);
}

}  // namespace
}  // namespace tolvaren::link
