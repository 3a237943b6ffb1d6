/*
 * Compares the bytes of the garbage collection records and the database connection record with
 * expected hex. Each case builds a record with a small helper or by Append, writes it into a fresh
 * Buffer and compares the text form. The WriteRaw forms start with a four-byte record number,
 * while DBConnection::Write produces a tagged pack.
 */
#include "protocol/types/gc.h"

#include <gtest/gtest.h>

#include <functional>

#include "protocol/types/db_connection.h"
#include "support/hex.h"

namespace tolvaren::types {
namespace {

using base::Buffer;
using testing::Hex;
using testing::HexOf;
using testing::Norm;

GCTime Time(int64_t v) {
    GCTime r;
    r.Time = v;
    return r;
}

GCCount Count(int64_t v) {
    GCCount r;
    r.Count = v;
    return r;
}

// InstanceId goes out with four bytes, but both counts get a 24-bit field that keeps the low bits:
// (1 << 24) + 5 is written as 00 00 05, and -1 as FF FF FF.
DBConnection Connections(int32_t instanceId, int32_t total, int32_t active) {
    DBConnection r;
    r.InstanceId = instanceId;
    r.Total = total;
    r.Active = active;
    return r;
}

// Time and count follow the record number without a size of their own, so 300 is just 01 2C.
TEST(GCRecords, Write) {
    struct Case {
        std::string name;
        std::function<void(Buffer&)> write;
        std::string hex;
    } cases[] = {
        {"time 5", [](Buffer& b) { Time(5).WriteRaw(b); }, "00 00 00 11 05"},
        {"time 0", [](Buffer& b) { Time(0).WriteRaw(b); }, "00 00 00 11 00"},
        {"count 300", [](Buffer& b) { Count(300).WriteRaw(b); }, "00 00 00 12 01 2C"},
        {"count -1", [](Buffer& b) { Count(-1).WriteRaw(b); }, "00 00 00 12 FF"},
        {"generations, none", [](Buffer& b) { NewGCGenerationTime().WriteRaw(b); },
         "00 00 00 13 00"},
        {"generation 0 -> 10",
         [](Buffer& b) {
             GCGenerationTime g = NewGCGenerationTime();
             // The pack size 0x10 is 16 bytes: 1 for the element count, 1 + 12 for the name and 2
             // for the value.
             g.Append("Generation 0", 10);
             g.WriteRaw(b);
         },
         "00 00 00 13 01 10 02 0C " + HexOf("Generation 0") + " 01 0A"},
        {"append replaces",
         [](Buffer& b) {
             GCGenerationTime g = NewGCGenerationTime();
             g.Append("g", 1);
             // A second Append with the same name replaces the value, so one entry with 2 is
             // written.
             g.Append("g", 2);
             g.WriteRaw(b);
         },
         "00 00 00 13 01 05 02 01 67 01 02"},
        {"db connection", [](Buffer& b) { Connections(1, 10, 3).Write(b); },
         "00 CE 03 00 00 00 01 07 00 00 0A 07 00 00 03"},
        {"db connection, counts past 24 bits",
         [](Buffer& b) { Connections(-1, (1 << 24) + 5, -1).Write(b); },
         "00 CE 03 FF FF FF FF 07 00 00 05 07 FF FF FF"},
    };
    for (const auto& c : cases) {
        Buffer buffer;
        c.write(buffer);
        EXPECT_EQ(Hex(buffer), Norm(c.hex)) << c.name;
    }
}

// The entries have no fixed order, so each pack is searched for on its own and the total size
// rules out extras.
TEST(GCRecords, GenerationsInAnyOrder) {
    GCGenerationTime g = NewGCGenerationTime();
    g.Append("Generation 0", 10);
    g.Append("Generation 1", 20);
    g.Append("Generation 2", 30);
    Buffer buffer;
    g.WriteRaw(buffer);
    const std::string hex = Hex(buffer);
    // Five bytes in hex with spaces between them are 5 * 3 - 1 = 14 characters.
    EXPECT_EQ(hex.substr(0, 14), "00 00 00 13 03");
    // Each string starts with the last character of the name, 30 for "0", followed by the value's
    // size and the value.
    for (const char* entry : {"30 01 0A", "31 01 14", "32 01 1E"}) {
        const std::string pack = "10 02 0C " + HexOf("Generation ").substr(0, 32) + " " + entry;
        EXPECT_NE(hex.find(pack), std::string::npos) << pack;
    }
    // Five header bytes, then three packs of 16 bytes with one size byte each: 56 in all.
    EXPECT_EQ(buffer.size(), 5u + 3 * 17);
}

}  // namespace
}  // namespace tolvaren::types
