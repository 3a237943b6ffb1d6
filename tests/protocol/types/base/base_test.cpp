/*
 * Pins, byte for byte, how typed protocol values are serialised and how the writer builds the same
 * forms in place. A case pairs a write callback with expected hex text, and the shared table
 * runner gives it a fresh buffer, so cases cannot affect one another. The value tests compare a
 * tagged form that starts with a kind byte, a raw form that usually starts with a length, and the
 * bare content. The writer tests open regions, write elements and close them innermost first,
 * because a region's size is known only when it ends.
 */
#include "protocol/types/base/base.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "protocol/types/base/writer.h"
#include "support/hex.h"
#include "utils/failure.h"

namespace tolvaren::base {
namespace {

using testing::Hex;
using testing::Norm;

// The callback chooses both the value and the form it is written in, so one table can mix tagged,
// raw and content output.
struct Case {
    std::string name;
    std::function<void(Buffer&)> write;
    std::string hex;
};

void ExpectCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        Buffer buffer;
        c.write(buffer);
        EXPECT_EQ(Hex(buffer), Norm(c.hex)) << c.name;
    }
}

// Leaves a space after the last byte too, so expected texts may end in a space or hold two in a
// row; Norm has to even that out before the comparison.
std::string Repeat(std::string_view hexByte, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += hexByte;
        out += ' ';
    }
    return out;
}

// Moves a value into a heap object of its own type, because nullables, packs, maps and lists take
// their elements as owning pointers.
template <typename T>
std::unique_ptr<T> P(T value) {
    return std::make_unique<T>(std::move(value));
}

// The kind byte and the raw length byte happen to be equal for Byte (01) and Int16 (02), so only
// the wider kinds tell the two forms apart: Int is kind 03 but length 04. Numbers are big-endian
// two's complement. Int24 keeps the low 24 bits, so 2^24+1 comes out as 00 00 01.
TEST(TypedValue, FixedWidthKinds) {
    ExpectCases({
        {"null", [](Buffer& b) { Null().Write(b); }, "00"},
        {"byte tagged", [](Buffer& b) { Byte(5).Write(b); }, "01 05"},
        {"byte raw", [](Buffer& b) { Byte(5).WriteRaw(b); }, "01 05"},
        {"byte content", [](Buffer& b) { Byte(5).WriteRawContent(b); }, "05"},
        {"int16 -2 tagged", [](Buffer& b) { Int16(-2).Write(b); }, "02 FF FE"},
        {"int16 -2 raw", [](Buffer& b) { Int16(-2).WriteRaw(b); }, "02 FF FE"},
        {"int16 -2 content", [](Buffer& b) { Int16(-2).WriteRawContent(b); }, "FF FE"},
        {"int 1 tagged", [](Buffer& b) { Int(1).Write(b); }, "03 00 00 00 01"},
        {"int 1 raw", [](Buffer& b) { Int(1).WriteRaw(b); }, "04 00 00 00 01"},
        {"int 1 content", [](Buffer& b) { Int(1).WriteRawContent(b); }, "00 00 00 01"},
        {"int64 1 tagged", [](Buffer& b) { Int64(1).Write(b); }, "04 00 00 00 00 00 00 00 01"},
        {"int64 1 raw", [](Buffer& b) { Int64(1).WriteRaw(b); }, "08 00 00 00 00 00 00 00 01"},
        {"int64 -2 content", [](Buffer& b) { Int64(-2).WriteRawContent(b); },
         "FF FF FF FF FF FF FF FE"},
        {"float 1.0 tagged", [](Buffer& b) { Float(1.0f).Write(b); }, "05 3F 80 00 00"},
        {"float 1.0 raw", [](Buffer& b) { Float(1.0f).WriteRaw(b); }, "04 3F 80 00 00"},
        {"float -2.5 content", [](Buffer& b) { Float(-2.5f).WriteRawContent(b); }, "C0 20 00 00"},
        {"int24 70000", [](Buffer& b) { Int24(70000).Write(b); }, "07 01 11 70"},
        {"int24 -1", [](Buffer& b) { Int24(-1).Write(b); }, "07 FF FF FF"},
        {"int24 2^24+1", [](Buffer& b) { Int24((1 << 24) + 1).Write(b); }, "07 00 00 01"},
    });
}

