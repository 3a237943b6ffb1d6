/*
 * Checks that FormatShortest writes a double with just the digits needed to tell it apart, in
 * plain or exponent form depending on its size.
 */
#include "utils/number_text.h"

#include <gtest/gtest.h>

namespace tolvaren::utils {
namespace {

TEST(FormatShortest, Table) {
    // Plain form covers 0.0001 up to just below a million; 0.00001 and 1000000 get an exponent of
    // at least two digits. The sign of -0.0 is kept.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {42, "42"},
        {2.5, "2.5"},
        {123456, "123456"},
        {100000, "100000"},
        {999999, "999999"},
        {1000000, "1e+06"},
        {1234567, "1.234567e+06"},
        {12345678, "1.2345678e+07"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {0.00001, "1e-05"},
        {-3.5, "-3.5"},
        {-42, "-42"},
        {-999999, "-999999"},
        {-1000000, "-1e+06"},
        {999999.5, "999999.5"},
        {0.0, "0"},
        {-0.0, "-0"},
        {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},
        {123.456, "123.456"},
        {1e21, "1e+21"},
        {1.5e-300, "1.5e-300"},
        {-9007199254740993.0, "-9.007199254740992e+15"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatShortest(c.value), c.text) << c.text;
    }
}

}  // namespace
}  // namespace tolvaren::utils
