// The stand-in data servers are built on the daemon's own codec; these bytes are written out by
// hand, so that a fault of that codec cannot hide behind itself.

#include "common/stand_in.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex.h"

namespace tolvaren::tools {
namespace {

using testing::Hex;
using testing::HexOf;
using testing::Norm;
using testing::Unhex;

// The first four bytes of a frame give the length of what follows them. In the first case 00 00 00
// 1C is 28: 11 bytes up to the parameter and 17 of parameter. The byte 12 has two roles here:
// before a text value it is followed by a two-byte length, while before assignedInstanceId it is
// the length of that key, 18.
TEST(StandInFrames, AreTheBytesTheLinkCarries) {
    struct Case {
        const char* name;
        base::Buffer bytes;
        std::string hex;
    } cases[] = {
        {"session accepted",
         ResponseFrame(7, 3, protocol::ResponseStatusOk, SessionAnswerParam({})),
         "00 00 00 1C  00  00 00 00 07  01  00 00 00 03  01"
         "  32 00 00 00 01  06" +
             HexOf("result") + "12 00 02" + HexOf("OK")},
        {"session refused", SessionAnswerParam({.refusal = "busy"}),
         "32 00 00 00 02  06" + HexOf("reason") + "12 00 04" + HexOf("busy") + "06" +
             HexOf("result") + "12 00 04" + HexOf("FAIL")},
        {"instance id assigned", SessionAnswerParam({.assignedInstanceId = -2}),
         "32 00 00 00 02  12" + HexOf("assignedInstanceId") + "02 FF FE  06" + HexOf("result") +
             "12 00 02" + HexOf("OK")},
        {"server request", RequestFrame(0x9001, 0x11223344, 500, 20, Unhex("00")),
         "00 00 00 12  00  00 00 90 01  00  11 22 33 44  00 00 0F A0  01 F4  14  00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Norm brings the hand-spaced text to the form Hex prints, so the blanks between fields do
        // not count.
        EXPECT_EQ(Hex(c.bytes), Norm(c.hex));
    }
}

TEST(StandInDaemonStream, TakesThePrefaceThenWholeFramesAsTheyArrive) {
    // The preface takes 17 bytes and the frames 5 and 11, since the lengths 1 and 7 leave out
    // their own four bytes.
    const std::vector<uint8_t> sent =
        Unhex(HexOf("Tolvaren5Protocol") + "00 00 00 01 01" + "00 00 00 07 00 00 00 00 01 01 02");
    DaemonStream stream;
    std::vector<std::string> frames;
    // A byte at a time: no frame is taken before it is whole.
    for (uint8_t byte : sent) {
        stream.Add(std::span(&byte, 1));
        // Each frame is turned into text before the next Add, so the check does not depend on how
        // long its bytes stay valid.
        while (auto frame = stream.Next())
            frames.push_back(Hex(std::vector<uint8_t>(frame->begin(), frame->end())));
    }
    EXPECT_TRUE(stream.PrefaceSeen());
    EXPECT_EQ(stream.Fault(), "");
    EXPECT_EQ(stream.Pending(), 0u);
    EXPECT_EQ(frames, (std::vector<std::string>{Norm("00 00 00 01 01"),
                                                Norm("00 00 00 07 00 00 00 00 01 01 02")}));

    // A length of 9 asks for 13 bytes in all. With 5 there, Next takes nothing, not even the
    // length.
    stream.Add(Unhex("00 00 00 09 00"));
    EXPECT_FALSE(stream.Next());
    EXPECT_EQ(stream.Pending(), 5u);
}

TEST(StandInDaemonStream, StopsWhereTheStreamIsOutOfStep) {
    struct Case {
        const char* name;
        std::string hex;
        const char* fault;
        size_t frames;
    } cases[] = {
        {"another preface", HexOf("Tolvaren6Protocol") + "00 00 00 01 01",
         "wrong preface from the daemon", 0},
        {"an empty frame", HexOf("Tolvaren5Protocol") + "00 00 00 01 01 00 00 00 00",
         "frame length 0", 1},
        {"a frame over 16 MiB", HexOf("Tolvaren5Protocol") + "01 00 00 01 00",
         "frame length 16777217", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonStream stream;
        // Everything arrives in one piece, so whole frames ahead of the bad length must still come
        // out: one before the empty frame. The length 16777217 is one over 16 MiB and is refused
        // without its body.
        stream.Add(Unhex(c.hex));
        size_t frames = 0;
        while (stream.Next()) ++frames;
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(stream.Fault(), c.fault);
    }
}

}  // namespace
}  // namespace tolvaren::tools