// The length follows the magnitude, not the shortest two's complement form: -128 would fit one
// byte but takes two, as 128 does. From 2^55 to 2^55+90 the count stays at seven, so the top bit
// of those seven bytes is already part of the value; 2^55+91 is the first to take eight.
TEST(TypedValue, NumberForms) {
    constexpr int64_t p55 = int64_t{1} << 55;
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    struct NumberCase {
        int64_t value;
        std::string raw;
    } cases[] = {
        {0, "01 00"},
        {1, "01 01"},
        {-1, "01 FF"},
        {127, "01 7F"},
        {-127, "01 81"},
        {128, "02 00 80"},
        {-128, "02 FF 80"},
        {255, "02 00 FF"},
        {256, "02 01 00"},
        {32767, "02 7F FF"},
        {32768, "03 00 80 00"},
        {-32768, "03 FF 80 00"},
        {2147483647, "04 7F FF FF FF"},
        {-2147483648LL, "05 FF 80 00 00 00"},
        {p55 - 1, "07 7F FF FF FF FF FF FF"},
        {p55, "07 80 00 00 00 00 00 00"},
        {p55 + 90, "07 80 00 00 00 00 00 5A"},
        {p55 + 91, "08 00 80 00 00 00 00 00 5B"},
        {-(p55 + 90), "07 7F FF FF FF FF FF A6"},
        {-(p55 + 91), "08 FF 7F FF FF FF FF FF A5"},
        {int64_t{1} << 62, "08 40 00 00 00 00 00 00 00"},
        // The extreme values: eight bytes, their full two's complement.
        {max, "08 7F FF FF FF FF FF FF FF"},
        {min, "08 80 00 00 00 00 00 00 00"},
        {min + 1, "08 80 00 00 00 00 00 00 01"},
    };
    for (const auto& c : cases) {
        Buffer raw, big, content;
        Number(c.value).WriteRaw(raw);
        BigNumber(c.value).WriteRaw(big);
        Number(c.value).WriteRawContent(content);
        EXPECT_EQ(Hex(raw), Norm(c.raw)) << c.value;
        EXPECT_EQ(Hex(big), Norm(c.raw)) << c.value;
        // Drops the two digits of the length byte and the space after it: "02 00 80" becomes "00
        // 80".
        EXPECT_EQ(Hex(content), Norm(c.raw).substr(3)) << c.value;
    }
}

// The byte count is defined by a formula in IEEE double; check the integer form against it at
// every byte boundary and around the 2^55 band where the double rounding matters.
TEST(TypedValue, NumberByteCountFollowsDoubleFormula) {
    // The formula works on m+1. For m = 127 it gives (7+1)/8 = 1 byte, for 128 slightly more than
    // 1, so 2. For m = 2^55+90, m+1 rounds to the double 2^55+88, whose log2 rounds to exactly 55,
    // giving 7; for 2^55+91 it rounds to 2^55+96, whose log2 lands just above 55, giving 8.
    auto formula = [](uint64_t m) {
        return static_cast<int>(std::ceil((std::log2(static_cast<double>(m + 1)) + 1) / 8));
    };
    std::vector<uint64_t> magnitudes;
    // Stopping at 2^62 keeps p + 2 within int64_t, so the casts and the negation below cannot
    // overflow. At the lower end, bits = 1 makes p - 2 zero rather than wrapping around.
    for (int bits = 1; bits < 63; ++bits) {
        uint64_t p = uint64_t{1} << bits;
        for (uint64_t d : {p - 2, p - 1, p, p + 1, p + 2}) magnitudes.push_back(d);
    }
    // Two hundred consecutive values cover both sides of the step between offsets 90 and 91.
    for (uint64_t d = 0; d < 200; ++d) magnitudes.push_back((uint64_t{1} << 55) + d);
    for (uint64_t m : magnitudes) {
        EXPECT_EQ(MagnitudeByteCount(Magnitude(static_cast<int64_t>(m))), formula(m)) << m;
        EXPECT_EQ(MagnitudeByteCount(Magnitude(-static_cast<int64_t>(m))), formula(m)) << m;
    }
}

