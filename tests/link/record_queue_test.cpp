#include "link/record_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "utils/stats.h"

namespace tolvaren::link {
namespace {

namespace fs = std::filesystem;

base::Buffer Command(int n) {
    std::string text = "command " + std::to_string(n) + " ";
    text.resize(300, '.');
    return base::Buffer(text.begin(), text.end());
}

int NumberOf(const base::Buffer& frames) {
    return std::stoi(std::string(frames.begin() + 8, frames.begin() + 16));
}

// What a session's writer does: refill, take a batch, and tell the queue what the kernel took.
std::vector<int> WriteAll(RecordQueue& queue, size_t batchBytes = 4096) {
    protocol::OutgoingQueue& entries = queue.Entries();
    std::vector<int> written;
    for (;;) {
        entries.Refill();
        std::vector<protocol::Outgoing> batch;
        if (entries.Take(batch, batchBytes) == 0) return written;
        size_t stored = 0;
        for (const protocol::Outgoing& entry : batch) {
            written.push_back(NumberOf(entry.frames));
            stored += entry.stored;
        }
        entries.StoredWritten(stored);
    }
}

// Who floods and who stays quiet: one agent against another user's, one user's agents against
// another user's, and one of a user's agents against another of them.
struct FloodCase {
    const char* name;
    std::vector<protocol::Owner> flooders;
    protocol::Owner quiet;
};

class RecordQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("record-queue-test-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    SpoolSettings Settings(uint64_t maxBytes = spool::kDefaultMaxBytes) const {
        return {.directory = dir.string(), .maxBytes = maxBytes};
    }

    // What a flood left; commands are numbered in the order offered.
    struct Flooded {
        int filled = 0;                 // the flooders' commands taken before the first refused
        int pushed = 0;                 // all offered
        uint64_t spooledWhenFull = 0;   // commands in the spool once the flooders filled it
        std::vector<int> quiet;         // the quiet owner's
        std::vector<int> written;       // all that a session then wrote
        std::vector<int> quietWritten;  // the quiet owner's among them
        uint64_t dropped = 0;           // counted as dropped for a full queue
    };

    // The flooders fill the queue and go on: one command each after every one of the `quiet`
    // commands of the quiet owner, which must all be taken; then a session writes everything.
    void Flood(RecordQueue& queue, const FloodCase& c, int quiet, Flooded& out) {
        const uint64_t droppedBefore = stats.dropped[size_t(utils::DropCause::QueueFull)];
        int n = 0;
        while (queue.PushCommand(Command(n), false, c.flooders[n % c.flooders.size()])) ++n;
        out.filled = n++;
        out.spooledWhenFull = queue.Spool() ? queue.Spool()->GetState().commands : 0;
        for (int i = 0; i < quiet; ++i, ++n) {
            ASSERT_TRUE(queue.PushCommand(Command(n), false, c.quiet));
            out.quiet.push_back(n);
            for (size_t f = 0; f < c.flooders.size(); ++f, ++n)
                EXPECT_FALSE(queue.PushCommand(Command(n), false, c.flooders[f]));
        }
        out.pushed = n;
        queue.SessionBegan();
        out.dropped = stats.dropped[size_t(utils::DropCause::QueueFull)] - droppedBefore;
        out.written = WriteAll(queue);
        for (int number : out.written) {
            if (std::ranges::find(out.quiet, number) != out.quiet.end())
                out.quietWritten.push_back(number);
        }
    }

