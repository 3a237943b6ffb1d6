#include "utils/sql.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tolvaren::utils {
namespace {

// Most bytes of a statement only need copying (or dropping). Each scanner state marks the bytes
// that need a decision; the runs between them are moved in one copy, which keeps the scan near
// memory speed instead of paying a string append per byte.
using ByteSet = std::array<bool, 256>;

constexpr ByteSet MakeByteSet(std::string_view bytes) {
    ByteSet set{};
    for (char c : bytes) set[static_cast<unsigned char>(c)] = true;
    return set;
}

constexpr ByteSet kCommentMarks = MakeByteSet("/*");
constexpr ByteSet kBoundMarks = MakeByteSet("'%?/*-");
constexpr ByteSet kBoundQuotedMarks = MakeByteSet("'%?");
constexpr ByteSet kInlineQuotedMarks = MakeByteSet("',?\n\r");

// Position of the first byte at or after `from` that is in `set`, or the input's length.
size_t FindFirst(std::string_view sql, size_t from, const ByteSet& set) {
    const auto* p = reinterpret_cast<const unsigned char*>(sql.data());
    const size_t n = sql.size();
    while (from + 4 <= n) {
        if (set[p[from]]) return from;
        if (set[p[from + 1]]) return from + 1;
        if (set[p[from + 2]]) return from + 2;
        if (set[p[from + 3]]) return from + 3;
        from += 4;
    }
    while (from < n && !set[p[from]]) ++from;
    return from;
}

// Answers "where is the first line feed after here" for the line-comment check. A search that
// finds none is remembered, so a statement full of "--" without a line feed costs one scan, not
// one per "--".
class LineFeeds {
  public:
    explicit LineFeeds(std::string_view statement) : sql(statement) {}

    // First line feed at or after `from`, or npos. `from` never decreases between calls.
    size_t Find(size_t from) {
        if (!searched || (next != std::string_view::npos && next < from)) {
            searched = true;
            const void* hit = std::memchr(sql.data() + from, '\n', sql.size() - from);
            next = hit ? static_cast<size_t>(static_cast<const char*>(hit) - sql.data())
                       : std::string_view::npos;
        }
        return next;
    }