// Sizes up to 127 are a single byte. Larger ones get a marker equal to minus the number of bytes
// that follow, then the size in the same signed form as Number: 128 needs the two bytes 00 80, so
// the marker is -2, or FE; 32768 needs three, so FD. The leading 00 keeps the top bit from reading
// as a sign.
TEST(TypedValue, SizePrefix) {
    struct SizeCase {
        uint64_t size;
        std::string hex;
    } cases[] = {
        {0, "00"},
        {127, "7F"},
        {128, "FE 00 80"},
        {255, "FE 00 FF"},
        {256, "FE 01 00"},
        {32767, "FE 7F FF"},
        {32768, "FD 00 80 00"},
        {65536, "FD 01 00 00"},
        {8388607, "FD 7F FF FF"},
        {8388608, "FC 00 80 00 00"},
        {2147483648ULL, "FB 00 80 00 00 00"},
    };
    for (const auto& c : cases) {
        Buffer buffer;
        // The temporary writer is destroyed at the end of this statement, so the buffer is
        // compared only after the writer is done with it.
        Writer(buffer).SizeByte(c.size);
        EXPECT_EQ(Hex(buffer), Norm(c.hex)) << c.size;
    }
}

// The tagged kinds differ in the width of their length field: one byte after 11, two after 12,
// four after 13. The raw form uses the variable size prefix instead, so 200 characters start with
// FE 00 C8. A string list holds a two-byte count, then a two-byte length before each element.
TEST(TypedValue, Strings) {
    const std::string b200(200, 'a');
    ExpectCases({
        {"tiny hello", [](Buffer& b) { TinyString("hello").Write(b); }, "11 05 68 65 6C 6C 6F"},
        {"small hi", [](Buffer& b) { SmallString("hi").Write(b); }, "12 00 02 68 69"},
        {"string hi tagged", [](Buffer& b) { String("hi").Write(b); }, "13 00 00 00 02 68 69"},
        {"string hi raw", [](Buffer& b) { String("hi").WriteRaw(b); }, "02 68 69"},
        {"string hi content", [](Buffer& b) { String("hi").WriteRawContent(b); }, "68 69"},
        {"string empty raw", [](Buffer& b) { String().WriteRaw(b); }, "00"},
        {"string 200 raw", [&](Buffer& b) { String(b200).WriteRaw(b); },
         "FE 00 C8 " + Repeat("61", 200)},
        {"strings [ab]", [](Buffer& b) { Strings({"ab"}).Write(b); }, "2C 00 01 00 02 61 62"},
        {"empty strings", [](Buffer& b) { Strings().Write(b); }, "2C 00 00"},
    });
}

// Length field and bytes are cut together. Were only the length narrowed, 256 would wrap to 00 and
// the 256 characters after it would be read as the next fields.
TEST(TypedValue, OverlongStringsAreCutToTheirLengthField) {
    ExpectCases({
        {"tiny 256 keeps 255", [](Buffer& b) { TinyString(std::string(256, 'x')).Write(b); },
         "11 FF " + Repeat("78", 255)},
        {"small 65536 keeps 65535",
         [](Buffer& b) { SmallString(std::string(65536, 'x')).Write(b); },
         "12 FF FF " + Repeat("78", 65535)},
        {"strings element 65536 keeps 65535",
         [](Buffer& b) { Strings({std::string(65536, 'x')}).Write(b); },
         "2C 00 01 FF FF " + Repeat("78", 65535)},
        {"map key 256 keeps 255",
         [](Buffer& b) {
             Map m;
             m.Set(std::string(256, 'k'), P(Byte(1)));
             m.Write(b);
         },
         "32 00 00 00 01 FF " + Repeat("6B", 255) + " 01 01"},
    });
    // The element count is capped in the same way. Each of the 65535 empty strings kept still
    // writes its two length bytes, which after the kind byte and the two count bytes gives 3 + 2 *
    // 65535 = 131073 bytes.
    Strings many;
    many.Data.assign(65536, "");
    Buffer buffer;
    many.Write(buffer);
    EXPECT_EQ(buffer.size(), 3u + 2u * 65535u);
    EXPECT_EQ(Hex(Buffer(buffer.begin(), buffer.begin() + 3)), "2C FF FF");
}

