#include "utils/sql.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The bytes a scanner state stops at.
template <char... C>
struct Marks {
    static constexpr char kList[] = {C..., '\0'};
    static constexpr ByteSet kSet = MakeByteSet({kList, sizeof...(C)});
};

constexpr Marks<'/', '*'> kCommentMarks;
constexpr Marks<'\'', '%', '?', '/', '*', '-'> kBoundMarks;
constexpr Marks<'\'', '%', '?'> kBoundQuotedMarks;
constexpr Marks<'\'', ',', '?', '\n', '\r'> kInlineQuotedMarks;

#if defined(__SSE2__)
// Bit k set when byte k of the 16 at p is one of C.
template <char... C>
unsigned MarksIn16(const char* p) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hits = _mm_setzero_si128();
    ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8(C)))), ...);
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

// Position of the first byte at or after `from` that is one of C, or the input's length.
template <char... C>
size_t FindFirst(std::string_view sql, size_t from, Marks<C...> /*marks*/) {
    const char* p = sql.data();
    const size_t n = sql.size();
#if defined(__SSE2__)
    // Sixteen bytes a step (every x86-64 has SSE2); the last step overlaps the one before rather
    // than falling back to single bytes.
    if (n >= 16) {
        for (; from + 16 <= n; from += 16) {
            if (const unsigned hits = MarksIn16<C...>(p + from)) {
                return from + static_cast<size_t>(std::countr_zero(hits));
            }
        }
        if (from == n) return n;
        const unsigned hits = MarksIn16<C...>(p + n - 16) >> (from - (n - 16));
        return hits != 0 ? from + static_cast<size_t>(std::countr_zero(hits)) : n;
    }
#endif
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    while (from < n && !Marks<C...>::kSet[u[from]]) ++from;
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

// The classes as InlineScanner::plainBlocks tests them, sixteen bytes at a time: a block goes
// whole only without a byte that stops it, and its last letter or other byte decides whether an
// identifier is open.
constexpr bool StopsABlock(int c) {
    return (c >= '0' && c <= '9') || c == '\'' || c == '-' || c == '/' || c == '*';
}
constexpr bool LetterInABlock(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.';
}
constexpr bool BlockTestsMatchTheClasses() {
    for (int c = 0; c < 256; ++c) {
        const Plain p = kPlainClasses[size_t(c)];
        if (StopsABlock(c) != (p == Plain::Digit || p == Plain::Decision)) return false;
        if ((c == '?') != (p == Plain::Keep)) return false;
        if (!StopsABlock(c) && p != Plain::Keep && LetterInABlock(c) != (p == Plain::Letter))
            return false;
    }
    return true;
}
static_assert(BlockTestsMatchTheClasses(),
              "plainBlocks must test the bytes as kPlainClasses has them");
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
        const size_t n = sql.size();
        size_t j = i;
        for (;;) {
            j = plainBlocks(j);
            // Byte by byte up to the end of the block that held a digit or a decision.
            const size_t blockEnd = std::min(n, j + 16);
            for (; j < blockEnd; ++j) {
                const Plain c = kPlainClasses[p[j]];
                if (c == Plain::Letter) {
                    alphabet = true;
                } else if (c == Plain::Other) {
                    alphabet = false;
                } else if (c == Plain::Decision || (c == Plain::Digit && !alphabet)) {
                    text.append(sql.data() + i, j - i);
                    return j;
                }
            }
            if (j == n) break;
        }
        text.append(sql.data() + i, j - i);
        return j;
    }

    // Skips whole blocks of 16 bytes that hold neither a digit nor a byte that needs a decision:
    // statements are mostly such runs of words and spaces, and a byte at a time costs a branch
    // the processor cannot predict at every word's end. After a block, an identifier is open
    // when the last of its bytes that is not '?' is a letter. Returns where the bytes need a
    // look one by one.
    size_t plainBlocks(size_t j) {
#if defined(__SSE2__)
        const size_t n = sql.size();
        bool open = alphabet;
        for (; j + 16 <= n; j += 16) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sql.data() + j));
            auto in = [&b](char low, char high) {
                return _mm_and_si128(_mm_cmpgt_epi8(b, _mm_set1_epi8(static_cast<char>(low - 1))),
                                     _mm_cmplt_epi8(b, _mm_set1_epi8(static_cast<char>(high + 1))));
            };
            auto is = [&b](char c) { return _mm_cmpeq_epi8(b, _mm_set1_epi8(c)); };
            // StopsABlock and LetterInABlock, checked against kPlainClasses above.
            const __m128i stop =
                _mm_or_si128(_mm_or_si128(in('0', '9'), _mm_or_si128(is('\''), is('-'))),
                             _mm_or_si128(is('/'), is('*')));
            if (_mm_movemask_epi8(stop) != 0) break;
            const __m128i letter = _mm_or_si128(_mm_or_si128(in('a', 'z'), in('A', 'Z')),
                                                _mm_or_si128(is('_'), is('.')));
            const auto decided = static_cast<unsigned>(~_mm_movemask_epi8(is('?')) & 0xFFFF);
            if (decided != 0) {
                const int last = 31 - std::countl_zero(decided);
                open = ((static_cast<unsigned>(_mm_movemask_epi8(letter)) >> last) & 1) != 0;
            }
        }
        alphabet = open;
#endif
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
