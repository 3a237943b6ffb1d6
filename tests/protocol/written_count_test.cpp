#include "protocol/written_count.h"

#include <gtest/gtest.h>

#include "support/hex.h"
#include "utils/stats.h"

namespace tolvaren::protocol {
namespace {

using testing::Unhex;
using utils::RecordKind;

// Frames written out by hand: a transaction (raw kind 6), a text record (tagged kind 302), a
// session request, a keep-alive and a response. Only the three requests are records.
TEST(CountWritten, CountsFramesAndRecordsByKind) {
    utils::Stats stats;
    const auto frames = Unhex(
        // put raw record, transaction: length 21, header, kind 00000006
        "00000015 00 00000001 00 00000001 00001388 02d2 02 00000006"
        // put record, text: length 20, kind 012e, type 04
        "00000014 00 00000002 00 00000002 00001388 02d2 01 012e04"
        // session request: length 18, a null parameter
        "00000012 00 00000003 00 00000003 00001388 0001 01 00"
        // keep-alive
        "00000001 01"
        // a response: length 11
        "0000000b 00 00000004 01 00000009 01 00");
    CountWritten(stats, frames.data(), frames.size());
    EXPECT_EQ(stats.recordsSent[size_t(RecordKind::Transaction)], 1u);
    EXPECT_EQ(stats.recordsSent[size_t(RecordKind::Text)], 1u);
    EXPECT_EQ(stats.recordsSent[size_t(RecordKind::Session)], 1u);
    EXPECT_EQ(stats.framesWritten, 5u);
    EXPECT_EQ(stats.recordsSent[size_t(RecordKind::Other)], 0u);
}

// A buffer that ends inside a frame header is counted as far as it goes, never read past.
TEST(CountWritten, StopsAtTheEndOfTheBuffer) {
    utils::Stats stats;
    const auto frames = Unhex("00000015 00 00000001 00 0000");
    CountWritten(stats, frames.data(), frames.size());
    EXPECT_EQ(stats.framesWritten, 1u);
    EXPECT_EQ(stats.recordsSent, utils::Stats{}.recordsSent);
}

}  // namespace
}  // namespace tolvaren::protocol