// Text with exactly four dot-separated parts gives four bytes; with another number of parts
// nothing is written, not even a length. Each part is parsed as a signed number and keeps its low
// byte: 300 is 0x12C, so 2C, and 4444 is 0x115C, so 5C. Empty or non-numeric parts count as 0, and
// numbers too large for the type end in FF, or 00 when negative.
TEST(TypedValue, Ipv4) {
    struct Ipv4Case {
        std::string text, raw, content;
    } cases[] = {
        {"10.0.0.1", "04 0A 00 00 01", "0A 00 00 01"},
        {"300.1.2.-1", "04 2C 01 02 FF", "2C 01 02 FF"},
        {"+5.x.1.2", "04 05 00 01 02", "05 00 01 02"},
        {"1..2.3", "04 01 00 02 03", "01 00 02 03"},
        {"1.2.3.", "04 01 02 03 00", "01 02 03 00"},
        {"01.002.3.4444", "04 01 02 03 5C", "01 02 03 5C"},
        {"255.255.255.255", "04 FF FF FF FF", "FF FF FF FF"},
        {"99999999999999999999.-99999999999999999999.-.+", "04 FF 00 00 00", "FF 00 00 00"},
        {"1.2.3", "", ""},
        {"1.2.3.4.5", "", ""},
        {"", "", ""},
        {"....", "", ""},
    };
    for (const auto& c : cases) {
        Buffer raw, content;
        Ipv4(c.text).WriteRaw(raw);
        Ipv4(c.text).WriteRawContent(content);
        EXPECT_EQ(Hex(raw), Norm(c.raw)) << c.text;
        EXPECT_EQ(Hex(content), Norm(c.content)) << c.text;
    }
}

// An absent nullable is the single byte 00. A present one has a size that covers a 01 marker plus
// the content, so a present but empty value, 01 01, stays distinct from an absent one. A pack's
// body is an element count followed by the elements in raw form.
TEST(TypedValue, NullableAndPack) {
    ExpectCases({
        {"nullable absent", [](Buffer& b) { Nullable().WriteRaw(b); }, "00"},
        {"nullable string ab", [](Buffer& b) { Nullable(P(String("ab"))).WriteRaw(b); },
         "03 01 61 62"},
        {"nullable ipv4", [](Buffer& b) { Nullable(P(Ipv4("10.0.0.1"))).WriteRaw(b); },
         "05 01 0A 00 00 01"},
        {"nullable bad ipv4", [](Buffer& b) { Nullable(P(Ipv4("1.2.3"))).WriteRaw(b); }, "01 01"},
        {"nullable empty string", [](Buffer& b) { Nullable(P(String())).WriteRaw(b); }, "01 01"},
        {"nullable helper string", [](Buffer& b) { Writer(b).RawNullableString("ab"); },
         "03 01 61 62"},
        {"nullable helper ipv4", [](Buffer& b) { Writer(b).RawNullableIpv4("10.0.0.1"); },
         "05 01 0A 00 00 01"},
        {"nullable helper bad ipv4", [](Buffer& b) { Writer(b).RawNullableIpv4(""); }, "01 01"},
        {"pack raw",
         [](Buffer& b) {
             Pack p;
             // The null element still counts and takes one byte, 00. The body is 1 for the count,
             // 2 for the byte, 1 for the null and 3 for the string, hence the size 07.
             p.Add(P(Byte(5))).Add(nullptr).Add(P(String("ab")));
             p.WriteRaw(b);
         },
         "07 03 01 05 00 02 61 62"},
        {"pack content",
         [](Buffer& b) {
             Pack p;
             p.Add(P(Byte(5))).Add(nullptr).Add(P(String("ab")));
             p.WriteRawContent(b);
         },
         "03 01 05 00 02 61 62"},
        {"empty pack raw", [](Buffer& b) { Pack().WriteRaw(b); }, "01 00"},
        {"empty pack content", [](Buffer& b) { Pack().WriteRawContent(b); }, "00"},
        {"nullable of pack",
         [](Buffer& b) {
             auto inner = std::make_unique<Pack>();
             inner->Add(P(String("db"))).Add(P(Number(3306)));
             Nullable(std::move(inner)).WriteRaw(b);
         },
         "08 01 02 02 64 62 02 0C EA"},
        // Bodies of 128 bytes and more get a longer prefix: the body moves behind it.
        {"pack body 204 bytes",
         [](Buffer& b) {
             // The body is 1 count byte, a 3-byte string prefix and 200 characters: 204, or CC.
             Pack p;
             p.Add(P(String(std::string(200, 'a'))));
             p.WriteRaw(b);
         },
         "FE 00 CC 01 FE 00 C8 " + Repeat("61", 200)},
        {"nested long bodies",
         [](Buffer& b) {
             // Both levels need the long prefix. The inner body is 1 + 3 + 130 = 134 (86); the
             // outer one is 1 + 2 for the byte + 3 for the inner prefix + 134 = 140 (8C).
             auto inner = std::make_unique<Pack>();
             inner->Add(P(String(std::string(130, 'a'))));
             Pack outer;
             outer.Add(P(Byte(9))).Add(std::move(inner));
             outer.WriteRaw(b);
         },
         "FE 00 8C 02 01 09 FE 00 86 01 FE 00 82 " + Repeat("61", 130)},
        {"pack body exactly 127",
         [](Buffer& b) {
             // The body is 1 + 1 + 125 = 127, the largest size that still fits a one-byte prefix.
             Pack p;
             p.Add(P(String(std::string(125, 'a'))));
             p.WriteRaw(b);
         },
         "7F 01 7D " + Repeat("61", 125)},
        {"pack body exactly 128",
         [](Buffer& b) {
             // One character more makes the body 128, and the prefix grows from one byte to three.
             Pack p;
             p.Add(P(String(std::string(126, 'a'))));
             p.WriteRaw(b);
         },
         "FE 00 80 01 7E " + Repeat("61", 126)},
    });
}

