/*
 * Checks one function against rows of text, position and expected byte count: 1 to 4 where a
 * well-formed UTF-8 sequence starts, 0 where none does.
 */
#include "utils/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvaren::utils {
namespace {

TEST(Utf8SequenceLength, WellFormedAndNot) {
    struct Case {
        const char* name;
        // A std::string and not a C string, as the nul row needs a byte of value 0 that counts as
        // text.
        std::string text;
        size_t at;
        // For E2 82 41 this is 0 and not 2: a sequence counts whole or not at all.
        size_t length;
    } cases[] = {
        {"ascii", "a", 0, 1},
        {"nul", std::string(1, '\0'), 0, 1},
        {"two bytes", "\xC2\xA9", 0, 2},
        {"three bytes", "\xE2\x82\xAC", 0, 3},
        {"four bytes", "\xF0\x9F\x98\x80", 0, 4},
        {"highest code point", "\xF4\x8F\xBF\xBF", 0, 4},
        {"after other text", "ab\xC3\xA9", 2, 2},
        {"stray continuation", "\x80", 0, 0},
        {"overlong two bytes", "\xC0\xAF", 0, 0},
        {"overlong three bytes", "\xE0\x80\xAF", 0, 0},
        {"overlong four bytes", "\xF0\x80\x80\xAF", 0, 0},
        {"surrogate", "\xED\xA0\x80", 0, 0},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
        {"lead byte F5", "\xF5\x80\x80\x80", 0, 0},
        {"cut short", "\xE2\x82", 0, 0},
        {"cut short at the end of the text", "a\xF0\x9F\x98", 1, 0},
        {"bad third byte", "\xE2\x82\x41", 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8SequenceLength(c.text, c.at), c.length) << c.name;
}

}  // namespace
}  // namespace tolvaren::utils