  private:
    std::string_view sql;
    bool searched = false;
    size_t next = std::string_view::npos;
};

// Appends to a string through a cursor into spare room made ahead, so that a byte costs a store
// and a bounds check rather than a call; the string gets its final length in Finish.
class Sink {
  public:
    Sink(std::string& target, size_t room) : out(target) {
        out.resize(room);
        next = out.data();
        end = next + out.size();
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void push_back(char c) {
        if (next == end) grow(1);
        *next++ = c;
    }

    void append(const char* bytes, size_t n) {
        if (static_cast<size_t>(end - next) < n) grow(n);
        std::memcpy(next, bytes, n);
        next += n;
    }

    size_t size() const { return static_cast<size_t>(next - out.data()); }

    void Finish() { out.resize(size()); }

  private:
    void grow(size_t n) {
        const size_t used = size();
        out.resize(std::max(out.size() * 2, used + n));
        next = out.data() + used;
        end = out.data() + out.size();
    }

    std::string& out;
    char* next;
    char* end;
};

// "/*" opens a comment and "*/" closes one, both as a pair; a lone slash or asterisk is copied.
// Returns the position after what was consumed.
size_t BlockComment(std::string_view sql, size_t i, Sink& out, bool& comment) {
    const char c = sql[i];
    const bool paired = i + 1 < sql.size() && sql[i + 1] == (c == '/' ? '*' : '/');
    if (!paired) {
        out.push_back(c);
        return i + 1;
    }
    out.append(sql.data() + i, 2);
    comment = c == '/';
    return i + 2;
}

// At a hyphen: "--" with a line feed somewhere after it is a line comment, copied up to and
// including that line feed without interpretation. Otherwise the hyphen is an ordinary byte.
size_t Hyphen(std::string_view sql, size_t i, Sink& out, LineFeeds& lineFeeds) {
    if (i + 1 < sql.size() && sql[i + 1] == '-') {
        const size_t lf = lineFeeds.Find(i + 2);
        if (lf != std::string_view::npos) {
            out.append(sql.data() + i, lf + 1 - i);
            return lf + 1;
        }
    }
    out.push_back('-');
    return i + 1;
}

// Where a comment is open only its end matters; every byte is copied.
size_t InComment(std::string_view sql, size_t i, Sink& out, bool& comment) {
    const size_t j = FindFirst(sql, i, kCommentMarks);
    out.append(sql.data() + i, j - i);
    return j < sql.size() ? BlockComment(sql, j, out, comment) : j;
}

// Inside a literal its bytes are dropped except the markers that stay in place.
size_t InBoundQuotation(std::string_view sql, size_t i, Sink& out, bool& quotation) {
    i = FindFirst(sql, i, kBoundQuotedMarks);
    if (i == sql.size()) return i;
    if (sql[i] == '\'') {
        out.append("$'", 2);
        quotation = false;
    } else {
        out.push_back(sql[i]);
    }
    return i + 1;
}

// Only a space ends a '%' placeholder; it stays in the text but not in the placeholder.
size_t PercentPlaceholder(std::string_view sql, size_t i, Sink& out, SQLBoundParameters& result) {
    const size_t n = sql.size();
    size_t end = sql.find(' ', i);
    if (end == std::string_view::npos) end = n;
    result.offsets.push_back(static_cast<int64_t>(out.size()));
    result.placeholders.emplace_back(sql.substr(i, end - i));
    out.append(sql.data() + i, end - i);
    if (end < n) out.push_back(' ');
    return end < n ? end + 1 : n;
}

}  // namespace

SQLBoundParameters ParseSQLBoundParameter(std::string_view sql) {
    SQLBoundParameters result;
    ParseSQLBoundParameter(sql, result);
    return result;
}

void ParseSQLBoundParameter(std::string_view sql, SQLBoundParameters& result) {
    // A literal can turn one byte into two ("''" gives "'$'"); the sink grows for that.
    Sink out(result.normalized, sql.size() + 16);
    result.placeholders.clear();
    result.offsets.clear();
    // Room for a typical statement's placeholders, saving the first few regrowths.
    result.placeholders.reserve(4);
    result.offsets.reserve(4);
    const size_t n = sql.size();
    LineFeeds lineFeeds(sql);
    bool comment = false;
    bool quotation = false;
    size_t i = 0;
    while (i < n) {
        if (comment) {
            i = InComment(sql, i, out, comment);
            continue;
        }
        if (quotation) {
            i = InBoundQuotation(sql, i, out, quotation);
            continue;
        }
        const size_t j = FindFirst(sql, i, kBoundMarks);
        out.append(sql.data() + i, j - i);
        i = j;
        if (i == n) break;
        switch (sql[i]) {
            case '\'':
                out.push_back('\'');
                quotation = true;
                ++i;
                break;
            case '?':
                result.offsets.push_back(static_cast<int64_t>(out.size()));
                result.placeholders.emplace_back("?");
                out.push_back('?');
                ++i;
                break;
            case '%':
                i = PercentPlaceholder(sql, i, out, result);
                break;
            case '-':
                i = Hyphen(sql, i, out, lineFeeds);
                break;
            default:  // '/' or '*'
                i = BlockComment(sql, i, out, comment);
                break;
        }
    }
    out.Finish();
}

namespace {

// Byte classes of the inline scanner outside comments and literals while no number is open.
enum class Plain : uint8_t {
    Letter,    // to the text; continues an identifier
    Other,     // to the text; ends an identifier
    Keep,      // to the text; leaves the identifier state alone
    Digit,     // part of an identifier, or the start of a number
    Decision,  // needs its own rule
};

constexpr std::array<Plain, 256> MakePlainClasses() {
    std::array<Plain, 256> classes{};
    for (auto& c : classes) c = Plain::Other;
    for (int c = 'a'; c <= 'z'; ++c) classes[c] = Plain::Letter;
    for (int c = 'A'; c <= 'Z'; ++c) classes[c] = Plain::Letter;
    classes['_'] = Plain::Letter;
    classes['.'] = Plain::Letter;  // E and the full stop continue an identifier outside numbers
    for (int c = '0'; c <= '9'; ++c) classes[c] = Plain::Digit;
    classes['?'] = Plain::Keep;
    for (unsigned char c : std::string_view("'-/*")) classes[c] = Plain::Decision;
    return classes;
}

constexpr std::array<Plain, 256> kPlainClasses = MakePlainClasses();
constexpr ByteSet kNumberBytes = MakeByteSet("0123456789.E-");

bool IsLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

class InlineScanner {
  public:
    InlineScanner(std::string_view statement, SQLInlineParameters& into)
        : sql(statement),
          lineFeeds(statement),
          result(into),
          text(result.normalized, statement.size() + 16),
          values(result.params, statement.size() / 2 + 16) {
        result.offsets.clear();
        result.offsets.reserve(8);
    }

