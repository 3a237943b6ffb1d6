/*
 * Drives Bind with JSON text against field tables and compares the records that come out. Most
 * tests hand a list of Case rows to ExpectBindings, which binds each text, renders the expected
 * and the bound record with Show and compares the two strings. A row also says whether the text
 * should count as well formed and how the raw member should render. The raw value test renders
 * through ShowRaw directly, and the last two tests use small tables of their own to pin down which
 * field a key goes to.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utils/json_binding.h"

// GCC 12 warns about members left out of designated initializers even when they have default
// initializers; the expected records below rely on exactly that.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tolvaren::utils {
namespace {

using namespace std::string_literals;

struct Inner {
    int32_t a = 0;
    std::string s;
};

// One member for each kind of target the tests bind: eight integer types, text, two integer lists,
// a nested record, a list of records and a raw value. A new member also needs an entry in
// kRecordTable and a place in Show, or its value goes unchecked.
struct Record {
    int8_t i8 = 0;
    int16_t i16 = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    std::string text;
    std::vector<int64_t> list64;
    std::vector<int32_t> list32;
    Inner inner;
    std::vector<Inner> inners;
    RawJson raw;
};

const Table<Inner> kInnerTable{
    {"a", &Inner::a},
    {"s", &Inner::s},
};

// A member made of records takes the table of its element type as a third argument; the same
// kInnerTable serves a single record and a list of them.
const Table<Record> kRecordTable{
    {"i8", &Record::i8},
    {"i16", &Record::i16},
    {"i32", &Record::i32},
    {"i64", &Record::i64},
    {"u8", &Record::u8},
    {"u16", &Record::u16},
    {"u32", &Record::u32},
    {"u64", &Record::u64},
    {"text", &Record::text},
    {"list64", &Record::list64},
    {"list32", &Record::list32},
    {"inner", &Record::inner, kInnerTable},
    {"inners", &Record::inners, kInnerTable},
    {"raw", &Record::raw},
};

// The {:?} form quotes and escapes the string, so blanks and control characters stay visible in a
// failure. The outer doubled braces are literal ones: a = 1 and s = x give {1 "x"}.
std::string Show(const Inner& in) {
    return fmt::format("{{{} {:?}}}", in.a, in.s);
}

// An absent member and an explicit null give different words, so present has to be looked at
// before the value. Numbers are read as double whatever their JSON form, which is why
// 18446744073709551615 shows as 1.8446744073709552e+19. Objects, arrays and booleans fall through
// to simdjson's minified text.
std::string ShowRaw(const RawJson& raw) {
    if (!raw.present) return "absent";
    if (raw.value.is_null()) return "null";
    if (raw.value.is_number()) return fmt::format("number {}", raw.value.get_double().value());
    if (raw.value.is_string()) return fmt::format("string {:?}", StringOrEmpty(raw.value));
    return simdjson::minify(raw.value);
}

// Every field in one line, so that a failure shows the whole record. The raw value is shown by
// ShowRaw, since an expected record cannot hold a parsed element.
std::string Show(const Record& r) {
    // Each nested record becomes a string first, so that fmt's range support can print the list.
    std::vector<std::string> inners;
    for (const auto& in : r.inners) inners.push_back(Show(in));
    return fmt::format(
        "i8={} i16={} i32={} i64={} u8={} u16={} u32={} u64={} text={:?} "
        "list64={} list32={} inner={} inners={}",
        r.i8, r.i16, r.i32, r.i64, r.u8, r.u16, r.u32, r.u64, r.text, r.list64, r.list32,
        Show(r.inner), inners);
}

struct Case {
    const char* name;
    std::string json;
    Record want;
    // The value Bind should return. Members of the wrong kind do not make it false; only text that
    // is not exactly one JSON value does.
    bool wellFormed = true;
    // What ShowRaw should give for the raw member. It stands here because Show leaves raw out, so
    // a raw value put into want would never be compared.
    std::string raw = "absent";
};

// Binds every case with one parser and one reused buffer, as the slave's reader does.
void ExpectBindings(const std::vector<Case>& cases) {
    simdjson::dom::parser parser;
    std::string buffer;
    for (const auto& c : cases) {
        buffer.assign(c.json);
        Record got;
        got.i32 = 99;  // stale content must not survive
        bool wellFormed = Bind(parser, buffer, kRecordTable, got);
        EXPECT_EQ(Show(got), Show(c.want)) << c.name;
        // A simdjson element points into its parser's document, so the raw value has to be
        // rendered before the next row binds with the same parser.
        EXPECT_EQ(ShowRaw(got.raw), c.raw) << c.name;
        EXPECT_EQ(wellFormed, c.wellFormed) << c.name;
        EXPECT_EQ(buffer, c.json) << c.name << ": the caller's text is left as it was";
    }
}

TEST(JsonBinding, MatchesKeysAndKeepsTheLastMember) {
    // The values all differ, so one that lands in a neighbouring field shows up in the comparison.
    const Record full{.i8 = 1,
                      .i16 = 2,
                      .i32 = 3,
                      .i64 = 4,
                      .u8 = 5,
                      .u16 = 6,
                      .u32 = 7,
                      .u64 = 8,
                      .text = "t",
                      .list64 = {9},
                      .list32 = {10},
                      .inner = {11, "s"},
                      .inners = {{12, "u"}}};
    // The last of several members with one key counts even when it cannot be bound: i32 of 1
    // followed by "x" gives 0, not 1. A second inner holding only s starts from a zero record, so
    // a is 0 and not the earlier 1. A list element of the wrong kind keeps its place, so list32 of
    // [[1]] gives a single 0. A fraction or exponent rules a number out as an integer even if its
    // value is whole, as in 1.0 or 1e2.
    ExpectBindings({
        {"every kind by exact key",
         R"({"i8":1,"i16":2,"i32":3,"i64":4,"u8":5,"u16":6,"u32":7,"u64":8,"text":"t",)"
         R"("list64":[9],"list32":[10],"inner":{"a":11,"s":"s"},"inners":[{"a":12,"s":"u"}]})",
         full},
        {"keys in another letter case",
         R"({"I8":1,"i16":2,"I32":3,"i64":4,"U8":5,"u16":6,"U32":7,"u64":8,"TEXT":"t",)"
         R"("List64":[9],"LIST32":[10],"Inner":{"A":11,"S":"s"},"INNERS":[{"A":12,"s":"u"}]})",
         full},
        {"unknown keys ignored", R"({"x":1,"i32x":2,"i 32":3,"i32":4})", {.i32 = 4}},
        {"non-ASCII letters are not folded", R"({"İ32":4,"ｉ32":5})", {}},
        {"last duplicate wins", R"({"i32":1,"I32":2})", {.i32 = 2}},
        {"last duplicate wins, exact first", R"({"I32":1,"i32":2})", {.i32 = 2}},
        {"a wrong last duplicate zeroes", R"({"i32":1,"i32":"x"})", {}},
        {"a nested duplicate replaces the whole record",
         R"({"inner":{"a":1},"inner":{"s":"x"}})",
         {.inner = {0, "x"}}},
        {"wrong kinds leave zero, others still bound",
         R"({"i32":"1","u8":true,"text":5,"list64":{},"list32":[[1]],"inner":[],)"
         R"("inners":{"a":1},"i64":7})",
         {.i64 = 7, .list32 = {0}}},
        {"null leaves zero",
         R"({"i32":null,"text":null,"inner":null,"inners":null,"raw":null})",
         {},
         true,
         "null"},
        {"fraction or exponent is no integer",
         R"({"i8":1.0,"i16":1e2,"i32":1E2,"i64":-1.5,"u8":0.0,"u16":1e-2,"u32":2.0e0,"u64":1.0})",
         {}},
        {"negative zero is zero", R"({"i32":-0,"u32":-0})", {}},
    });
}

TEST(JsonBinding, IntegerRangeOfEveryWidth) {
    // A number outside its field's range gives 0 and is neither clamped nor wrapped: 128 into i8
    // is 0, not 127 or -128. Numbers beyond 64 bits are well formed too and cost only their own
    // field, so i32 still binds 5 next to a u32 of 401 digits. In a list they keep their place: 1,
    // a huge negative integer, 2 and 1e400 give 1, 0, 2, 0.
    ExpectBindings({
        {"smallest",
         R"({"i8":-128,"i16":-32768,"i32":-2147483648,"i64":-9223372036854775808,)"
         R"("u8":0,"u16":0,"u32":0,"u64":0})",
         {.i8 = INT8_MIN, .i16 = INT16_MIN, .i32 = INT32_MIN, .i64 = INT64_MIN}},
        {"largest",
         R"({"i8":127,"i16":32767,"i32":2147483647,"i64":9223372036854775807,)"
         R"("u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615})",
         {.i8 = INT8_MAX,
          .i16 = INT16_MAX,
          .i32 = INT32_MAX,
          .i64 = INT64_MAX,
          .u8 = UINT8_MAX,
          .u16 = UINT16_MAX,
          .u32 = UINT32_MAX,
          .u64 = UINT64_MAX}},
        {"one above",
         R"({"i8":128,"i16":32768,"i32":2147483648,"i64":9223372036854775808,)"
         R"("u8":256,"u16":65536,"u32":4294967296,"u64":18446744073709551616})",
         {}},
        {"one below",
         R"({"i8":-129,"i16":-32769,"i32":-2147483649,"i64":-9223372036854775809,)"
         R"("u8":-1,"u16":-1,"u32":-1,"u64":-1})",
         {}},
        {"integers beyond 64 bits",
         R"({"i64":123456789012345678901234567890,"u64":123456789012345678901234567890,)"
         R"("list64":[1,-123456789012345678901234567890,2,1e400],"i32":5,)"
         R"("u32":1)" +
             std::string(400, '0') + "}",
         {.i32 = 5, .list64 = {1, 0, 2, 0}}},
        {"array elements out of range stay zero in place",
         R"({"list64":[1,-2,"3",1.5,9223372036854775807],"list32":[2147483648,-1]})",
         {.list64 = {1, -2, 0, 0, INT64_MAX}, .list32 = {0, -1}}},
    });
}

TEST(JsonBinding, StringsAreDecodedWithReplacementCharacters) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    // Two literals here need care. The one with \0 carries the s suffix, since a plain C string
    // would end at that NUL and lose the x after it. The one with \xFF followed by b is split in
    // two, because b is a hexadecimal digit and would be taken into the escape.
    ExpectBindings({
        {"escapes",
         R"({"text":"\"\\\/\b\f\n\r\t\u00e9\u20AC\u0000x"})",
         {.text = "\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\0x"s}},
        {"valid UTF-8 kept",
         "{\"text\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
         {.text = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}},
        {"surrogate pair", R"({"text":"\ud83d\ude00"})", {.text = "\xF0\x9F\x98\x80"}},
        {"stray byte",
         "{\"text\":\"a\xFF"
         "b\"}",
         {.text = "a" + fffd + "b"}},
        {"cut-short sequence, one per byte", "{\"text\":\"\xE2\x82\"}", {.text = fffd + fffd}},
        {"encoded surrogate", "{\"text\":\"\xED\xA0\x80\"}", {.text = fffd + fffd + fffd}},
        {"overlong form", "{\"text\":\"\xC0\x80\"}", {.text = fffd + fffd}},
        {"beyond U+10FFFF", "{\"text\":\"\xF4\x90\x80\x80\"}", {.text = fffd + fffd + fffd + fffd}},
        {"lone continuation bytes", "{\"text\":\"\x80\xBF\"}", {.text = fffd + fffd}},
        {"lone high surrogate", R"({"text":"a\ud800b"})", {.text = "a" + fffd + "b"}},
        {"lone low surrogate", R"({"text":"\uDC00"})", {.text = fffd}},
        {"high surrogate before another escape",
         R"({"text":"\ud800\u0041"})",
         {.text = fffd + "A"}},
        {"two high surrogates then a low one",
         R"({"text":"\ud800\ud83d\ude00"})",
         {.text = fffd + "\xF0\x9F\x98\x80"}},
        {"reversed pair", R"({"text":"\ude00\ud83d"})", {.text = fffd + fffd}},
        {"escaped quote and backslash before a surrogate",
         R"({"text":"\"\\\ud800"})",
         {.text = "\"\\" + fffd}},
        {"everywhere in one document",
         "{\"text\":\"\xFF\",\"inner\":{\"s\":\"\\udfff\"},\"inners\":[{\"s\":\"\xC3\"}],"
         "\"raw\":\"\xFE\"}",
         {.text = fffd, .inner = {0, fffd}, .inners = {{0, fffd}}},
         true,
         "string \"" + fffd + "\""},
        {"invalid byte in a key", "{\"te\xFFxt\":\"x\",\"i32\":1}", {.i32 = 1}},
    });
}

TEST(JsonBinding, NotExactlyOneValueLeavesEverythingZero) {
    // A valid prefix must leave no trace: in {"i32":1} {} the first value is complete, yet i32 is
    // 0 afterwards. ExpectBindings presets i32 to 99, so these rows also show that a failed bind
    // clears the record. A lone surrogate or an oversized integer is put up with only where the
    // rest of the text is valid JSON. A single value that is no object is well formed and simply
    // binds nothing.
    ExpectBindings({
        {"empty", "", {}, false},
        {"white space only", " \t\r\n", {}, false},
        {"two values", R"({"i32":1} {})", {}, false},
        {"trailing garbage", R"({"i32":1}x)", {}, false},
        {"trailing comma", R"({"i32":1,})", {}, false},
        {"cut short", R"({"i32":1)", {}, false},
        {"unterminated string", R"({"text":"abc)", {}, false},
        {"raw control character in a string", "{\"i32\":1,\"text\":\"a\x01\"}", {}, false},
        {"bad escape", R"({"i32":1,"text":"\x"})", {}, false},
        {"bad unicode escape", R"({"i32":1,"text":"\ud800\u12g4"})", {}, false},
        {"invalid byte outside a string", "{\"i32\":1}\xFF", {}, false},
        {"lone surrogate and a syntax error", R"({"text":"\ud800","i32":1,})", {}, false},
        {"big integer and a syntax error",
         R"({"i64":123456789012345678901234567890 "x":1})",
         {},
         false},
        {"leading zero", R"({"i32":01})", {}, false},
        {"bare fraction", R"({"i32":1.})", {}, false},
        {"single quotes", R"({'i32':1})", {}, false},
        {"white space around", " \n\t{\"i32\":1}\r\n ", {.i32 = 1}},
        {"not an object", "[1,2]", {}},
        {"a string", R"("i32")", {}},
    });
}

TEST(JsonBinding, NestedRecordsFollowTheSameRules) {
    // A list of records gets one record for each JSON element, so positions keep matching: 5, null
    // and [] each become a zero record between the real ones. Inside an object a bad member costs
    // only itself, so a of 2.5 gives 0 while s beside it binds y.
    ExpectBindings({
        {"nested keys by letter case", R"({"inner":{"A":7,"S":"x","a":8}})", {.inner = {8, "x"}}},
        {"array of objects, non-objects give zero records in place",
         R"({"inners":[{"A":1},5,null,[],{"a":2.5,"s":"y"},{"a":"3","zz":1}]})",
         {.inners = {{1, ""}, {}, {}, {}, {0, "y"}, {}}}},
        {"empty array", R"({"inners":[],"list64":[]})", {}},
    });
}

TEST(JsonBinding, RawValuesAreHandedOnWhole) {
    // The value is rendered before the lambda returns, because the element refers to memory of the
    // local parser, which ends with the call.
    auto raw = [](const std::string& json) {
        simdjson::dom::parser parser;
        std::string text = json;
        Record r;
        Bind(parser, text, kRecordTable, r);
        return ShowRaw(r.raw);
    };
    // A 1 with 309 zeros is 1e309, above the largest double of about 1.8e308, so it has no finite
    // value.
    const std::string beyondFloat = "1" + std::string(309, '0');
    // An integer too big for 64 bits but within the range of a double is kept as the nearest
    // double. A number beyond that range becomes null, also inside an array, and still counts as
    // present. One too small, such as 1e-400, becomes 0.0 instead.
    struct {
        std::string json;
        std::string want;
    } cases[] = {
        {R"({})", "absent"},
        {R"({"raw":null})", "null"},
        {R"({"raw":{"b":[1,"x",true],"a":{}}})", R"({"b":[1,"x",true],"a":{}})"},
        {R"({"RAW":5,"raw":7})", "number 7"},
        {R"({"raw":-2.5})", "number -2.5"},
        {R"({"raw":18446744073709551615})", "number 1.8446744073709552e+19"},
        {R"({"raw":123456789012345678901234567890})", "number 1.2345678901234568e+29"},
        {R"({"raw":-123456789012345678901234567890})", "number -1.2345678901234568e+29"},
        {R"({"raw":[1e400,-1E+400,1e-400,1.5]})", "[null,null,0.0,1.5]"},
        {R"({"raw":)" + beyondFloat + "}", "null"},
        {R"({"raw":-)" + beyondFloat + ".5e1}", "null"},
        {R"({"raw":"\ud800"})", "string \"\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(raw(c.json), c.want) << c.json;
}

TEST(JsonBinding, ExactKeyIsPreferredOverAnotherLetterCase) {
    struct Pair {
        int32_t lower = 0;
        int32_t upper = 0;
    };
    // The two keys differ only in letter case, so folding alone cannot tell them apart. The exact
    // match is sought for each key by itself: in {"ID":1,"iD":4} the first goes to upper, while iD
    // equals neither key and falls to lower, the first entry.
    const Table<Pair> table{{"id", &Pair::lower}, {"ID", &Pair::upper}};
    struct {
        const char* json;
        int32_t lower, upper;
    } cases[] = {
        {R"({"ID":1,"id":2})", 2, 1},
        {R"({"id":2,"ID":1})", 2, 1},
        {R"({"Id":3})", 3, 0},  // no exact match: the first field in table order
        {R"({"ID":1,"iD":4})", 4, 1},
    };
    simdjson::dom::parser parser;
    for (const auto& c : cases) {
        std::string text = c.json;
        Pair p;
        Bind(parser, text, table, p);
        EXPECT_EQ(p.lower, c.lower) << c.json;
        EXPECT_EQ(p.upper, c.upper) << c.json;
    }
}

TEST(JsonBinding, KeysAlikeInLengthAndEndsAreTold) {
    struct Three {
        int32_t a = 0, b = 0, c = 0;
    };
    // Same length, same first and last byte: one slot holds all three.
    const Table<Three> folded{{"axxb", &Three::a}, {"ayyb", &Three::b}, {"azzb", &Three::c}};
    // Without folding, AYYB and aZzb bind nothing here, while the folding table gives 2 and 3 for
    // them.
    const Table<Three> exact({{"axxb", &Three::a}, {"ayyb", &Three::b}, {"azzb", &Three::c}},
                             KeyMatch::Exact);
    // The key awwb has the length and the end bytes of the table's keys, so only a comparison of
    // the whole key can turn it down; axb and axxbb share the ends but not the length.
    struct {
        const char* json;
        Three folded, exact;
    } cases[] = {
        {R"({"azzb":3,"axxb":1,"ayyb":2})", {1, 2, 3}, {1, 2, 3}},
        {R"({"AYYB":2,"aZzb":3})", {0, 2, 3}, {}},
        {R"({"awwb":9,"axb":9,"axxbb":9})", {}, {}},
    };
    simdjson::dom::parser parser;
    for (const auto& c : cases) {
        std::string text = c.json;
        Three f, e;
        Bind(parser, text, folded, f);
        Bind(parser, text, exact, e);
        // Three has no comparison operator, so std::tie compares its members as one tuple.
        EXPECT_EQ(std::tie(f.a, f.b, f.c), std::tie(c.folded.a, c.folded.b, c.folded.c)) << c.json;
        EXPECT_EQ(std::tie(e.a, e.b, e.c), std::tie(c.exact.a, c.exact.b, c.exact.c)) << c.json;
    }
}

}  // namespace
}  // namespace tolvaren::utils