// The message is part of what is checked, so the exception is caught by hand. Any other exception
// type passes this handler and fails the test through gtest.
TEST(TypedValue, NullableHasNoContentForm) {
    Buffer buffer;
    try {
        Nullable(P(Byte(1))).WriteRawContent(buffer);
        FAIL() << "no failure";
    } catch (const utils::Failure& failure) {
        EXPECT_STREQ(failure.what(), "nullable doesn't implement WriteRawContent");
    }
}

// Maps (32) and lists (31) write a four-byte count and then values in tagged form, unlike packs,
// whose elements are raw. A map key has a one-byte length and no kind byte.
TEST(TypedValue, Containers) {
    ExpectCases({
        {"map a -> int 1",
         [](Buffer& b) {
             Map m;
             m.Set("a", P(Int(1)));
             m.Write(b);
         },
         "32 00 00 00 01 01 61 03 00 00 00 01"},
        {"empty map", [](Buffer& b) { EmptyMap().Write(b); }, "32 00 00 00 00"},
        {"list [byte 1]",
         [](Buffer& b) {
             List l;
             l.Data.push_back(P(Byte(1)));
             l.Write(b);
         },
         "31 00 00 00 01 01 01"},
        {"map set replaces",
         [](Buffer& b) {
             Map m;
             m.Set("a", P(Byte(1)));
             // Setting an existing key must leave the count at 1, with only the second value
             // written.
             m.Set("a", P(Byte(2)));
             m.Write(b);
         },
         "32 00 00 00 01 01 61 01 02"},
    });
    Map m;
    m.Set("k", P(Int(7)));
    // ASSERT ends the test on a missing key, since the next line dereferences the result of
    // looking up the same key.
    ASSERT_NE(m.Get("k"), nullptr);
    EXPECT_EQ(m.Get<Int>("k")->Data, 7);
    EXPECT_EQ(m.Get<Byte>("k"), nullptr);  // of another kind
    EXPECT_EQ(m.Get("x"), nullptr);
}

