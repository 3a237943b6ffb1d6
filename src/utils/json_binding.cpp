#include "utils/json_binding.h"

#include <charconv>
#include <system_error>

#include "utils/utf8.h"

namespace tolvaren::utils {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementEscape = "\\ufffd";

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the escape \uXXXX at s[i], or -1 when there is none.
int UnicodeEscape(std::string_view s, size_t i) {
    if (s.size() - i < 6 || s[i] != '\\' || s[i + 1] != 'u') return -1;
    int unit = 0;
    for (size_t k = 2; k < 6; k++) {
        int h = HexValue(s[i + k]);
        if (h < 0) return -1;
        unit = unit * 16 + h;
    }
    return unit;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Where the JSON number that starts at s[i] ends, or std::string_view::npos when the characters
// there form no JSON number. Sets `integer` when it has neither fraction nor exponent.
size_t NumberEnd(std::string_view s, size_t i, bool& integer) {
    size_t k = i;
    if (k < s.size() && s[k] == '-') k++;
    if (k == s.size() || !IsDigit(s[k])) return std::string_view::npos;
    if (s[k] == '0') {
        k++;
    } else {
        while (k < s.size() && IsDigit(s[k])) k++;
    }
    integer = true;
    if (k < s.size() && s[k] == '.') {
        integer = false;
        if (++k == s.size() || !IsDigit(s[k])) return std::string_view::npos;
        while (k < s.size() && IsDigit(s[k])) k++;
    }
    if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
        integer = false;
        k++;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) k++;
        if (k == s.size() || !IsDigit(s[k])) return std::string_view::npos;
        while (k < s.size() && IsDigit(s[k])) k++;
    }
    return k;
}

// Whether an integer written in JSON lies outside [INT64_MIN, UINT64_MAX], the integers the parser
// takes as such.
bool BeyondIntegerRange(std::string_view number) {
    bool negative = number.front() == '-';
    std::string_view digits = negative ? number.substr(1) : number;
    std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    if (digits.size() != limit.size()) return digits.size() > limit.size();
    return digits > limit;
}

// Whether a well-formed JSON number is too large for a 64-bit float.
// (Tiny ones round to zero or a subnormal, which the parser accepts.)
bool BeyondFloatRange(std::string_view number) {
    double value = 0;
    auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    if (result.ec != std::errc::result_out_of_range) return false;
    // Too large or too small: the decimal exponent of the first significant digit tells which.
    size_t k = number.front() == '-' ? 1 : 0;
    size_t intStart = k;
    while (k < number.size() && IsDigit(number[k])) k++;
    int64_t magnitude = 0;
    if (k - intStart > 1 || number[intStart] != '0') {
        magnitude = static_cast<int64_t>(k - intStart) - 1;  // no leading zeros in JSON
    } else if (k < number.size() && number[k] == '.') {
        size_t first = k + 1;
        while (first < number.size() && number[first] == '0') first++;
        if (first == number.size() || !IsDigit(number[first])) return false;  // zero
        magnitude = -static_cast<int64_t>(first - k);
    } else {
        return false;  // zero
    }
    while (k < number.size() && number[k] != 'e' && number[k] != 'E') k++;
    int64_t exponent = 0;
    if (k < number.size()) {
        bool negative = number[++k] == '-';
        if (number[k] == '+' || number[k] == '-') k++;
        for (; k < number.size(); k++) {
            // Saturates far beyond any exponent a 64-bit float can reach.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[k] - '0');
        }
        if (negative) exponent = -exponent;
    }
    return magnitude + exponent > 0;
}

// Rewrites what the parser refuses but a well-formed parameter may hold: every byte inside a
// string that is not part of a valid UTF-8 sequence becomes U+FFFD, a lone surrogate escape
// becomes \ufffd, an integer beyond the 64-bit range gains ".0" (it then reads as a float), and a
// number too large even for a float becomes null. Everything else is copied. Returns whether
// anything changed.
bool Normalise(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size() + in.size() / 8 + simdjson::SIMDJSON_PADDING);
    bool changed = false;
    bool inString = false;
    size_t i = 0;
    while (i < in.size()) {
        char c = in[i];
        if (!inString) {
            if (c == '"') {
                inString = true;
            } else if (c == '-' || IsDigit(c)) {
                bool integer = false;
                size_t end = NumberEnd(in, i, integer);
                if (end != std::string_view::npos) {
                    std::string_view number = in.substr(i, end - i);
                    if ((!integer || BeyondIntegerRange(number)) && BeyondFloatRange(number)) {
                        out.append("null");
                        changed = true;
                    } else if (integer && BeyondIntegerRange(number)) {
                        out.append(number).append(".0");
                        changed = true;
                    } else {
                        out.append(number);
                    }
                    i = end;
                    continue;
                }
            }
            out.push_back(c);
            i++;
            continue;
        }
        if (c == '"') {
            inString = false;
        } else if (c == '\\') {
            int unit = UnicodeEscape(in, i);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                int next = UnicodeEscape(in, i + 6);
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    out.append(in.substr(i, 12));
                    i += 12;
                    continue;
                }
            }
            if (unit >= 0xD800 && unit <= 0xDFFF) {
                out.append(kReplacementEscape);
                changed = true;
                i += 6;
                continue;
            }
            // Any other escape is copied whole, so that an escaped quote does not end the string.
            if (i + 1 < in.size() && static_cast<uint8_t>(in[i + 1]) < 0x80) {
                out.append(in.substr(i, 2));
                i += 2;
                continue;
            }
        } else if (static_cast<uint8_t>(c) >= 0x80) {
            size_t len = Utf8SequenceLength(in, i);
            if (len == 0) {
                out.append(kReplacementCharacter);
                changed = true;
                i++;
            } else {
                out.append(in.substr(i, len));
                i += len;
            }
            continue;
        }
        out.push_back(c);
        i++;
    }
    return changed;
}

std::optional<simdjson::dom::element> ParsePadded(simdjson::dom::parser& parser, std::string& text,
                                                  simdjson::error_code& error) {
    // The parser reads up to SIMDJSON_PADDING bytes past the end; the capacity makes that safe
    // without copying the text.
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    simdjson::dom::element root;
    error = parser.parse(simdjson::padded_string_view(text)).get(root);
    if (error) return std::nullopt;
    return root;
}

}  // namespace

std::optional<simdjson::dom::element> ParseParameter(simdjson::dom::parser& parser,
                                                     std::string& text) {
    simdjson::error_code error;
    std::optional<simdjson::dom::element> root = ParsePadded(parser, text, error);
    if (root || error == simdjson::EMPTY || error == simdjson::MEMALLOC ||
        error == simdjson::CAPACITY) {
        return root;
    }
    // Rare path: the parser refuses invalid UTF-8, lone surrogate escapes and numbers beyond the
    // 64-bit range, which a parameter may hold all the same. Correct them and try once more.
    std::string corrected;
    if (!Normalise(text, corrected)) return std::nullopt;
    return ParsePadded(parser, corrected, error);
}

std::string StringOrEmpty(simdjson::dom::element value) {
    std::string_view s;
    if (value.get_string().get(s)) return {};
    return std::string(s);
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace tolvaren::utils
