#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvaren::utils {

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0 when the byte there starts
// none (stray continuation, overlong form, surrogate, beyond U+10FFFF, cut short); such a byte
// stands for one replacement character wherever text is repaired. `i` must be inside `s`.
inline size_t Utf8SequenceLength(std::string_view s, size_t i = 0) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t lead = byte(i);
    if (lead < 0x80) return 1;
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (s.size() - i < length || byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    return length;
}

}  // namespace tolvaren::utils