    // Small enough that a few commands fill it.
    static constexpr size_t kMemory = 4096;
    fs::path dir;
    utils::Stats stats;
};

TEST_F(RecordQueueTest, OverflowGoesToTheSpoolAndLeavesFirstInFirstOut) {
    RecordQueue queue(stats, kMemory, Settings());
    queue.OpenSpool();
    constexpr int kCommands = 200;
    for (int i = 0; i < kCommands; ++i) ASSERT_TRUE(queue.PushCommand(Command(i), false));
    // What filled memory went to disk ahead of the first command that did not fit.
    ASSERT_EQ(queue.Spool()->GetState().commands, uint64_t{kCommands});

    // A session: newer commands wait behind the spool's, even with room in memory.
    queue.SessionBegan();
    std::vector<int> written;
    for (int i = kCommands; i < kCommands + 20; ++i) {
        std::vector<int> some = WriteAll(queue, 600);
        written.insert(written.end(), some.begin(), some.end());
        ASSERT_TRUE(queue.PushCommand(Command(i), true));
    }
    std::vector<int> rest = WriteAll(queue);
    written.insert(written.end(), rest.begin(), rest.end());

    std::vector<int> expected(kCommands + 20);
    for (int i = 0; i < kCommands + 20; ++i) expected[i] = i;
    EXPECT_EQ(written, expected);
    EXPECT_TRUE(queue.Spool()->Empty());
}

TEST_F(RecordQueueTest, AWriterThatKeepsUpLeavesTheDiskAlone) {
    RecordQueue queue(stats, kMemory, Settings());
    queue.OpenSpool();
    queue.SessionBegan();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(queue.PushCommand(Command(i), true));
        ASSERT_EQ(WriteAll(queue), std::vector<int>{i});
    }
    EXPECT_EQ(queue.Spool()->GetState().files, 0u);
}

TEST_F(RecordQueueTest, SpooledCommandsLeaveTheSpoolOnlyOnceWritten) {
    constexpr int kCommands = 100;
    {
        RecordQueue queue(stats, kMemory, Settings());
        queue.OpenSpool();
        for (int i = 0; i < kCommands; ++i) ASSERT_TRUE(queue.PushCommand(Command(i), false));
        queue.SessionBegan();
        // The writer takes the head but its write fails: all of it goes back.
        protocol::OutgoingQueue& entries = queue.Entries();
        entries.Refill();
        std::vector<protocol::Outgoing> batch;
        entries.Take(batch, SIZE_MAX);
        entries.PutBack(batch.begin(), batch.end());
        const std::vector<int> all = WriteAll(queue, 300);
        ASSERT_EQ(all.size(), size_t{kCommands});
        for (int i = 0; i < kCommands; ++i) EXPECT_EQ(all[i], i);
        EXPECT_TRUE(queue.Spool()->Empty());
        queue.Tick(std::chrono::steady_clock::now());
    }
    // Nothing committed comes back after a restart.
    RecordQueue again(stats, kMemory, Settings());
    again.OpenSpool();
    EXPECT_TRUE(again.Spool()->Empty());
}

