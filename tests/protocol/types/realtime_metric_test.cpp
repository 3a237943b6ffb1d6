/*
 * Checks how a real-time metric is created, filled and serialised, and the raw form of a CPU time
 * value. Creation takes the current time, so the byte comparisons first overwrite it with a fixed
 * one; entries are then appended and written in that order.
 */
#include "protocol/types/realtime_metric.h"

#include <gtest/gtest.h>

#include "protocol/types/cpu_time.h"
#include "support/hex.h"
#include "utils/clock.h"

namespace tolvaren::types {
namespace {

using base::Buffer;
using testing::Hex;
using testing::Norm;

TEST(RealTimeMetric, NewTakesInstanceAndTime) {
    const int64_t before = utils::EpochMillis();
    RealTimeMetric metric = NewRealTimeMetric(7);
    const int64_t after = utils::EpochMillis();
    // The object id is 65536 plus the instance: 65536 + 7 = 65543. Negative instances are added as
    // well, so -1 gives 65535, written as 00 00 FF FF in the table below.
    EXPECT_EQ(metric.oid, 65543);
    EXPECT_GE(metric.now, before);
    EXPECT_LE(metric.now, after);
    EXPECT_EQ(metric.size, 0);
    EXPECT_TRUE(metric.dataBuffer.empty());
}

TEST(RealTimeMetric, Write) {
    struct Case {
        std::string name;
        int16_t instId;
        std::vector<std::pair<RealTimeMetricKey, float>> entries;
        std::string hex;
    } cases[] = {
        {"arrival rate 2.0",
         7,
         {{RealTimeMetricArrivalRate, 2.0f}},
         "00 67 00 00 01 5D 3E F7 98 00 01 00 01 00 07 00 01 02 59 05 40 00 00 00"},
        {"no entries", 7, {}, "00 67 00 00 01 5D 3E F7 98 00 01 00 01 00 07 00 00"},
        {"instance -1", -1, {}, "00 67 00 00 01 5D 3E F7 98 00 01 00 00 FF FF 00 00"},
        {"instance -32768", -32768, {}, "00 67 00 00 01 5D 3E F7 98 00 01 00 00 80 00 00 00"},
        {"order kept, key repeated",
         0,
         {{RealTimeMetricProcCPU, 1.0f}, {RealTimeMetricSysMem, 0.5f}, {RealTimeMetricProcCPU, 0}},
         "00 67 00 00 01 5D 3E F7 98 00 01 00 01 00 00 00 03 "
         "01 91 05 3F 80 00 00 01 A6 05 3F 00 00 00 01 91 05 00 00 00 00"},
    };
    for (const auto& c : cases) {
        RealTimeMetric metric = NewRealTimeMetric(c.instId);
        // 1500000000000 is 0x15D3EF79800, the eight time bytes in each expected text.
        metric.now = 1500000000000;
        for (const auto& [key, value] : c.entries) metric.Append(key, base::Float(value));
        Buffer buffer;
        metric.Write(buffer);
        EXPECT_EQ(Hex(buffer), Norm(c.hex)) << c.name;
    }
}

// The count is a 16-bit field on the wire, so 65537 entries wrap to 1.
TEST(RealTimeMetric, SizeCountsModulo65536) {
    RealTimeMetric metric = NewRealTimeMetric(0);
    for (int i = 0; i < 65537; ++i) metric.Append(RealTimeMetricSysMem, base::Byte(0));
    EXPECT_EQ(metric.size, 1);
}

TEST(CPUTime, WriteRaw) {
    CPUTime cpu;
    cpu.User = 0.5f;
    cpu.System = 0.25f;
    Buffer buffer;
    cpu.WriteRaw(buffer);
    EXPECT_EQ(Hex(buffer), Norm("00 00 00 0C 04 04 00 00 00 00 04 00 00 00 00 04 3F 00 00 00 04 "
                                "3E 80 00 00"));
}

}  // namespace
}  // namespace tolvaren::types
