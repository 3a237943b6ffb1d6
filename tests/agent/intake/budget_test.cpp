#include "agent/intake/budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tolvaren::intake {
namespace {

using Verdict = MemoryBudget::Verdict;

// Accounts of a few users under a small budget, each recording whether the budget closed it.
struct Budget : ::testing::Test {
    std::array<uint64_t, size_t(MemoryBound::Count)> closedCounts{};
    MemoryBudget budget{{.total = 100, .perUser = 60}, nullptr, closedCounts};
    std::vector<std::unique_ptr<MemoryBudget::Account>> accounts;
    std::vector<int> closes;

    MemoryBudget::Account& Connect(uid_t user) {
        const size_t index = accounts.size();
        closes.push_back(0);
        accounts.push_back(std::make_unique<MemoryBudget::Account>(
            budget, user, [this, index] { ++closes[index]; }));
        return *accounts.back();
    }
    uint64_t Closed(MemoryBound bound) const { return closedCounts[size_t(bound)]; }
};

TEST_F(Budget, PastTheShareTheUsersLargestHolderGoesNotAnotherUsers) {
    auto& small = Connect(1);
    auto& large = Connect(1);
    auto& other = Connect(2);
    ASSERT_EQ(small.Ask(10), Verdict::Granted);
    ASSERT_EQ(large.Ask(45), Verdict::Granted);
    ASSERT_EQ(other.Ask(30), Verdict::Granted);  // more than `small`, but another user's
    // 10 + 45 + 10 is past user 1's share of 60: its largest holder is closed, the asker waits.
    EXPECT_EQ(small.Ask(10), Verdict::AskAgain);
    EXPECT_TRUE(large.Closed());
    EXPECT_FALSE(other.Closed());
    EXPECT_EQ(closes, (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(Closed(MemoryBound::Share), 1u);
    // The closed connection still counts until it has freed what it held.
    EXPECT_EQ(budget.Held(), 85u);
    large.Release(45);
    EXPECT_EQ(small.Ask(10), Verdict::Granted);
    EXPECT_EQ(budget.Held(), 50u);
    // A closed connection asks in vain, and is not closed twice.
    EXPECT_EQ(large.Ask(1), Verdict::Refused);
    EXPECT_EQ(closes[1], 1);
}

TEST_F(Budget, TheAskerHoldingTheMostIsRefusedAndEqualsLetItGoOn) {
    auto& a = Connect(1);
    auto& b = Connect(1);
    ASSERT_EQ(a.Ask(30), Verdict::Granted);
    ASSERT_EQ(b.Ask(20), Verdict::Granted);
    EXPECT_EQ(a.Ask(20), Verdict::Refused);  // a holds the most of its user
    EXPECT_TRUE(a.Closed());
    EXPECT_EQ(closes, (std::vector<int>{1, 0}));
    // Of two that hold the same, the other goes and the asker goes on.
    auto& c = Connect(1);
    auto& d = Connect(1);
    ASSERT_EQ(c.Ask(20), Verdict::Granted);
    ASSERT_EQ(d.Ask(20), Verdict::Granted);
    EXPECT_EQ(d.Ask(10), Verdict::AskAgain);
    EXPECT_TRUE(b.Closed() || c.Closed());
    EXPECT_FALSE(d.Closed());
}

TEST_F(Budget, PastTheBudgetTheLargestHolderOfAllGoesAndRoomIsWaitedFor) {
    auto& flood1 = Connect(1);
    auto& flood2 = Connect(1);
    auto& agent = Connect(2);
    ASSERT_EQ(flood1.Ask(30), Verdict::Granted);
    ASSERT_EQ(flood2.Ask(29), Verdict::Granted);
    ASSERT_EQ(agent.Ask(30), Verdict::Granted);
    // 89 + 20 is past the budget of 100: the largest of all goes, whoever's it is.
    EXPECT_EQ(agent.Ask(20), Verdict::AskAgain);
    EXPECT_TRUE(flood1.Closed());
    EXPECT_EQ(Closed(MemoryBound::Budget), 1u);
    // Until it has freed its memory the asker waits; nobody else is closed for that room.
    EXPECT_EQ(agent.Ask(20), Verdict::AskAgain);
    EXPECT_FALSE(flood2.Closed());
    flood1.Release(30);
    EXPECT_EQ(agent.Ask(20), Verdict::Granted);
    // A connection that goes gives back all it held.
    accounts[2].reset();
    EXPECT_EQ(budget.Held(), 29u);
}

TEST_F(Budget, OneAskPastAShareOnItsOwnIsRefused) {
    auto& a = Connect(1);
    EXPECT_EQ(a.Ask(61), Verdict::Refused);
    EXPECT_TRUE(a.Closed());
    EXPECT_EQ(budget.Held(), 0u);
}

}  // namespace
}  // namespace tolvaren::intake
