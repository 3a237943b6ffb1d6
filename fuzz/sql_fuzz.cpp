// Runs both SQL scanners on arbitrary bytes and compares them with a slow byte-at-a-time
// transcription of the scanning rules, which shares no code with the fast scanners.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "utils/sql.h"

namespace {

using tolvaren::utils::SQLBoundParameters;
using tolvaren::utils::SQLInlineParameters;

// The search starts past `i`, so a line feed at `i` itself does not count. A true result is what
// lets the copy loop in SlowHyphen stop before the end of the text.
bool HasLineFeedAfter(std::string_view s, size_t i) {
    return s.find('\n', i + 1) != std::string_view::npos;
}

// Returns the next position; sets `comment` as the pair says.
size_t SlowBlockComment(std::string_view s, size_t i, std::string& out, bool& comment) {
    if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
        out += "/*";
        comment = true;
        return i + 2;
    }
    if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/') {
        out += "*/";
        comment = false;
        return i + 2;
    }
    out += s[i];
    return i + 1;
}

// A "--" comment is copied through its line feed, as in "--x\ny", which returns 4. With no line
// feed ahead, one hyphen is copied and the scan goes on with the next character.
size_t SlowHyphen(std::string_view s, size_t i, std::string& out) {
    if (i + 1 < s.size() && s[i + 1] == '-' && HasLineFeedAfter(s, i)) {
        size_t j = i;
        while (s[j] != '\n') out += s[j++];
        out += '\n';
        return j + 1;
    }
    out += '-';
    return i + 1;
}

// Quoted text is dropped except for '%' and '?', which are kept but not recorded. For example, "a
// = 'x%d' and b = %s" gives "a = '%$' and b = %s" with the one placeholder "%s" at offset 17.
SQLBoundParameters SlowBound(std::string_view s) {
    SQLBoundParameters r;
    bool comment = false, quotation = false;
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (comment) {
            i = (c == '/' || c == '*') ? SlowBlockComment(s, i, r.normalized, comment)
                                       : (r.normalized += c, i + 1);
        } else if (quotation) {
            if (c == '\'') {
                r.normalized += "$'";
                quotation = false;
            } else if (c == '%' || c == '?') {
                r.normalized += c;
            }
            ++i;
        } else if (c == '\'') {
            r.normalized += c;
            quotation = true;
            ++i;
        } else if (c == '%') {
            // The offset is taken before the token is appended. Only a space or the end of the
            // text ends a token, so "%s,%s" is a single placeholder.
            r.offsets.push_back(static_cast<int64_t>(r.normalized.size()));
            std::string p;
            while (i < s.size() && s[i] != ' ') p += s[i++];
            r.normalized += p;
            r.placeholders.push_back(p);
            if (i < s.size()) r.normalized += s[i++];
        } else if (c == '?') {
            r.normalized += c;
            r.placeholders.push_back("?");
            r.offsets.push_back(static_cast<int64_t>(r.normalized.size() - 1));
            ++i;
        } else if (c == '/' || c == '*') {
            i = SlowBlockComment(s, i, r.normalized, comment);
        } else if (c == '-') {
            i = SlowHyphen(s, i, r.normalized);
        } else {
            r.normalized += c;
            ++i;
        }
    }
    return r;
}

// Literals move to `params`, and `offsets` holds where their marks stand in the text. For example,
// "id = 42 and n = 'a,b'" gives "id = # and n = '$'", params "42,a_t5_c_b," and offsets 5 and 16.
// A number that runs to the end of the text gets no closing comma.
SQLInlineParameters SlowInline(std::string_view s) {
    SQLInlineParameters r;
    std::string& text = r.normalized;
    std::string& values = r.params;
    // `alphabet` marks that the scan is inside a name, so the digit in "t1" stays in the text
    // while "t 1" becomes "t #".
    bool comment = false, quotation = false, number = false, alphabet = false;
    auto endNumber = [&] {
        if (number) values += ',';
        number = false;
    };
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = s[i];
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        size_t next = i + 1;
        if (c == '/' || c == '*') {
            if (quotation) {
                values += c;
            } else {
                next = SlowBlockComment(s, i, text, comment);
                endNumber();
                alphabet = false;
            }
        } else if (c == '\n' || c == '\r') {
            (quotation ? values : text) += c;
            alphabet = false;
            endNumber();
        } else if (comment) {
            text += c;
        } else if (quotation) {
            if (c == '\'') {
                r.offsets.push_back(static_cast<int64_t>(text.size()));
                text += "$'";
                values += ',';
                alphabet = false;
                quotation = false;
            } else if (c == ',') {
                // A comma inside a literal is spelled out, so that a plain comma in `params` only
                // ends a value.
                values += "_t5_c_";
            } else if (c != '?') {
                values += c;
            }
        } else if (c == '\'') {
            text += c;
            alphabet = false;
            quotation = true;
        } else if (c == '?') {
            // Neither flag changes here, so a number continues across it: "1?2" gives "#?" and
            // params "12".
            text += c;
        } else if (digit) {
            if (number) {
                values += c;
            } else if (alphabet) {
                text += c;
            } else {
                r.offsets.push_back(static_cast<int64_t>(text.size()));
                text += '#';
                values += c;
                number = true;
            }
        } else if (c == 'E' || c == '.') {
            // Only a capital E continues a number: "1.5E-3" is one value, but "1e5" gives "#e5"
            // and params "1,". Outside a number, the point in ".5" keeps the 5 in the text.
            if (number) {
                values += c;
            } else {
                text += c;
                alphabet = true;
            }
        } else if (c == '-') {
            // An open number takes the hyphen before it can start a comment, so "7-3" is a single
            // value.
            if (number) {
                values += c;
            } else {
                next = SlowHyphen(s, i, text);
                alphabet = false;
            }
        } else if (c == '\t' || c == ' ' || c == ',') {
            text += c;
            endNumber();
            alphabet = false;
        } else {
            text += c;
            endNumber();
            alphabet = letter;
        }
        i = next;
    }
    return r;
}

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view sql(reinterpret_cast<const char*>(data), size);

    const auto bound = tolvaren::utils::ParseSQLBoundParameter(sql);
    Check(bound.placeholders.size() == bound.offsets.size());
    for (size_t k = 0; k < bound.offsets.size(); ++k) {
        const auto at = static_cast<size_t>(bound.offsets[k]);
        // A negative offset turns into a huge one in the cast and fails here, before compare()
        // could throw on it.
        Check(at < bound.normalized.size());
        Check(bound.normalized.compare(at, bound.placeholders[k].size(), bound.placeholders[k]) ==
              0);
        Check(bound.normalized[at] == '%' || bound.normalized[at] == '?');
    }
    const auto slowBound = SlowBound(sql);
    Check(bound.normalized == slowBound.normalized);
    Check(bound.placeholders == slowBound.placeholders);
    Check(bound.offsets == slowBound.offsets);

    const auto inlined = tolvaren::utils::ParseSQLInlineParameter(sql);
    for (int64_t at : inlined.offsets) {
        // The sign is tested before the cast, and the range before the character is read.
        Check(at >= 0 && static_cast<size_t>(at) < inlined.normalized.size());
        const char c = inlined.normalized[static_cast<size_t>(at)];
        Check(c == '#' || c == '$');
    }
    const auto slowInline = SlowInline(sql);
    Check(inlined.normalized == slowInline.normalized);
    Check(inlined.params == slowInline.params);
    Check(inlined.offsets == slowInline.offsets);
    return 0;
}