TEST_F(RecordQueueTest, AStopKeepsWhatWaitsInMemoryAheadOfNothingNewer) {
    {
        RecordQueue queue(stats, kMemory, Settings());
        queue.OpenSpool();
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.PushCommand(Command(i), false));
        ASSERT_TRUE(queue.Spool()->Empty());  // all in memory
        const RecordQueue::Dropped kept =
            queue.KeepForStop(std::chrono::steady_clock::now() + std::chrono::seconds(3));
        EXPECT_EQ(kept.commands, 5u);
        EXPECT_EQ(kept.bytes, 5u * 300);
    }
    RecordQueue queue(stats, kMemory, Settings());
    queue.OpenSpool();
    queue.SessionBegan();
    ASSERT_TRUE(queue.PushCommand(Command(5), true));
    EXPECT_EQ(WriteAll(queue), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(RecordQueueTest, WithBothFullTheNewestAreDroppedAndCounted) {
    asio::io_context io;
    std::vector<std::string> lines;
    LossReport losses(io.get_executor(), kLossReportPeriod,
                      [&lines](const std::string& line) { lines.push_back(line); });
    RecordQueue queue(stats, kMemory, Settings(1));
    queue.SetLossReport(&losses);
    queue.OpenSpool();
    int pushed = 0;
    while (queue.PushCommand(Command(pushed), false)) ++pushed;
    ASSERT_GT(pushed, 0);
    ASSERT_FALSE(queue.PushCommand(Command(pushed + 1), false));
    queue.SessionBegan();
    losses.SessionBegan();
    EXPECT_EQ(lines, std::vector<std::string>{"record queue full: 2 commands (600 bytes) dropped "
                                              "while the data server was away"});
    losses.Stop();
    std::vector<int> expected(pushed);
    for (int i = 0; i < pushed; ++i) expected[i] = i;
    EXPECT_EQ(WriteAll(queue), expected);
}

const FloodCase kFloodCases[] = {
    {"one agent", {{.user = 1, .connection = 1}}, {.user = 2, .connection = 2}},
    {"one user's agents",
     {{.user = 1, .connection = 1}, {.user = 1, .connection = 2}, {.user = 1, .connection = 3}},
     {.user = 2, .connection = 4}},
    {"agents of one user", {{.user = 0, .connection = 1}}, {.user = 0, .connection = 2}},
};

// A full queue: the owner holding the most gives way to one holding less, newest commands first,
// whether the flooding is one agent, one user's agents, or one of several agents of one user.
TEST_F(RecordQueueTest, AFullQueueDropsTheFloodersNewestAndKeepsTheQuietOnes) {
    constexpr int kQuiet = 20;
    for (const FloodCase& c : kFloodCases) {
        SCOPED_TRACE(c.name);
        RecordQueue queue(stats, 4 * kMemory);
        Flooded flood;
        ASSERT_NO_FATAL_FAILURE(Flood(queue, c, kQuiet, flood));
        EXPECT_EQ(flood.quietWritten, flood.quiet);
        // What is kept goes in the order it came; every command is written or counted.
        EXPECT_TRUE(std::ranges::is_sorted(flood.written));
        EXPECT_EQ(flood.written.size() + flood.dropped, size_t(flood.pushed));
        // The flooders lost their newest: what each kept is the oldest of what it filled with.
        for (size_t f = 0; f < c.flooders.size(); ++f) {
            std::vector<int> sent;
            std::vector<int> kept;
            for (int i = 0; i < flood.filled; ++i) {
                if (size_t(i) % c.flooders.size() == f) sent.push_back(i);
            }
            for (int number : flood.written) {
                if (number < flood.filled && size_t(number) % c.flooders.size() == f)
                    kept.push_back(number);
            }
            ASSERT_FALSE(kept.empty());
            sent.resize(kept.size());
            EXPECT_EQ(kept, sent);
        }
    }
}

// With a spool, the flood fills memory and the spool; once the spool is down to its reserve, the
// one holding the most of both gives way (its new commands are dropped and counted), and the
// reserve takes the others' commands, in order behind what was spooled before.
TEST_F(RecordQueueTest, ANearlyFullSpoolKeepsItsReserveForThoseHoldingLess) {
    constexpr int kQuiet = 40;
    for (const FloodCase& c : kFloodCases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        RecordQueue queue(stats, kMemory, Settings(256 * 1024));
        queue.OpenSpool();
        Flooded flood;
        ASSERT_NO_FATAL_FAILURE(Flood(queue, c, kQuiet, flood));
        // The flooders filled memory and the spool up to its reserve.
        ASSERT_GT(flood.spooledWhenFull, 0u);
        EXPECT_EQ(flood.quietWritten, flood.quiet);
        EXPECT_TRUE(std::ranges::is_sorted(flood.written));
        EXPECT_EQ(flood.written.size() + flood.dropped, size_t(flood.pushed));
        // Everything the flood filled with before is kept: it is on disk, first in first out.
        EXPECT_EQ(
            std::ranges::count_if(flood.written, [&](int number) { return number < flood.filled; }),
            flood.filled);
        EXPECT_TRUE(queue.Spool()->Empty());
    }
}

// When the spool refuses a command while memory is full, the memory's fair share still holds:
// the commands that could not go to disk keep their owners, and the flooder's newest give way.
TEST_F(RecordQueueTest, AFullSpoolLeavesTheFairShareToMemory) {
    // Memory holds more than the spool takes, so that moving memory to disk stops half way.
    RecordQueue queue(stats, 64 * 1024, Settings(1));
    queue.OpenSpool();
    const protocol::Owner flooder{.user = 1, .connection = 1};
    const protocol::Owner quiet{.user = 2, .connection = 2};
    int n = 0;
    while (queue.PushCommand(Command(n), false, flooder)) ++n;
    ++n;
    ASSERT_TRUE(queue.PushCommand(Command(n), false, quiet));
    queue.SessionBegan();
    const std::vector<int> written = WriteAll(queue);
    EXPECT_NE(std::ranges::find(written, n), written.end());
}

// What the writer took is nobody's from then on: given back after a failed write and later moved
// to the spool, it is charged to no owner, and all goes out in order.
TEST_F(RecordQueueTest, CommandsTheWriterGaveBackAreNobodys) {
    RecordQueue queue(stats, kMemory, Settings());
    queue.OpenSpool();
    const protocol::Owner flooder{.user = 1, .connection = 1};
    int n = 0;
    for (; n < 4; ++n) ASSERT_TRUE(queue.PushCommand(Command(n), false, flooder));
    protocol::OutgoingQueue& entries = queue.Entries();
    std::vector<protocol::Outgoing> batch;
    entries.Take(batch, SIZE_MAX);
    entries.PutBack(batch.begin(), batch.end());
    while (queue.Spool()->Empty()) ASSERT_TRUE(queue.PushCommand(Command(n++), false, flooder));
    for (int i = 0; i < 20; ++i, ++n) ASSERT_TRUE(queue.PushCommand(Command(n), false, flooder));
    queue.SessionBegan();
    std::vector<int> expected(n);
    for (int i = 0; i < n; ++i) expected[i] = i;
    EXPECT_EQ(WriteAll(queue), expected);
}

// Snapshots and the commands of nobody in particular keep their place; the one pushing gives way.
TEST_F(RecordQueueTest, WhatNobodyOwnsKeepsItsPlace) {
    RecordQueue queue(stats, kMemory);
    int n = 0;
    while (queue.PushCommand(Command(n), false)) ++n;
    const int kept = n;
    EXPECT_FALSE(queue.PushCommand(Command(++n), false, {.user = 1, .connection = 1}));
    queue.SessionBegan();
    std::vector<int> expected(kept);
    for (int i = 0; i < kept; ++i) expected[i] = i;
    EXPECT_EQ(WriteAll(queue), expected);
}

// A queue that swelled over an outage gives its memory back once, when it drained.
TEST_F(RecordQueueTest, ADrainedQueueGivesItsMemoryBackOnce) {
    RecordQueue queue(stats, 16 * 1024 * 1024);
    int pushed = 0;
    while (!queue.Swollen()) ASSERT_TRUE(queue.PushCommand(Command(pushed++), false));
    EXPECT_FALSE(queue.GiveBackIfDrained());  // still full
    queue.SessionBegan();
    EXPECT_EQ(WriteAll(queue, 1024 * 1024).size(), size_t(pushed));
    EXPECT_TRUE(queue.GiveBackIfDrained());
    EXPECT_FALSE(queue.Swollen());
    EXPECT_FALSE(queue.GiveBackIfDrained());
}

TEST(CommandRate, AveragesTheLastMinute) {
    CommandRate rate;
    EXPECT_EQ(rate.PerSecond(1'000'000), 0);
    rate.Add(1'000'000, 600);
    rate.Add(1'030'500, 600);
    EXPECT_EQ(rate.PerSecond(1'030'999), 20);
    // Sixty seconds after the first, only the second counts; a minute later neither does.
    EXPECT_EQ(rate.PerSecond(1'060'000), 10);
    EXPECT_EQ(rate.PerSecond(1'091'000), 0);
}

}  // namespace
}  // namespace tolvaren::link