// The two bytes already in the buffer must survive, which shows that the writer appends. The inner
// scope destroys the writer before the final comparison.
TEST(Writer, GrowsBehindEarlierContentAndTrimsWhenDone) {
    Buffer buffer = {0xAA, 0xBB};
    {
        Writer out(buffer);
        // 300 is 0x012C, so each number takes three bytes, 02 01 2C, and the loop adds 3000 in
        // total.
        for (int i = 0; i < 1000; ++i) out.RawNumber(300);
        const auto pack = out.BeginPack(1);
        out.RawString(std::string(300, 'z'));
        out.End(pack);
        // After this call the buffer's size is exact while the writer still exists. The pack adds
        // a 3-byte prefix, 1 count byte, the string's own 3-byte prefix and 300 characters.
        out.Finish();
        EXPECT_EQ(buffer.size(), 2u + 3000u + 3u + 1u + 3u + 300u);
        out.RawInt64(-1);  // usable after Finish
    }
    std::string expected = "AA BB " + Repeat("02 01 2C", 1000) + "FE 01 30 01 FE 01 2C " +
                           Repeat("7A", 300) + "08 FF FF FF FF FF FF FF FF";
    EXPECT_EQ(Hex(buffer), Norm(expected));
}

// A region's size is what was written between Begin and End; a size of 128 or more moves the body
// to make room.
TEST(Writer, SizesARegionWhenItEnds) {
    ExpectCases({
        {"nested packs",
         [](Buffer& b) {
             Writer out(b);
             const auto outer = out.BeginPack(4);
             out.RawByte(5);
             out.Absent();
             // The inner pack is one element of the outer four, whatever it holds. It must end
             // before the outer one, whose size includes it: 1 + 2 + 1 + 4 + 3 = 11, or 0B.
             const auto inner = out.BeginPack(1);
             out.RawNumber(1);
             out.End(inner);
             out.RawString("ab");
             out.End(outer);
         },
         "0B 04 01 05 00 03 01 01 01 02 61 62"},
        {"nullable pack",
         [](Buffer& b) {
             Writer out(b);
             // One End closes both layers, as they share a single size: the 01 marker, the count
             // 02 and two elements of two bytes make 06.
             const auto nullable = out.BeginNullablePack(2);
             out.RawString("h");
             out.RawNumber(80);
             out.End(nullable);
         },
         "06 01 02 01 68 01 50"},
        {"empty pack",
         [](Buffer& b) {
             Writer out(b);
             out.End(out.BeginPack(0));
         },
         "01 00"},
        {"130 counted",
         [](Buffer& b) {
             Writer out(b);
             // A counted region starts with its element count alone; no byte size is written.
             const auto counted = out.BeginCounted(130);
             for (int i = 0; i < 130; ++i) out.Absent();
             out.End(counted);
         },
         "FE 00 82 " + Repeat("00", 130)},
        {"200 in a pack",
         [](Buffer& b) {
             Writer out(b);
             // Here the count itself needs three bytes, so the body is 3 + 200 * 2 = 403, or
             // 0x193.
             const auto pack = out.BeginPack(200);
             for (int i = 0; i < 200; ++i) out.RawByte(1);
             out.End(pack);
         },
         "FE 01 93 FE 00 C8 " + Repeat("01 01", 200)},
    });
}

// A count stated at Begin that the elements written do not match stops a debug build at End, so
// every test that writes a record guards its count.
TEST(WriterDeathTest, StatedCountMustMatchTheElementsWritten) {
    Buffer buffer;
    Writer out(buffer);
    // Three elements are stated but only two follow, the byte and the inner pack; the number
    // inside the inner pack counts towards that pack alone.
    const auto pack = out.BeginPack(3);
    out.RawByte(1);
    const auto inner = out.BeginPack(1);
    out.RawNumber(2);
    out.End(inner);  // one element of the outer pack
    // In a debug build the statement runs in a child process that has to die with this text. With
    // NDEBUG defined it simply runs here and no death is expected.
    EXPECT_DEBUG_DEATH(out.End(pack), "stated element count");
}

}  // namespace
}  // namespace tolvaren::base
