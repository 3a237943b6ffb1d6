#include "link/record_queue.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>
#include <asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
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
    void TearDown() override {
        umount2(dir.c_str(), MNT_DETACH);
        fs::remove_all(dir);
    }
    // A small disk of the test's own at `dir`; false where mounting is not permitted.
    bool MountSmallDisk() {
        fs::create_directories(dir);
        return mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m,mode=0700") == 0;
    }
    void FillDisk() {
        std::ofstream filler(dir / "filler", std::ios::binary);
        const std::string chunk(4096, 'f');
        while (filler.write(chunk.data(), chunk.size())) {
        }
    }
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

// Without a session the spool is the queue, however much memory may hold: a crash then loses only
// what the spool's memory block holds until the next flush.
TEST_F(RecordQueueTest, WithoutASessionTheSpoolIsTheQueue) {
    RecordQueue queue(stats, 16 * 1024 * 1024, Settings());
    queue.OpenSpool();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue.PushCommand(Command(i), false));
    EXPECT_EQ(queue.Spool()->Commands(), 10u);
    queue.Tick(std::chrono::steady_clock::now());  // the flush of each second
    {
        // What a start after SIGKILL finds.
        spool::Spool after(dir.string());
        after.Open();
        EXPECT_EQ(after.Commands(), 10u);
    }
    queue.SessionBegan();
    ASSERT_TRUE(queue.PushCommand(Command(10), true));
    std::vector<int> expected(11);
    for (int i = 0; i < 11; ++i) expected[i] = i;
    EXPECT_EQ(WriteAll(queue), expected);
}

TEST_F(RecordQueueTest, AStopKeepsWhatWaitsInMemoryAheadOfNothingNewer) {
    {
        RecordQueue queue(stats, kMemory, Settings());
        queue.OpenSpool();
        // Waiting for a session's writer that has not taken them yet.
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.PushCommand(Command(i), true));
        ASSERT_TRUE(queue.Spool()->Empty());  // all in memory
        const RecordQueue::StopKept kept =
            queue.KeepForStop(std::chrono::steady_clock::now() + std::chrono::seconds(3));
        EXPECT_EQ(kept.kept.commands, 5u);
        EXPECT_EQ(kept.kept.bytes, 5u * 300);
        EXPECT_EQ(kept.lost.commands, 0u);
    }
    RecordQueue queue(stats, kMemory, Settings());
    queue.OpenSpool();
    queue.SessionBegan();
    ASSERT_TRUE(queue.PushCommand(Command(5), true));
    EXPECT_EQ(WriteAll(queue), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// What a stop cannot keep is told, with why, and counted: a spool that cannot be used, and the
// time bound reached before the first command went.
TEST_F(RecordQueueTest, AStopThatCannotKeepTheQueueTellsWhatItLost) {
    struct Case {
        const char* name;
        fs::perms mode;
        std::chrono::seconds bound;
        const char* why;
    };
    for (const Case& c :
         {Case{"unusable spool", fs::perms(01777), std::chrono::seconds(3), "spool unavailable: "},
          Case{"time bound", fs::perms(0700), std::chrono::seconds(0),
               "the time bound was reached"}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::permissions(dir, c.mode);
        utils::Stats counted;
        RecordQueue queue(counted, 8 * kMemory, Settings());
        queue.OpenSpool();
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.PushCommand(Command(i), true));
        const RecordQueue::StopKept kept =
            queue.KeepForStop(std::chrono::steady_clock::now() + c.bound);
        EXPECT_EQ(kept.kept.commands, 0u);
        EXPECT_EQ(kept.lost.commands, 5u);
        EXPECT_EQ(kept.lost.bytes, 5u * 300);
        EXPECT_TRUE(kept.why.starts_with(c.why)) << kept.why;
        EXPECT_EQ(counted.dropped[size_t(utils::DropCause::Stop)], 5u);
    }
}

// Commands kept in memory while a full disk refused them came after the spool's backlog: they
// leave after it, whether the session comes while the disk is still full or once it has room.
TEST_F(RecordQueueTest, OrderHoldsAcrossAFullDiskAndBack) {
    for (const bool roomAgain : {false, true}) {
        SCOPED_TRACE(roomAgain ? "room again before the session" : "session on a full disk");
        umount2(dir.c_str(), MNT_DETACH);
        fs::remove_all(dir);
        if (!MountSmallDisk()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        RecordQueue queue(stats, kMemory, Settings());
        queue.OpenSpool();
        auto now = std::chrono::steady_clock::now();
        std::vector<int> kept;
        int n = 0;
        const auto push = [&](int count) {
            for (int end = n + count; n < end; ++n) {
                if (queue.PushCommand(Command(n), false)) kept.push_back(n);
            }
        };
        push(2000);  // a backlog on disk
        queue.Tick(now);
        ASSERT_TRUE(queue.Spool()->Available());
        FillDisk();
        for (int i = 0; i < 40 && queue.Spool()->Available(); ++i) {
            push(1000);
            queue.Tick(now += std::chrono::seconds(1));
        }
        ASSERT_FALSE(queue.Spool()->Available());
        push(50);  // to memory, behind the backlog
        if (roomAgain) {
            fs::remove(dir / "filler");
            for (int i = 0; i < 10 && !queue.Spool()->Available(); ++i)
                queue.Tick(now += std::chrono::seconds(1));
            ASSERT_TRUE(queue.Spool()->Available()) << queue.Spool()->GetState().unavailable;
            push(50);
        }
        queue.SessionBegan();
        const std::vector<int> written = WriteAll(queue);
        EXPECT_TRUE(std::ranges::is_sorted(written));
        EXPECT_EQ(written, kept);
    }
}

// A disk that stays full keeps the spool unavailable, tried less and less often, and never
// reported usable until a write went in.
TEST_F(RecordQueueTest, ADiskThatStaysFullStaysUnavailable) {
    if (!MountSmallDisk()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    RecordQueue queue(stats, kMemory, Settings());
    queue.OpenSpool();
    auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(queue.PushCommand(Command(i), false));
    queue.Tick(now);
    FillDisk();
    int n = 100;
    for (int i = 0; i < 40 && queue.Spool()->Available(); ++i) {
        for (int j = 0; j < 1000; ++j) queue.PushCommand(Command(n++), false);
        queue.Tick(now += std::chrono::seconds(1));
    }
    ASSERT_FALSE(queue.Spool()->Available());
    for (int second = 0; second < 120; ++second) {
        queue.PushCommand(Command(n++), false);
        queue.Tick(now += std::chrono::seconds(1));
        ASSERT_FALSE(queue.Spool()->Available()) << "at second " << second;
    }
    EXPECT_EQ(queue.Spool()->GetState().errors[size_t(spool::Cause::Full)], 1u);
    // Room again: taken within the longest wait, once a write went in.
    fs::remove(dir / "filler");
    int waited = 0;
    while (!queue.Spool()->Available() && waited <= kSpoolFullRetryMaxPeriod.count()) {
        queue.Tick(now += std::chrono::seconds(1));
        ++waited;
    }
    EXPECT_TRUE(queue.Spool()->Available()) << queue.Spool()->GetState().unavailable;
    EXPECT_GT(waited, 5);  // backed off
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
