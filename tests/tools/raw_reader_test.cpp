/*
 * Decodes hand-written byte strings with RawReader and checks both the values and the place where
 * reading ends. Unhex supplies the bytes, and a read takes its bytes off the front, so the order
 * of the calls has to follow the layout. Raw forms begin with a size prefix, tagged forms with a
 * kind tag. RawNullable and Raw give a further reader over the body, which is how nested packs are
 * walked. Empty and ExpectEnd then show that nothing was left over, and malformed input has to end
 * in utils::Failure with an exact message.
 */
#include "common/raw_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/hex.h"
#include "utils/failure.h"

namespace tolvaren::tools {
namespace {

using testing::Unhex;

// One row of the two integer tables. expected is signed because RawNumber yields negative values;
// the size test casts it to uint64_t before comparing.
struct IntCase {
    const char* name;
    const char* hex;
    int64_t expected;
};

TEST(RawReader, SizePrefixes) {
    // Sizes up to 127 are their own single byte. Above that a marker tells the width, from FE for
    // two bytes down to FB for five, high byte first. The widths change where signed integers run
    // out: 32767 is FE 7F FF, but 32768 moves on to FD 00 80 00.
    const IntCase cases[] = {
        {"zero", "00", 0},
        {"largest one-byte", "7F", 127},
        {"128 takes FE and two bytes", "FE 00 80", 128},
        {"255", "FE 00 FF", 255},
        {"256", "FE 01 00", 256},
        {"32767", "FE 7F FF", 32767},
        {"32768 takes three bytes", "FD 00 80 00", 32768},
        {"65536", "FD 01 00 00", 65536},
        {"2^23 takes four bytes", "FC 00 80 00 00", 8388608},
        {"2^31 takes five bytes", "FB 00 80 00 00 00", int64_t{1} << 31},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = Unhex(c.hex);
        RawReader r(bytes);
        EXPECT_EQ(r.SizePrefix(), static_cast<uint64_t>(c.expected)) << c.name;
        EXPECT_TRUE(r.Empty()) << c.name;
    }
}

TEST(RawReader, NumberRawForms) {
    // Behind the size the body is big-endian two's complement, extended from its first bit: 81 is
    // -127, while 128 needs the leading zero byte of 00 80 to stay positive. -128 comes as FF 80,
    // one byte longer than two's complement requires, and so do -32768 and -2^31.
    const IntCase cases[] = {
        {"0", "01 00", 0},
        {"1", "01 01", 1},
        {"-1", "01 FF", -1},
        {"127", "01 7F", 127},
        {"-127", "01 81", -127},
        {"128", "02 00 80", 128},
        {"-128", "02 FF 80", -128},
        {"255", "02 00 FF", 255},
        {"256", "02 01 00", 256},
        {"32767", "02 7F FF", 32767},
        {"32768", "03 00 80 00", 32768},
        {"-32768", "03 FF 80 00", -32768},
        {"2^31-1", "04 7F FF FF FF", 2147483647},
        {"-2^31", "05 FF 80 00 00 00", -2147483648LL},
        {"2^55-1", "07 7F FF FF FF FF FF FF", (int64_t{1} << 55) - 1},
        {"2^62", "08 40 00 00 00 00 00 00 00", int64_t{1} << 62},
        {"2^64-1 as a start time", "01 FF", -1},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = Unhex(c.hex);
        RawReader r(bytes);
        EXPECT_EQ(r.RawNumber(), c.expected) << c.name;
        EXPECT_TRUE(r.Empty()) << c.name;
        // The content form is the body alone.
        RawReader content(bytes.data() + 1, bytes.size() - 1);
        // Skipping one byte drops the whole prefix, because the longest body here has 8 bytes and
        // prefixes grow only from 128 on.
        EXPECT_EQ(content.NumberContent(), c.expected) << c.name;
    }
}

TEST(RawReader, FixedWidthRawAndTaggedForms) {
    // The leading 04 of a raw Int or Float is a byte count; the 05, 07 and 03 further on are kind
    // tags. So 04 3F 80 00 00 and 05 3F 80 00 00 both give 1.0.
    std::vector<uint8_t> bytes = Unhex(
        "01 05  02 FF FE  04 00 00 00 01  08 00 00 00 00 00 00 00 01  04 3F 80 00 00"
        "  05 3F 80 00 00  07 01 11 70  07 FF FF FF  03 00 00 00 01");
    RawReader r(bytes);
    EXPECT_EQ(r.RawByte(), 5);
    EXPECT_EQ(r.RawInt16(), -2);
    EXPECT_EQ(r.RawInt(), 1);
    EXPECT_EQ(r.RawInt64(), 1);
    EXPECT_EQ(r.RawFloat(), 1.0f);
    r.Tag(base::TagFloat);
    EXPECT_EQ(r.F32(), 1.0f);
    r.Tag(base::TagInt24);
    // 01 11 70 is 65536 + 4464 = 70000. The next value, FF FF FF, must come out as 16777215, so
    // the three bytes are not sign-extended.
    EXPECT_EQ(r.U24(), 70000u);
    r.Tag(base::TagInt24);
    EXPECT_EQ(r.U24(), 0xFFFFFFu);
    auto tagged = r.Tagged();
    // Tagged picks the type from the tag, so the cast checks that 03 produced an Int, and the
    // assertion ends the test before a null pointer is used.
    auto* i = dynamic_cast<const base::Int*>(tagged.get());
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->Data, 1);
    EXPECT_TRUE(r.Empty());
}

TEST(RawReader, StringsNullablesAndPacks) {
    std::vector<uint8_t> long_string = Unhex("FE 00 C8");
    long_string.insert(long_string.end(), 200, 'x');
    RawReader l(long_string);
    EXPECT_EQ(l.RawString(), std::string(200, 'x'));

    std::vector<uint8_t> bytes = Unhex(
        "02 68 69  00"               // String hi, empty String
        "00  03 01 61 62"            // Nullable absent, Nullable of String ab
        "05 01 0A 00 00 01  01 01"   // Nullable of Ipv4 10.0.0.1, of a malformed Ipv4
        "05 01 2C 01 02 FF"          // Nullable of Ipv4 300.1.2.-1
        "07 03 01 05 00 02 61 62");  // Pack of [Byte 5, absent, String ab]
    RawReader r(bytes);
    EXPECT_EQ(r.RawString(), "hi");
    EXPECT_EQ(r.RawString(), "");
    EXPECT_FALSE(r.RawNullable().has_value());
    auto ab = r.RawNullable();
    ASSERT_TRUE(ab.has_value());
    EXPECT_EQ(ab->Rest(), "ab");
    EXPECT_EQ(r.RawNullable()->Ipv4Content(), "10.0.0.1");
    // The body is the flag 01 alone: present, but without content, which reads as empty text.
    // Three bytes of content would be a failure.
    EXPECT_EQ(r.RawNullable()->Ipv4Content(), "");
    // 2C is 44, the low byte of 300, and FF is the low byte of -1; the bytes are shown unsigned.
    EXPECT_EQ(r.RawNullable()->Ipv4Content(), "44.1.2.255");

    // 07 is the size of the pack, and its bytes are the count 3 and elements of 2, 1 and 3 bytes.
    RawReader pack = r.Raw();
    EXPECT_TRUE(r.Empty());
    ASSERT_EQ(pack.Count(), 3u);
    EXPECT_EQ(pack.RawByte(), 5);
    EXPECT_TRUE(pack.Raw().Empty());  // the absent element
    EXPECT_EQ(pack.RawString(), "ab");
    pack.ExpectEnd("pack");
}

// The whole 67-byte transaction record, read element by element as the data server reads it.
TEST(RawReader, ReadsATransactionRecord) {
    std::vector<uint8_t> bytes = Unhex(
        "00 00 00 06 16 01 05 06 01 5D 3E F7 98 00 01 64 01 14 01 02 01 1E 01 01 01 28 01 00 01 "
        "00 08 00 00 00 00 00 00 00 01 05 01 0A 00 00 01 01 00 01 00 01 01 01 00 02 00 00 00 04 "
        "35 24 41 C2 00 01 00 01 00");
    ASSERT_EQ(bytes.size(), 67u);
    RawReader r(bytes);
    EXPECT_EQ(r.U32(), 6u);
    // 0x16 is 22, and the reads from here to ExpectEnd match it one for one; one added or left out
    // would shift those behind it.
    ASSERT_EQ(r.Count(), 22u);
    EXPECT_EQ(r.RawByte(), 5);
    const int64_t numbers[] = {1500000000000, 100, 20, 2, 30, 1, 40, 0, 0};
    for (int64_t n : numbers) EXPECT_EQ(r.RawNumber(), n);
    EXPECT_EQ(r.RawInt64(), 1);
    EXPECT_EQ(r.RawNullable()->Ipv4Content(), "10.0.0.1");
    EXPECT_EQ(r.RawNumber(), 0);  // Wmonid
    EXPECT_EQ(r.RawNumber(), 0);  // UserHash
    EXPECT_EQ(r.RawNullable()->Rest(), "");
    EXPECT_EQ(r.RawNumber(), 0);  // BrowserInfoHash
    EXPECT_EQ(r.RawInt16(), 0);
    EXPECT_TRUE(r.Raw().Empty());
    EXPECT_EQ(r.RawInt(), 891568578);
    EXPECT_TRUE(r.Raw().Empty());
    EXPECT_EQ(r.RawNumber(), 0);
    EXPECT_EQ(r.RawNumber(), 0);
    r.ExpectEnd("transaction");
}

// The profile element of a DB statement embeds an outgoing call inside a Nullable.
TEST(RawReader, ReadsNestedPacksInsideANullable) {
    // 0x15 = 21 bytes follow: the flag, the count 6, 01 18 for 24, the address in 9 bytes, and
    // four zeros of 2 bytes. The address is its size 8, flag, count 2, db, and 0C EA = 3306.
    std::vector<uint8_t> bytes =
        Unhex("15 01 06 01 18 08 01 02 02 64 62 02 0C EA 01 00 01 00 01 00 01 00");
    RawReader r(bytes);
    auto call = r.RawNullable();
    ASSERT_TRUE(call.has_value());
    ASSERT_EQ(call->Count(), 6u);
    EXPECT_EQ(call->RawByte(), 24);
    auto address = call->RawNullable();
    ASSERT_TRUE(address.has_value());
    ASSERT_EQ(address->Count(), 2u);
    EXPECT_EQ(address->RawString(), "db");
    EXPECT_EQ(address->RawNumber(), 3306);
    address->ExpectEnd("address");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(call->RawNumber(), 0);
    call->ExpectEnd("call");
    EXPECT_TRUE(r.Empty());
}

TEST(RawReader, MalformedFormsAreReported) {
    struct Case {
        const char* name;
        const char* hex;
        void (*read)(RawReader&);
        const char* message;
    } cases[] = {
        {"cut-short field", "00 00 01", [](RawReader& r) { r.U32(); },
         "32-bit field cut short: 4 bytes needed, 3 left"},
        {"body longer than the rest", "05 01 02", [](RawReader& r) { r.RawString(); },
         "raw value cut short: 5 bytes stated, 2 left"},
        {"size prefix without a size", "80", [](RawReader& r) { r.SizePrefix(); },
         "size prefix 0x80 states no size"},
        {"Number of nine bytes", "09 00 00 00 00 00 00 00 00 01",
         [](RawReader& r) { r.RawNumber(); }, "Number of 9 bytes"},
        {"Int of two bytes", "02 00 01", [](RawReader& r) { r.RawInt(); }, "Int of 2 bytes"},
        {"Nullable without its flag", "02 02 61", [](RawReader& r) { r.RawNullable(); },
         "Nullable with the flag 0x02 instead of 0x01"},
        {"Ipv4 of three bytes", "04 01 0A 00 00",
         [](RawReader& r) { r.RawNullable()->Ipv4Content(); }, "Ipv4 of 3 bytes"},
        {"wrong tag", "03 00 00 00 01", [](RawReader& r) { r.Tag(base::TagFloat); },
         "kind tag 0x03 where 0x05 belongs"},
        {"bytes left over", "01 05 00",
         [](RawReader& r) {
             r.RawByte();
             r.ExpectEnd("record");
         },
         "record has 1 bytes too many"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = Unhex(c.hex);
        RawReader r(bytes);
        try {
            c.read(r);
            // Marks the test as failed and goes on, so the remaining rows still run.
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const utils::Failure& failure) {
            EXPECT_STREQ(failure.what(), c.message) << c.name;
        }
    }
}

}  // namespace
}  // namespace tolvaren::tools