    void Run() && {
        const size_t n = sql.size();
        size_t i = 0;
        while (i < n) {
            if (comment) {
                i = InComment(sql, i, text, comment);
            } else if (quotation) {
                i = inLiteral(i);
            } else {
                i = number ? numberRun(i) : plainRun(i);
                if (i < n) i = elsewhere(i);
            }
        }
        text.Finish();
        values.Finish();
    }

  private:
    void endNumber() {
        if (!number) return;
        values.push_back(',');
        number = false;
    }

    size_t inLiteral(size_t i) {
        const size_t j = FindFirst(sql, i, kInlineQuotedMarks);
        values.append(sql.data() + i, j - i);
        if (j == sql.size()) return j;
        switch (sql[j]) {
            case '\'':
                result.offsets.push_back(static_cast<int64_t>(text.size()));
                text.append("$'", 2);
                values.push_back(',');
                alphabet = false;
                quotation = false;
                break;
            case ',':
                values.append("_t5_c_", 6);
                break;
            case '?':
                break;  // lost from the value
            default:    // line feed or carriage return
                values.push_back(sql[j]);
                alphabet = false;
                endNumber();
                break;
        }
        return j + 1;
    }

    // The bytes that continue an open number go to the values.
    size_t numberRun(size_t i) {
        const auto* p = reinterpret_cast<const unsigned char*>(sql.data());
        size_t j = i;
        while (j < sql.size() && kNumberBytes[p[j]]) ++j;
        values.append(sql.data() + i, j - i);
        return j;
    }

    // Bytes that go to the text unchanged, tracking whether an identifier is open.
    size_t plainRun(size_t i) {
        const auto* p = reinterpret_cast<const unsigned char*>(sql.data());
        size_t j = i;
        for (; j < sql.size(); ++j) {
            const Plain c = kPlainClasses[p[j]];
            if (c == Plain::Letter) {
                alphabet = true;
            } else if (c == Plain::Other) {
                alphabet = false;
            } else if (c == Plain::Decision || (c == Plain::Digit && !alphabet)) {
                break;
            }
        }
        text.append(sql.data() + i, j - i);
        return j;
    }

    // One byte outside comments and literals.
    size_t elsewhere(size_t i) {
        const unsigned char c = sql[i];
        switch (c) {
            case '\'':
                text.push_back('\'');
                alphabet = false;
                quotation = true;  // an open number stays open
                return i + 1;
            case '?':
                text.push_back('?');
                return i + 1;
            case '-':
                if (number) {
                    values.push_back('-');
                    return i + 1;
                }
                alphabet = false;
                return Hyphen(sql, i, text, lineFeeds);
            case '/':
            case '*':
                i = BlockComment(sql, i, text, comment);
                endNumber();
                alphabet = false;
                return i;
            case 'E':
            case '.':
                if (number) {
                    values.push_back(static_cast<char>(c));
                } else {
                    text.push_back(static_cast<char>(c));
                    alphabet = true;
                }
                return i + 1;
            default:
                break;
        }
        if (c >= '0' && c <= '9') {
            if (number) {
                values.push_back(static_cast<char>(c));
            } else if (alphabet) {
                text.push_back(static_cast<char>(c));
            } else {
                result.offsets.push_back(static_cast<int64_t>(text.size()));
                text.push_back('#');
                values.push_back(static_cast<char>(c));
                number = true;
            }
            return i + 1;
        }
        // Tab, space, line feed, carriage return, comma and every other byte.
        text.push_back(static_cast<char>(c));
        endNumber();
        alphabet = IsLetter(c);
        return i + 1;
    }

    std::string_view sql;
    LineFeeds lineFeeds;
    SQLInlineParameters& result;
    Sink text;
    Sink values;
    bool comment = false;
    bool quotation = false;
    bool number = false;
    bool alphabet = false;
};

}  // namespace

SQLInlineParameters ParseSQLInlineParameter(std::string_view sql) {
    SQLInlineParameters result;
    InlineScanner(sql, result).Run();
    return result;
}

void ParseSQLInlineParameter(std::string_view sql, SQLInlineParameters& out) {
    InlineScanner(sql, out).Run();
}

}  // namespace tolvaren::utils
