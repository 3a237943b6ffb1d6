/*
 * Runs two scanners of SQL text over tables of inputs and expected results. One collects the
 * placeholders in the text, the other the literals and numbers written into it; both give back a
 * normalized text and byte offsets into that text, not into the input. A shared helper repeats
 * each row behind a growing run of spaces, compares text and offsets itself and leaves the
 * remaining field to the test's own check. The last test uses inputs of 100,000 bytes and more.
 */
#include "utils/sql.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvaren::utils {
namespace {

// The scanners step over 16 bytes at a time where they can: every case is run again behind up to
// this many spaces, which changes nothing but where its bytes fall in those steps.
constexpr size_t kPads = 32;

// Leading spaces are copied into the normalized text, so a pad moves each offset by its own
// length: {29, 33} behind 5 spaces becomes {34, 38}.
std::vector<int64_t> Shifted(std::vector<int64_t> offsets, size_t by) {
    for (int64_t& offset : offsets) offset += static_cast<int64_t>(by);
    return offsets;
}

// Runs `parse` on every case at every alignment; `check` gets the result, the case and the pad.
template <typename Case, size_t N, typename Parse, typename Check>
void AtEveryAlignment(const Case (&cases)[N], Parse parse, Check check) {
    for (const Case& c : cases) {
        // Pads of 0 to 31 put the first byte of a case at each of the 16 positions within a step
        // twice.
        for (size_t pad = 0; pad < kPads; ++pad) {
            SCOPED_TRACE(c.name + ", " + std::to_string(pad) + " spaces before");
            const std::string spaces(pad, ' ');
            // The padded input is a temporary that is gone after this statement, so the result has
            // to own the strings compared below.
            const auto r = parse(spaces + c.sql);
            EXPECT_EQ(r.normalized, spaces + c.normalized);
            EXPECT_EQ(r.offsets, Shifted(c.offsets, pad));
            check(r, c);
        }
    }
}

struct BoundCase {
    std::string name, sql, normalized;
    // Each runs from its % or ? to the next space or the end and takes along what touches it:
    // VALUES (%s, %s) gives "%s," and "%s)".
    std::vector<std::string> placeholders;
    // Where each placeholder starts in `normalized`: in the row with 'what?' the literal shrinks
    // from 5 bytes to 2, so the ? at 17 in the input is expected at 14.
    std::vector<int64_t> offsets;
};

// The content of a literal gives way to $, but a ? or % in it is written ahead of the $ and not
// reported: 'what?' becomes '?$'. Numbers stay as they are.
TEST(ParseSQLBoundParameter, Table) {
    const BoundCase cases[] = {
        {"empty", "", "", {}, {}},
        {"format and literal",
         "SELECT * FROM t WHERE a = %s AND b = 'x'",
         "SELECT * FROM t WHERE a = %s AND b = '$'",
         {"%s"},
         {26}},
        {"placeholder runs to the next space",
         "INSERT INTO t (a, b) VALUES (%s, %s)",
         "INSERT INTO t (a, b) VALUES (%s, %s)",
         {"%s,", "%s)"},
         {29, 33}},
        {"pyformat",
         "SELECT * FROM t WHERE id = %(id)s AND name = %(name)s",
         "SELECT * FROM t WHERE id = %(id)s AND name = %(name)s",
         {"%(id)s", "%(name)s"},
         {27, 45}},
        {"line feed does not end a placeholder",
         "WHERE a = %s\nAND b = %s",
         "WHERE a = %s\nAND b = %s",
         {"%s\nAND", "%s"},
         {10, 21}},
        {"quote inside a placeholder opens no literal",
         "a = %s'x' b = 'y'",
         "a = %s'x' b = '$'",
         {"%s'x'"},
         {4}},
        {"qmark and doubled quote",
         "SELECT * FROM t WHERE a = ? AND b = 'it''s'",
         "SELECT * FROM t WHERE a = ? AND b = '$''$'",
         {"?"},
         {26}},
        {"numbers and comment untouched",
         "SELECT col1, 42, 3.14, 1E5, -7 FROM t2 WHERE x = 'a,b' /* c 5 */ AND y = 10",
         "SELECT col1, 42, 3.14, 1E5, -7 FROM t2 WHERE x = '$' /* c 5 */ AND y = 10",
         {},
         {}},
        {"line comment copied",
         "SELECT 1 -- comment 'x' 5\nFROM t",
         "SELECT 1 -- comment 'x' 5\nFROM t",
         {},
         {}},
        {"placeholder in a line comment is not one",
         "SELECT 1 -- %s ?\nWHERE a = ?",
         "SELECT 1 -- %s ?\nWHERE a = ?",
         {"?"},
         {27}},
        {"hyphens without a later line feed are ordinary",
         "SELECT 1 -- trailing 'x",
         "SELECT 1 -- trailing '",
         {},
         {}},
        {"many hyphen pairs without a line feed",
         "a -- b -- c ---- %s",
         "a -- b -- c ---- %s",
         {"%s"},
         {17}},
        {"multi-byte characters",
         "UPDATE t SET v = 'caf\xC3\xA9' WHERE v2 = '\xC3\xA9'",
         "UPDATE t SET v = '$' WHERE v2 = '$'",
         {},
         {}},
        {"markers stay inside a literal",
         "SELECT 'what?' , ? FROM t",
         "SELECT '?$' , ? FROM t",
         {"?"},
         {14}},
        {"percent inside a literal",
         "SELECT x FROM t WHERE a LIKE 'ab%' AND b = %s",
         "SELECT x FROM t WHERE a LIKE '%$' AND b = %s",
         {"%s"},
         {42}},
        {"backslash escapes nothing", "SELECT 'a\\'b' FROM t", "SELECT '$'b'", {}, {}},
        {"comments hide markers", "/* '?' %s */ ?", "/* '?' %s */ ?", {"?"}, {13}},
        {"unclosed comment", "/* only a comment", "/* only a comment", {}, {}},
        {"stray asterisks", "a**b */ c", "a**b */ c", {}, {}},
        {"comment closes at */", "/* x */ WHERE a = %s", "/* x */ WHERE a = %s", {"%s"}, {18}},
        {"slash takes the asterisk inside a comment",
         "/* a /*/ ? */ ?",
         "/* a /*/ ? */ ?",
         {"?"},
         {14}},
        {"comment marks inside a literal are dropped", "'/* -- x\n' ?", "'$' ?", {"?"}, {4}},
        {"lone percent at the end", "a %", "a %", {"%"}, {2}},
    };
    const auto parse = [](const std::string& sql) { return ParseSQLBoundParameter(sql); };
    AtEveryAlignment(cases, parse, [](const SQLBoundParameters& r, const BoundCase& c) {
        EXPECT_EQ(r.placeholders, c.placeholders);
    });
}

struct InlineCase {
    // `params` joins the collected values. The comma is written when a closing quote or the byte
    // after a number ends a value, so one that runs to the end of the input has none: 'x' gives
    // "x," but a final 10 gives "10".
    std::string name, sql, normalized, params;
    // Where each $ or # stands in `normalized`; for a literal that is the byte after its opening
    // quote.
    std::vector<int64_t> offsets;
};

// Unlike the bound form, this one reports nothing for %s or ?, and drops a ? inside a literal from
// both outputs: 'what?' gives '$' and "what,".
TEST(ParseSQLInlineParameter, Table) {
    // A number may go on with a point, E or a hyphen, so 2.5E-3 and 10-3 are one value each, while
    // 1e5 ends at the e and gives #e5. A digit after a letter stays, even with a ? between them:
    // items?7 is kept, but x ?7 gives x ?#. A quote ends a number without a comma, so 5'x'
    // collects "5x,". A comma inside a literal is collected as _t5_c_.
    const InlineCase cases[] = {
        {"empty", "", "", "", {}},
        {"string literal",
         "SELECT * FROM t WHERE a = %s AND b = 'x'",
         "SELECT * FROM t WHERE a = %s AND b = '$'",
         "x,",
         {38}},
        {"placeholders collect nothing",
         "INSERT INTO t (a, b) VALUES (%s, %s)",
         "INSERT INTO t (a, b) VALUES (%s, %s)",
         "",
         {}},
        {"doubled quote gives two values",
         "SELECT * FROM t WHERE a = ? AND b = 'it''s'",
         "SELECT * FROM t WHERE a = ? AND b = '$''$'",
         "it,s,",
         {37, 40}},
        {"numbers, comma marker, comment",
         "SELECT col1, 42, 3.14, 1E5, -7 FROM t2 WHERE x = 'a,b' /* c 5 */ AND y = 10",
         "SELECT col1, #, #, #, -# FROM t2 WHERE x = '$' /* c 5 */ AND y = #",
         "42,3.14,1E5,7,a_t5_c_b,10",
         {13, 16, 19, 23, 44, 65}},
        {"number shapes",
         "SELECT 1e5, 2.5E-3, 10-3, 0x1F FROM t",
         "SELECT #e5, #, #, #x1F FROM t",
         "1,2.5E-3,10-3,0,",
         {7, 12, 15, 18}},
        {"line comment",
         "SELECT 1 -- comment 'x' 5\nFROM t",
         "SELECT # -- comment 'x' 5\nFROM t",
         "1,",
         {7}},
        {"hyphens without a later line feed",
         "SELECT 1 -- trailing 'x",
         "SELECT # -- trailing '",
         "1,x",
         {7}},
        {"multi-byte characters",
         "UPDATE t SET v = 'caf\xC3\xA9' WHERE id = 12",
         "UPDATE t SET v = '$' WHERE id = #",
         "caf\xC3\xA9,12",
         {18, 32}},
        {"literal right after a number",
         "SELECT a FROM t WHERE b = 5'x'",
         "SELECT a FROM t WHERE b = #'$'",
         "5x,",
         {26, 28}},
        {"question mark lost inside a literal",
         "SELECT 'what?' , ? FROM t",
         "SELECT '$' , ? FROM t",
         "what,",
         {8}},
        {"percent kept inside a literal",
         "SELECT x FROM t WHERE a LIKE 'ab%' AND b = %s",
         "SELECT x FROM t WHERE a LIKE '$' AND b = %s",
         "ab%,",
         {30}},
        {"double quotes are ordinary",
         "SELECT \"1abc\" FROM t",
         "SELECT \"#abc\" FROM t",
         "1,",
         {8}},
        {"backticks are ordinary", "SELECT `1abc` FROM t", "SELECT `#abc` FROM t", "1,", {8}},
        {"digit after a letter stays",
         "SELECT a FROM t2 WHERE c_1 = x9",
         "SELECT a FROM t2 WHERE c_1 = x9",
         "",
         {}},
        {"backslash escapes nothing", "SELECT 'a\\'b' FROM t", "SELECT '$'b'", "a\\, FROM t", {8}},
        {"unclosed comment", "/* only a comment 5", "/* only a comment 5", "", {}},
        {"stray asterisks", "a**b */ c", "a**b */ c", "", {}},
        {"slash takes the asterisk inside a comment",
         "/* 1 /*/ 2 */ 3",
         "/* 1 /*/ 2 */ #",
         "3",
         {14}},
        {"number ended by a comment", "x = 5/* c */", "x = #/* c */", "5,", {4}},
        {"number then line comment", "5 --x\n6", "# --x\n#", "5,6", {0, 6}},
        {"sign stays in the text", "a=-7,b=+8", "a=-#,b=+#", "7,8", {3, 8}},
        {"question marks leave an identifier open",
         "SELECT customer_identifier2, ? FROM warehouse_inventory_items?7 WHERE x ?7 = 8",
         "SELECT customer_identifier2, ? FROM warehouse_inventory_items?7 WHERE x ?# = #",
         "7,8",
         {73, 77}},
    };
    const auto parse = [](const std::string& sql) { return ParseSQLInlineParameter(sql); };
    AtEveryAlignment(cases, parse, [](const SQLInlineParameters& r, const InlineCase& c) {
        EXPECT_EQ(r.params, c.params);
    });
}

// Hyphen pairs with no line feed after them must not make the scan quadratic, and a line feed
// far ahead must still be found.
TEST(ParseSQL, LongInputs) {
    // Five bytes a round make 500,000. A search for a line feed from each of the 100,000 pairs to
    // the end would read about 25 billion bytes. With none to find, the pairs are ordinary text,
    // so each 1 counts as a number and gives an offset.
    std::string dashes;
    for (int i = 0; i < 100000; ++i) dashes += "-- 1 ";
    const auto bound = ParseSQLBoundParameter(dashes);
    EXPECT_EQ(bound.normalized, dashes);
    const auto inlined = ParseSQLInlineParameter(dashes);
    EXPECT_EQ(inlined.offsets.size(), 100000u);

    const std::string far = "-- " + std::string(100000, 'x') + "\n5";
    const auto r = ParseSQLInlineParameter(far);
    EXPECT_EQ(r.params, "5");
    // The 5 is the last of 3 + 100000 + 1 + 1 = 100005 bytes and the comment before it is copied
    // unchanged, so its offset is 100004.
    EXPECT_EQ(r.offsets, std::vector<int64_t>{static_cast<int64_t>(far.size() - 1)});
}

}  // namespace
}  // namespace tolvaren::utils
