#include "link/fair_share.h"

#include <gtest/gtest.h>

#include <optional>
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
    ProbedSpoolShares shares(kSmallSpool);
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
        EXPECT_EQ(shares.Held().OwnerBytes(kA), s.a);
        EXPECT_EQ(shares.Held().OwnerBytes(kB), s.b);
        EXPECT_EQ(shares.Held().UserBytes(1), s.userOne);
        EXPECT_EQ(shares.Held().OwnerBytes(kC), s.c);
        EXPECT_EQ(shares.Commands(), s.commands);
    }
    EXPECT_EQ(shares.Segments(), 0u);
}

// However many commands and owners come, the segments (and so the accounts) stay bounded, and
// all is released once all has left.
TEST(SpoolShares, StaysBounded) {
    ProbedSpoolShares shares(kSmallSpool);
    constexpr uint64_t kCommands = 200'000;
    for (uint64_t i = 0; i < kCommands; ++i) {
        shares.Add({.user = uint32_t(i % 7), .connection = i + 1}, 1000);
    }
    EXPECT_LE(shares.Segments(), kMaxSpoolShareSegments);
    EXPECT_EQ(shares.Commands(), kCommands);
    shares.Remove(kCommands);
    EXPECT_EQ(shares.Segments(), 0u);
    for (uint32_t user = 0; user < 7; ++user) EXPECT_EQ(shares.Held().UserBytes(user), 0u);
}

// Who gives way to a pusher bringing 100 bytes: another user only when it holds more than the
// pusher's user would, else another connection of the pusher's user on the same terms; the spool's
// holdings count with memory's in the second form.
TEST(WhoGivesWay, TheOneHoldingMoreThanThePusherWouldGivesWay) {
    struct Held {
        protocol::Owner owner;
        uint64_t memory;
        uint64_t spooled;
    };
    struct Case {
        const char* name;
        std::vector<Held> held;
        protocol::Owner pusher;
        std::optional<protocol::Owner> inMemory;
        std::optional<protocol::Owner> together;
    };
    const Case cases[] = {
        {"nothing held", {}, kA, std::nullopt, std::nullopt},
        {"another user holds more", {{kA, 100, 0}, {kC, 1000, 0}}, kA, kC, kC},
        {"another user holds no more than the pusher's would",
         {{kA, 100, 0}, {kC, 200, 0}},
         kA,
         std::nullopt,
         std::nullopt},
        {"another connection of the user holds more", {{kA, 100, 0}, {kB, 1000, 0}}, kA, kB, kB},
        {"the pusher holds the most of its user",
         {{kA, 1000, 0}, {kB, 100, 0}},
         kA,
         std::nullopt,
         std::nullopt},
        {"a pusher holding nothing gives way", {{kC, 100, 0}}, kA, std::nullopt, std::nullopt},
        {"the spool's part counts in the second form",
         {{kA, 100, 0}, {kC, 100, 1000}},
         kA,
         std::nullopt,
         kC},
        {"and can make the pusher the one", {{kA, 100, 1000}, {kC, 300, 0}}, kA, kC, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Accounts memory;
        SpoolShares spooled(kSmallSpool);
        for (const Held& h : c.held) {
            if (h.memory > 0) memory.Add(h.owner, h.memory);
            if (h.spooled > 0) spooled.Add(h.owner, h.spooled);
        }
        EXPECT_EQ(WhoGivesWay(memory, c.pusher, 100), c.inMemory);
        EXPECT_EQ(WhoGivesWay(memory, spooled, c.pusher, 100), c.together);
    }
}

// Past the owners tracked, new users share one account, and a user's new connections another.
TEST(Accounts, OwnersPastTheBoundsShareAnAccount) {
    Accounts accounts(2, 2);
    EXPECT_EQ(accounts.Add(kA, 10), kA);
    EXPECT_EQ(accounts.Add(kB, 10), kB);
    EXPECT_EQ(accounts.Add({.user = 1, .connection = 9}, 10),
              (protocol::Owner{.user = 1, .connection = kOtherConnections}));
    EXPECT_EQ(accounts.Add(kC, 10), kC);
    EXPECT_EQ(accounts.Add({.user = 5, .connection = 5}, 10),
              (protocol::Owner{.user = kOtherUsers, .connection = 5}));
    EXPECT_EQ(accounts.UserBytes(1), 30u);
    accounts.Remove({.user = 1, .connection = kOtherConnections}, 10);
    EXPECT_EQ(accounts.UserBytes(1), 20u);
    EXPECT_EQ(accounts.OwnerBytes(kA), 10u);
}

}  // namespace
}  // namespace tolvaren::link
