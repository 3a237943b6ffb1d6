#pragma once

#include <string>

namespace tolvaren::utils {

// The shortest decimal text that reads back to exactly `value`: plain notation for decimal
// exponents -4 to 5 (42, 2.5, 0.0001), otherwise d.ddd followed by e, a sign and at least two
// exponent digits (1e+06, 1.234567e+06, 1e-05). Negative zero is "-0". Values that are not finite
// come out as std::to_chars writes them; parsed JSON never holds one.
std::string FormatShortest(double value);

}  // namespace tolvaren::utils
