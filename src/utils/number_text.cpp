#include "utils/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace tolvaren::utils {

std::string FormatShortest(double value) {
    // Most values agents send are whole and small (ids, counts): their text is the integer's, which
    // is several times cheaper to write than going through the scientific form below.
    if (value > -1e6 && value < 1e6 && value == std::trunc(value)) {
        if (value == 0) return std::signbit(value) ? "-0" : "0";
        char digits[8];
        const auto last =
            std::to_chars(digits, digits + sizeof digits, static_cast<int32_t>(value)).ptr;
        return std::string(digits, last);
    }
    // Scientific form without a precision gives the shortest round-trip digits: [-]d[.ddd]e±XX.
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
    const std::string_view sci(buf, static_cast<size_t>(end - buf));
    if (!std::isfinite(value)) return std::string(sci);

    const size_t e = sci.find('e');
    int exponent = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    exponent);
    if (exponent < -4 || exponent >= 6) return std::string(sci);

    const bool negative = sci.front() == '-';
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c >= '0' && c <= '9') digits += c;
    }
    std::string out = negative ? "-" : "";
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
        return out;
    }
    const size_t whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
    } else {
        out.append(digits, 0, whole);
        out += '.';
        out.append(digits, whole);
    }
    return out;
}

}  // namespace tolvaren::utils
