/*
 * Feeds hex payloads through NewZerazStream into Decode and checks the message that comes out. The
 * first byte picks the side: 01 gives a response, and the tables expect just one of request and
 * response to be set. Fields the payload is too short for are expected as zero, but a parameter
 * that is present and cannot be decoded must throw.
 */
#include "protocol/stream.h"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.h"
#include "utils/failure.h"

namespace tolvaren::protocol {
namespace {

using testing::Unhex;

constexpr int kAbsent = -1;

// The parameter as the test sees it: absent, or the value of a Byte.
int ParamOf(const base::Type* param) {
    if (!param) return kAbsent;
    auto byte = dynamic_cast<const base::Byte*>(param);
    // -2 marks a parameter of another kind. It lies outside 0 to 255 and differs from kAbsent, so
    // a wrong kind cannot pass for a Byte or for no parameter.
    return byte ? byte->Data : -2;
}

// Behind the first byte come the request id and the timeout in four bytes each, the category in
// two, the method in one and an optional tagged parameter. In the second case 0F A0 is 4000, 02 D2
// is 722, 01 the method and 01 05 a Byte of 5.
TEST(ZerazStreamDecode, Requests) {
    struct Case {
        std::string name, payload;
        uint32_t requestId, timeout;
        CommandCategory category;
        CommandMethod method;
        int param;
    } cases[] = {
        {"without parameter", "00 00 00 00 09 00 00 0F A0 00 78 47", 9, 4000, 120, 71, kAbsent},
        {"with a Byte", "00 00 00 00 09 00 00 0F A0 02 D2 01 01 05", 9, 4000, 722, 1, 5},
        {"bytes after the parameter ignored", "00 00 00 00 02 FF FF FF FF 00 01 02 01 07 AA", 2,
         0xFFFFFFFF, 1, 2, 7},
        {"any first byte but 01 is a request", "7F 00 00 00 03 00 00 00 00 01 F4 14", 3, 0, 500, 20,
         kAbsent},
        {"empty payload", "", 0, 0, 0, 0, kAbsent},
        {"too short for the timeout", "00 00 00 00 09 00 00", 9, 0, 0, 0, kAbsent},
        {"too short for the category", "00 00 00 00 09 00 00 0F A0 02", 9, 4000, 0, 0, kAbsent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZerazServerMessage message = Decode(NewZerazStream(77, Unhex(c.payload)));
        ASSERT_FALSE(message.isResponse);
        ASSERT_TRUE(message.request.has_value());
        EXPECT_FALSE(message.response.has_value());
        EXPECT_EQ(message.requestId, c.requestId);
        EXPECT_EQ(message.request->Timeout, c.timeout);
        EXPECT_EQ(message.request->Category, c.category);
        EXPECT_EQ(message.request->Method, c.method);
        EXPECT_EQ(ParamOf(message.request->Param.get()), c.param);
    }
}

// Four bytes of request id and one of status follow the first byte. With status 2 or 4 the bytes
// 01 05 are still in the payload but must not show up as a parameter.
TEST(ZerazStreamDecode, Responses) {
    struct Case {
        std::string name, payload;
        uint32_t requestId;
        ResponseStatus status;
        int param;
    } cases[] = {
        {"ok with a Byte", "01 00 00 00 07 01 01 05", 7, 1, 5},
        {"ok with nothing behind", "01 00 00 00 07 01", 7, 1, kAbsent},
        {"no content hides the parameter", "01 00 00 00 07 02 01 05", 7, 2, kAbsent},
        {"an error hides the parameter", "01 00 00 00 07 04 01 05", 7, 4, kAbsent},
        {"too short for the request id", "01 00 00 07", 0, 0, kAbsent},
        {"too short for the status", "01 00 00 00 07", 7, 0, kAbsent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZerazServerMessage message = Decode(NewZerazStream(1, Unhex(c.payload)));
        ASSERT_TRUE(message.isResponse);
        ASSERT_TRUE(message.response.has_value());
        EXPECT_FALSE(message.request.has_value());
        EXPECT_EQ(message.requestId, c.requestId);
        EXPECT_EQ(message.response->StatusCode, c.status);
        EXPECT_EQ(ParamOf(message.response->Param.get()), c.param);
    }
}

TEST(ZerazStreamDecode, AParameterThatCannotBeDecodedFails) {
    for (std::string payload : {"00 00 00 00 09 00 00 0F A0 00 78 47 31 00 00 00 02 01 01 00",
                                "01 00 00 00 07 01 05 3F 80 00 00"}) {
        SCOPED_TRACE(payload);
        ::testing::internal::CaptureStderr();
        // An expectation lets the loop go on after a failure, so the capture begun above is ended
        // whatever the outcome.
        EXPECT_THROW(Decode(NewZerazStream(1, Unhex(payload))), utils::Failure);
        ::testing::internal::GetCapturedStderr();
    }
}

}  // namespace
}  // namespace tolvaren::protocol
