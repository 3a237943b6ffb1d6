#pragma once

// Byte strings written as hex in tests: "00 0A ff" and back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::testing {

inline std::vector<uint8_t> Unhex(std::string_view hex) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : hex) {
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string Hex(const std::vector<uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// The hex of `text`'s bytes, for expected values that embed readable text.
inline std::string HexOf(std::string_view text) {
    return Hex(std::vector<uint8_t>(text.begin(), text.end()));
}

// Normalises hand-written hex for comparison with Hex().
inline std::string Norm(std::string_view hex) {
    return Hex(Unhex(hex));
}

}  // namespace tolvaren::testing
