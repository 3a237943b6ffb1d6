/*
 * Checks the pack for an outgoing call in two forms: the bare content from WriteRawContent, and
 * the same content inside a Nullable from WriteRawNullableOutRemoteCall. Both are built from one
 * type, host and port, so the second form can be checked against the first.
 */
#include "protocol/types/out_remote_call.h"

#include <gtest/gtest.h>

#include "support/hex.h"

namespace tolvaren::types {
namespace {

using base::Buffer;
using testing::Hex;
using testing::Norm;

// Host and port form a Nullable pack inside the call. For "db" and 3306 its size is 1 + 1 + 3 + 3
// = 8: flag, count, string and Number. A type outside the table is written as its plain byte, C8
// for 200.
TEST(OutRemoteCall, ContentAndNullableForms) {
    struct Case {
        std::string name;
        OutRemoteCallType callType;
        std::string host;
        int64_t port;
        std::string content;
    } cases[] = {
        {"mysql db:3306", OutRemoteCallTypeMysql, "db", 3306,
         "06 01 18 08 01 02 02 64 62 02 0C EA 01 00 01 00 01 00 01 00"},
        {"empty host, port 0", OutRemoteCallTypeNone, "", 0,
         "06 01 00 05 01 02 00 01 00 01 00 01 00 01 00 01 00"},
        {"negative port", OutRemoteCallTypeHTTP, "h", -2,
         "06 01 0C 06 01 02 01 68 01 FE 01 00 01 00 01 00 01 00"},
        {"type outside the table", 200, "h", 1,
         "06 01 C8 06 01 02 01 68 01 01 01 00 01 00 01 00 01 00"},
    };
    for (const auto& c : cases) {
        OutRemoteCall call = NewOutRemoteCall(c.callType, c.host, c.port);
        // The OR is zero only if all four fields are zero.
        EXPECT_EQ(call.RequestHash | call.ReceivedSID | call.ReceiveOID | call.DescriptionHash, 0);
        Buffer content;
        call.WriteRawContent(content);
        EXPECT_EQ(Hex(content), Norm(c.content)) << c.name;

        // Inside a profile element: the Nullable's size, 01, then the content.
        Buffer wrapped;
        {
            // The inner block ends the Writer before wrapped is compared below.
            base::Writer out(wrapped);
            WriteRawNullableOutRemoteCall(out, c.callType, c.host, c.port);
        }
        // The extra 1 is the flag byte. One size byte is enough only while this sum stays at 127
        // or less.
        Buffer prefix = {static_cast<uint8_t>(content.size() + 1), 0x01};
        EXPECT_EQ(Hex(wrapped), Hex(prefix) + " " + Norm(c.content)) << c.name;
    }
}

}  // namespace
}  // namespace tolvaren::types
