/*
 * Checks the bytes of a transaction record. Each case starts from the same example, changes some
 * of its fields and writes it to a fresh Buffer, so a row shows just how its changes alter the
 * output.
 */
#include "protocol/types/transaction.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/hex.h"

namespace tolvaren::types {
namespace {

using base::Buffer;
using testing::Hex;
using testing::Norm;

// Fields not set here keep their defaults, which the first row shows as zeros or empty values. The
// service hash is the one TextHash gives for "abc".
Transaction Example() {
    Transaction t;
    t.Id = 1;
    t.Elapsed = 100;
    t.ElapsedCpu = 20;
    t.EndTime = 1500000000000;
    t.SqlCount = 2;
    t.SqlTime = 30;
    t.ExternalCallCount = 1;
    t.ExternalCallTime = 40;
    t.ClientAddress = "10.0.0.1";
    t.ServiceHash = 891568578;
    return t;
}

TEST(Transaction, Write) {
    struct Case {
        std::string name;
        std::function<void(Transaction&)> change;
        std::string hex;
    } cases[] = {
        {"example", [](Transaction&) {},
         "00 00 00 06 16 01 05 06 01 5D 3E F7 98 00 01 64 01 14 01 02 01 1E 01 01 01 28 01 00 01 "
         "00 08 00 00 00 00 00 00 00 01 05 01 0A 00 00 01 01 00 01 00 01 01 01 00 02 00 00 00 04 "
         "35 "
         "24 41 C2 00 01 00 01 00"},
        {"id above 2^63, bad address, guid, error -1",
         [](Transaction& t) {
             // The id has a fixed eight-byte field, so values above 2^63 keep all their bits.
             t.Id = 0xFFFFFFFFFFFFFFFEULL;
             // An empty address is written as 01 01: present, with no bytes behind the flag.
             t.ClientAddress = "";
             t.Guid = "g1";
             // The error code takes two bytes whatever its value, here 02 FF FF.
             t.ErrorCode = -1;
             t.Wmonid = -2;
             t.UserHash = 300;
             // -129 no longer fits in one signed byte, so it becomes 02 FF 7F, while -2 above
             // needs only 01 FE.
             t.BrowserInfoHash = -129;
         },
         "00 00 00 06 16 01 05 06 01 5D 3E F7 98 00 01 64 01 14 01 02 01 1E 01 01 01 28 01 00 01 "
         "00 08 FF FF FF FF FF FF FF FE 01 01 01 FE 02 01 2C 03 01 67 31 02 FF 7F 02 FF FF 00 04 "
         "35 24 41 C2 00 01 00 01 00"},
    };
    for (const auto& c : cases) {
        // A new copy for each row keeps one row's changes out of the next.
        Transaction t = Example();
        c.change(t);
        Buffer buffer;
        t.Write(buffer);
        EXPECT_EQ(Hex(buffer), Norm(c.hex)) << c.name;
    }
    Buffer example;
    Example().Write(example);
    EXPECT_EQ(example.size(), 67u);
}

}  // namespace
}  // namespace tolvaren::types
