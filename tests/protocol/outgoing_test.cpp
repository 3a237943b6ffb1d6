#include "protocol/outgoing.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvaren::protocol {
namespace {

Outgoing Entry(size_t size, uint8_t mark, bool durable = true) {
    return Outgoing(base::Buffer(size, mark), durable);
}

// What a queued entry of `size` frame bytes counts against a bound (its buffer has no slack).
size_t Cost(size_t size) {
    return size + sizeof(Outgoing);
}

std::vector<uint8_t> Marks(std::vector<Outgoing>& entries) {
    std::vector<uint8_t> marks;
    for (const Outgoing& entry : entries) marks.push_back(entry.frames.front());
    return marks;
}

TEST(OutgoingQueue, TakesWholeEntriesWithinTheBoundAndInOrder) {
    OutgoingQueue queue;
    const size_t bound = Cost(40) + Cost(60);
    EXPECT_TRUE(queue.Push(Entry(40, 1), bound));
    EXPECT_TRUE(queue.Push(Entry(60, 2), bound));
    EXPECT_FALSE(queue.Push(Entry(1, 3), bound));  // whole or not at all
    EXPECT_EQ(queue.Bytes(), bound);
    EXPECT_FALSE(queue.Push(Entry(1, 3), 0));

    std::vector<Outgoing> batch;
    EXPECT_EQ(queue.Take(batch, 50), 40u);  // the second does not fit
    EXPECT_EQ(Marks(batch), (std::vector<uint8_t>{1}));
    batch.clear();
    EXPECT_EQ(queue.Take(batch, 10), 60u);  // an empty batch takes one in any case
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.Bytes(), 0u);
}

TEST(OutgoingQueue, EntriesPutBackGoFirstAndTransientOnesCanBeDropped) {
    OutgoingQueue queue;
    const size_t bound = 4 * Cost(10);
    queue.Push(Entry(10, 1), bound);
    queue.Push(Entry(10, 2, false), bound);
    std::vector<Outgoing> batch;
    queue.Take(batch, 100);
    queue.Push(Entry(10, 3), bound);
    queue.Push(Entry(10, 4, false), bound);
    queue.PutBack(batch.begin(), batch.end());
    EXPECT_EQ(queue.Bytes(), 4 * Cost(10));
    queue.DropTransient();
    EXPECT_EQ(queue.Bytes(), 2 * Cost(10));
    std::vector<Outgoing> rest;
    queue.Take(rest, 100);
    EXPECT_EQ(Marks(rest), (std::vector<uint8_t>{1, 3}));
}

// A buffer that grew holds more than its frames; the bound is on what it holds, so a queue at its
// bound holds no more memory than the bound says.
TEST(OutgoingQueue, BoundCountsTheMemoryEntriesHoldNotOnlyTheirFrames) {
    OutgoingQueue queue;
    base::Buffer grown(100, 1);
    grown.reserve(4000);
    Outgoing entry(std::move(grown), true);
    const size_t footprint = entry.frames.capacity() + sizeof(Outgoing);
    EXPECT_FALSE(queue.Push(std::move(entry), Cost(100)));  // not taken, so not moved from
    EXPECT_TRUE(queue.Push(std::move(entry), footprint));
    EXPECT_EQ(queue.Bytes(), footprint);
    std::vector<Outgoing> batch;
    EXPECT_EQ(queue.Take(batch, 1000), 100u);  // a batch is measured in frames
    EXPECT_EQ(queue.Bytes(), 0u);
}

// A write batch's buffers come back together: a mebibyte of them is kept for the commands built
// next, a buffer grown past 64 KiB or one with no memory is not, and what was kept is handed out
// with its memory.
TEST(OutgoingQueue, KeepsAWriteBatchWorthOfSpareBuffers) {
    OutgoingQueue queue;
    constexpr size_t kCapacity = 2048;
    for (int i = 0; i < 600; ++i) {
        base::Buffer buffer;
        buffer.reserve(kCapacity);
        buffer.resize(100, 1);
        queue.Recycle(std::move(buffer));
    }
    base::Buffer large;
    large.reserve(size_t{64} * 1024 + 1);
    queue.Recycle(std::move(large));
    queue.Recycle(base::Buffer());
    size_t handedOut = 0;
    for (base::Buffer spare = queue.SpareBuffer(); spare.capacity() != 0;
         spare = queue.SpareBuffer()) {
        EXPECT_TRUE(spare.empty());
        EXPECT_EQ(spare.capacity(), kCapacity);
        ++handedOut;
    }
    EXPECT_EQ(handedOut, size_t{1024} * 1024 / kCapacity);
}

}  // namespace
}  // namespace tolvaren::protocol
