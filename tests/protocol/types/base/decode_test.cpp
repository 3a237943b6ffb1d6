/*
 * Runs Decode over hand-written bytes and over the output of the value types, and compares results
 * as text. Describe turns a value tree into a string that names each kind, DecodeHex adds how many
 * bytes were left, and DecodeFailure returns the failure text with anything logged. Input that
 * ends early mostly reads as zeros or empty values, while unknown tags, absent elements, too much
 * nesting and overlong strings must fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/types/base/base.h"
#include "support/hex.h"
#include "utils/bounds.h"
#include "utils/failure.h"

namespace tolvaren::base {
namespace {

using testing::HexOf;
using testing::Unhex;

// A short readable form of a decoded value that names its exact kind.
std::string Describe(const Type* value) {
    if (value == nullptr) return "absent";
    if (auto* v = dynamic_cast<const Byte*>(value)) return "Byte(" + std::to_string(v->Data) + ")";
    if (auto* v = dynamic_cast<const Int16*>(value))
        return "Int16(" + std::to_string(v->Data) + ")";
    if (auto* v = dynamic_cast<const Int*>(value)) return "Int(" + std::to_string(v->Data) + ")";
    if (auto* v = dynamic_cast<const Int64*>(value))
        return "Int64(" + std::to_string(v->Data) + ")";
    if (auto* v = dynamic_cast<const TinyString*>(value))
        return "TinyString(" + HexOf(v->Data) + ")";
    if (auto* v = dynamic_cast<const SmallString*>(value)) {
        // String contents are shown as hex, so bytes filled in with zero are visible in the
        // expected text.
        return "SmallString(" + HexOf(v->Data) + ")";
    }
    if (auto* v = dynamic_cast<const String*>(value)) return "String(" + HexOf(v->Data) + ")";
    if (auto* v = dynamic_cast<const Strings*>(value)) {
        std::string out = "Strings[";
        for (const auto& s : v->Data) out += "(" + HexOf(s) + ")";
        return out + "]";
    }
    if (auto* v = dynamic_cast<const List*>(value)) {
        std::string out = "List[";
        // Recurses through the elements. The semicolon behind each one keeps List[List[Byte(7);];]
        // unambiguous.
        for (const auto& e : v->Data) out += Describe(e.get()) + ";";
        return out + "]";
    }
    if (auto* v = dynamic_cast<const Map*>(value)) {
        std::string out = "Map{";
        for (const auto& [k, e] : v->Data) out += k + ":" + Describe(e.get()) + ";";
        return out + "}";
    }
    // Matches no expected text, so a kind not handled above makes the comparison fail.
    return "unexpected kind";
}

struct Decoded {
    std::string value;
    // Bytes Decode did not consume.
    size_t left;
};

Decoded DecodeHex(const std::vector<uint8_t>& bytes) {
    const uint8_t* data = bytes.data();
    size_t size = bytes.size();
    std::unique_ptr<Type> value = Decode(data, size);
    // Data and size must move together: whatever was taken off the size, the pointer has to have
    // advanced by.
    EXPECT_EQ(data, bytes.data() + (bytes.size() - size));
    return {Describe(value.get()), size};
}

// The failure text and what was logged.
struct Failed {
    std::string text, log;
};

Failed DecodeFailure(const std::vector<uint8_t>& bytes) {
    ::testing::internal::CaptureStderr();
    // Declared outside the try block, since the text is set on either path and the log only after
    // both.
    Failed out;
    try {
        const uint8_t* data = bytes.data();
        size_t size = bytes.size();
        Decode(data, size);
        // Not a text Decode throws in these tests, so input that decodes by mistake shows up in
        // the comparison.
        out.text = "no failure";
    } catch (const utils::Failure& failure) {
        out.text = failure.what();
    }
    // Ends the capture on both paths. Leaving it open would break the next call, as only one
    // capture of stderr can be active.
    out.log = ::testing::internal::GetCapturedStderr();
    return out;
}

// Decode reads one value and leaves the rest, so 01 05 FF gives Byte(5) with one byte left. A
// fixed-width value cut short becomes 0 and uses up the remaining bytes: 03 00 01 is Int(0), not
// 1. A string cut short keeps its stated length and is filled with zeros. When a map repeats a
// key, the last value wins.
TEST(Decode, ReadsEachKind) {
    struct Case {
        std::string hex, value;
        size_t left;
    } cases[] = {
        {"", "absent", 0},
        {"00", "absent", 0},
        {"00 01 05", "absent", 2},
        {"01", "Byte(0)", 0},
        {"01 05 FF", "Byte(5)", 1},
        {"02 FF FE", "Int16(-2)", 0},
        {"03 00 00 00 01", "Int(1)", 0},
        {"03 00 01", "Int(0)", 0},
        {"04 FF FF FF FF FF FF FF FE", "Int64(-2)", 0},
        {"04 00", "Int64(0)", 0},
        {"11 05 68 65 6C 6C 6F", "TinyString(68 65 6C 6C 6F)", 0},
        {"11 03 61", "TinyString(61 00 00)", 0},
        {"12 00 02 68 69", "SmallString(68 69)", 0},
        {"12 00 04 68 69", "SmallString(68 69 00 00)", 0},
        {"13 00 00 00 02 68 69 7A", "String(68 69)", 1},
        {"13 00 00 00 03 68", "String(68 00 00)", 0},
        {"13 00 00", "String()", 0},
        {"2C 00 00", "Strings[]", 0},
        {"2C 00 01 00 02 61 62", "Strings[(61 62)]", 0},
        {"2C 00 03 00 01 61", "Strings[(61)()()]", 0},
        {"32 00 00 00 01 01 61 03 00 00 00 01", "Map{a:Int(1);}", 0},
        {"32 00 00 00 02 01 61 01 01 01 61 01 02", "Map{a:Byte(2);}", 0},
        {"32 00 00 00 00", "Map{}", 0},
        {"32 00", "Map{}", 0},
        {"31 00 00 00 00", "List[]", 0},
        {"31 00 00 00 01 31 00 00 00 01 01 07", "List[List[Byte(7);];]", 0},
        {"31 00 00 00 02 11 01 61 12 00 01 61 13 00 00 00 01 61",
         "List[TinyString(61);SmallString(61);]", 6},
    };
    for (const auto& c : cases) {
        Decoded d = DecodeHex(Unhex(c.hex));
        EXPECT_EQ(d.value, c.value) << c.hex;
        EXPECT_EQ(d.left, c.left) << c.hex;
    }
}

// Tags 05 and 07 are what Float and Int24 write, yet Decode does not accept them. An absent value
// is fine at the top level but not inside a List or Map, whether it is an explicit 00 or the input
// has simply ended.
TEST(Decode, Failures) {
    struct Case {
        std::string name, hex, text;
    } cases[] = {
        {"float", "05 3F 80 00 00", "error to decode zeraz protocol packet (type: 5)"},
        {"int24", "07 00 00 01", "error to decode zeraz protocol packet (type: 7)"},
        {"unknown tag", "FF", "error to decode zeraz protocol packet (type: 255)"},
        {"unknown inside list", "31 00 00 00 01 06",
         "error to decode zeraz protocol packet (type: 6)"},
        {"absent list element", "31 00 00 00 02 01 01 00",
         "error to decode zeraz protocol packet (absent list element)"},
        {"list past the input", "31 00 00 00 02 01 01",
         "error to decode zeraz protocol packet (absent list element)"},
        {"absent map value", "32 00 00 00 01 01 61 00",
         "error to decode zeraz protocol packet (absent map value)"},
    };
    for (const auto& c : cases) {
        Failed f = DecodeFailure(Unhex(c.hex));
        EXPECT_EQ(f.text, c.text) << c.name;
        // Whoever catches the failure logs it.
        EXPECT_EQ(f.log, "") << c.name;
    }
}

std::vector<uint8_t> NestedLists(int depth) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < depth; ++i) {
        // A List tag and a count of 1, so each level holds just the next one. The Byte added after
        // the loop fills the innermost List.
        for (uint8_t b : {0x31, 0x00, 0x00, 0x00, 0x01}) bytes.push_back(b);
    }
    bytes.push_back(0x01);
    bytes.push_back(0x07);
    return bytes;
}

std::vector<uint8_t> NestedMaps(int depth) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < depth; ++i) {
        // As for lists, with the one-letter key "k" (01 6B) in front of each nested value.
        for (uint8_t b : {0x32, 0x00, 0x00, 0x00, 0x01, 0x01, 0x6B}) bytes.push_back(b);
    }
    bytes.push_back(0x01);
    bytes.push_back(0x07);
    return bytes;
}

TEST(Decode, NestingIsBounded) {
    const std::string tooDeep = "error to decode zeraz protocol packet (nesting deeper than 64)";
    // The depths below are written out as 64 and 65, so they must be revised if the bound changes.
    ASSERT_EQ(utils::kMaxDecodeDepth, 64);
    // 64 nested containers pass even though the innermost holds a Byte: only containers add to the
    // depth. A Failure thrown here would escape DecodeHex and fail the test.
    EXPECT_EQ(DecodeHex(NestedLists(64)).left, 0u);
    EXPECT_EQ(DecodeHex(NestedMaps(64)).left, 0u);
    EXPECT_EQ(DecodeFailure(NestedLists(65)).text, tooDeep);
    EXPECT_EQ(DecodeFailure(NestedMaps(65)).text, tooDeep);
    // A hostile frame of pure nesting stops at the bound instead of exhausting the stack.
    EXPECT_EQ(DecodeFailure(NestedLists(100000)).text, tooDeep);
}

TEST(Decode, StatedLengthsAndCountsBeyondTheInput) {
    // A String longer than the frame it stands in is refused before anything is allocated.
    Failed huge = DecodeFailure(Unhex("13 FF FF FF FF 61 62"));
    EXPECT_EQ(huge.text, "error to decode zeraz protocol packet (string length: 4294967295)");
    EXPECT_EQ(huge.log, "");
    // A length of 0x01000001 against an input of six bytes.
    EXPECT_EQ(DecodeFailure(Unhex("13 01 00 00 01 61")).text,
              "error to decode zeraz protocol packet (string length: 16777217)");

    // The two-byte length has the same limit: 8 is more than the five bytes of the whole input.
    EXPECT_EQ(DecodeFailure(Unhex("12 00 08 61 62")).text,
              "error to decode zeraz protocol packet (string length: 8)");

    // Up to the size of the frame a short String is zero-filled as usual.
    std::vector<uint8_t> input = Unhex("13 00 00 00 07 61 62");
    // The limit is the whole input, tag and length included, not what is left behind them. All
    // seven bytes count here, so a length of 7 passes with only two characters present and five
    // zeros are added.
    const uint8_t* data = input.data();
    size_t size = input.size();
    auto value = Decode(data, size);
    auto* text = dynamic_cast<const String*>(value.get());
    ASSERT_NE(text, nullptr);
    // The explicit length is needed, because a string built from the literal alone would end at
    // its first zero byte.
    EXPECT_EQ(text->Data, std::string("ab\0\0\0\0\0", 7));
    EXPECT_EQ(size, 0u);

    // Huge counts with a few bytes behind them end at the first absent element.
    EXPECT_EQ(DecodeFailure(Unhex("31 FF FF FF FF 01 01 01 02")).text,
              "error to decode zeraz protocol packet (absent list element)");
    // The first entry, "a" with Byte(1), is complete. The second finds no input left, so its value
    // is absent.
    EXPECT_EQ(DecodeFailure(Unhex("32 FF FF FF FF 01 61 01 01")).text,
              "error to decode zeraz protocol packet (absent map value)");
    // A Strings past the input reads its missing elements as empty.
    Decoded strings = DecodeHex(Unhex("2C FF FF 00 01 61"));
    EXPECT_EQ(strings.left, 0u);
    // Compares only the start, as the count of 65535 makes the full text very long. One element
    // was in the input, and those after it are empty.
    EXPECT_EQ(strings.value.substr(0, 16), "Strings[(61)()()");
}

// Uses the kinds that Decode accepts, with negative numbers, a string longer than 255 and an empty
// Map and string among them. Float and Int24 have no place here, since Decode refuses their tags.
TEST(Decode, RoundTripsWhatTheWriterProduces) {
    auto inner = std::make_unique<List>();
    inner->Data.push_back(std::make_unique<Int64>(-5));
    inner->Data.push_back(std::make_unique<Strings>(std::vector<std::string>{"x", ""}));
    Map map;
    map.Set("b", std::make_unique<Byte>(200));
    map.Set("i16", std::make_unique<Int16>(-300));
    map.Set("i", std::make_unique<Int>(-70000));
    map.Set("s", std::make_unique<String>(std::string(300, 'q')));
    map.Set("small", std::make_unique<SmallString>("hi"));
    // Hands the List over to the map, so inner must be filled before this and not used after it.
    map.Set("list", std::move(inner));
    map.Set("empty", std::make_unique<Map>());

    Buffer buffer;
    map.Write(buffer);
    // A byte that does not belong to the map. It must still be there after decoding, which shows
    // that Decode stops at the map's end.
    buffer.push_back(0xEE);
    Decoded d = DecodeHex(buffer);
    EXPECT_EQ(d.left, 1u);
    // The entries appear sorted by key, not in the order they were set.
    EXPECT_EQ(d.value,
              "Map{b:Byte(200);empty:Map{};i:Int(-70000);i16:Int16(-300);list:List[Int64(-5);"
              "Strings[(78)()];];s:String(" +
                  HexOf(std::string(300, 'q')) + ");small:SmallString(68 69);}");
}

}  // namespace
}  // namespace tolvaren::base
