#include "link/loss_report.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <string>
#include <vector>

namespace tolvaren::link {
namespace {

using std::chrono::milliseconds;

class LossReportTest : public ::testing::Test {
  protected:
    asio::io_context io;
    std::vector<std::string> lines;
    LossReport losses{io.get_executor(), std::chrono::seconds(1),
                      [this](const std::string& line) { lines.push_back(line); }};
};

// However many drops a period holds, it gives one line and the spell one timer: io.run counts
// the timer's handlers, and a timer re-armed per drop would leave an aborted wait for each.
TEST_F(LossReportTest, ManyDropsGiveOneLinePerPeriodAndAClosingLine) {
    for (int i = 0; i < 1000; ++i) losses.Dropped(1, 300);
    EXPECT_TRUE(losses.Dropping());
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(io.run_one(), 1u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "record queue full: 1000 commands (300000 bytes) dropped in the last 1 sec");
    for (int i = 0; i < 500; ++i) losses.Dropped(1, 10);
    // This period's line, then a period without drops closes the spell; then nothing is armed.
    EXPECT_EQ(io.run(), 2u);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "record queue full: 1000 commands (300000 bytes) dropped in the last 1 "
                         "sec",
                         "record queue full: 500 commands (5000 bytes) dropped in the last 1 sec",
                         "record queue takes commands again: 1500 commands (305000 bytes) "
                         "dropped in all"}));
    EXPECT_FALSE(losses.Dropping());

    // A new spell counts afresh.
    io.restart();
    losses.Dropped(2, 7);
    EXPECT_EQ(io.run(), 2u);
    EXPECT_EQ(lines.back(),
              "record queue takes commands again: 2 commands (7 bytes) dropped in all");
}

// The drops of an outage are told when the session returns, and not again.
TEST_F(LossReportTest, ASessionTellsTheOutagesDropsOnce) {
    losses.SessionBegan();
    EXPECT_TRUE(lines.empty());
    losses.Dropped(3, 900);
    losses.SessionBegan();
    EXPECT_EQ(io.run(), 1u);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "record queue full: 3 commands (900 bytes) dropped while the data server "
                         "was away",
                         "record queue takes commands again: 3 commands (900 bytes) dropped in "
                         "all"}));
}

TEST_F(LossReportTest, AStoppedReportTellsNothingMore) {
    losses.Dropped(1, 1);
    losses.Stop();
    io.run();
    EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace tolvaren::link
