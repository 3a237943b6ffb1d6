#include "protocol/outgoing.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvaren::protocol {
namespace {

Outgoing Entry(size_t size, uint8_t mark, bool durable = true) {
    return Outgoing(base::Buffer(size, mark), durable);
}

std::vector<uint8_t> Marks(std::vector<Outgoing>& entries) {
    std::vector<uint8_t> marks;
    for (const Outgoing& entry : entries) marks.push_back(entry.frames.front());
    return marks;
}

TEST(OutgoingQueue, TakesWholeEntriesWithinTheBoundAndInOrder) {
    OutgoingQueue queue;
    EXPECT_TRUE(queue.Push(Entry(40, 1), 100));
    EXPECT_TRUE(queue.Push(Entry(60, 2), 100));
    EXPECT_FALSE(queue.Push(Entry(1, 3), 100));  // whole or not at all
    EXPECT_EQ(queue.Bytes(), 100u);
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
    queue.Push(Entry(10, 1), 100);
    queue.Push(Entry(10, 2, false), 100);
    std::vector<Outgoing> batch;
    queue.Take(batch, 100);
    queue.Push(Entry(10, 3), 100);
    queue.Push(Entry(10, 4, false), 100);
    queue.PutBack(batch.begin(), batch.end());
    EXPECT_EQ(queue.Bytes(), 40u);
    queue.DropTransient();
    EXPECT_EQ(queue.Bytes(), 20u);
    std::vector<Outgoing> rest;
    queue.Take(rest, 100);
    EXPECT_EQ(Marks(rest), (std::vector<uint8_t>{1, 3}));
}

}  // namespace
}  // namespace tolvaren::protocol
