/*
 * Implements the value classes on top of Writer, along with the writer's buffer growth, its length
 * widening and the IPv4 text parser. The tagged form starts with a kind tag, while the content
 * form is the bare value whose framing Nullable supplies. Simple values make one writer call;
 * containers write a header and then let their elements append to the same buffer. Writers on one
 * buffer must therefore follow each other, never overlap, unless the open one lends the buffer.
 */
#include "protocol/types/base/base.h"

#include <algorithm>

#include <bit>
#include <cstring>
#include <limits>

#include "protocol/types/base/writer.h"
#include "protocol/wire.h"
#include "utils/failure.h"

namespace tolvaren::base {
namespace {

// Digits past the 64-bit range stick at the nearest limit.
uint64_t SaturatedDigits(const char* p, const char* end, uint64_t limit) {
    // The characters must already be known to be digits; they are not checked here.
    uint64_t value = 0;
    for (; p != end; ++p) {
        // The builtins store a wrapped result on overflow, so the limit is returned instead of
        // `value`.
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, static_cast<uint64_t>(*p - '0'), &value) ||
            value > limit) {
            return limit;
        }
    }
    return value;
}

// An optionally signed decimal integer; anything else is 0.
int64_t ParseIpv4Part(const char* p, const char* end) {
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // An empty part or a lone sign counts as 0.
    if (p == end) return 0;
    uint64_t value = 0;
    for (const char* q = p; q != end; ++q) {
        const unsigned digit = static_cast<unsigned char>(*q) - unsigned{'0'};
        if (digit > 9) return 0;
        value = value * 10 + digit;  // exact up to 19 digits
    }
    // 18 digits stay below 2^63, but 19 may not. Longer parts are computed again with saturation,
    // replacing a value that may have wrapped; the loop above has by then proved them to be
    // digits.
    if (end - p > 18) {
        value = SaturatedDigits(p, end, negative ? uint64_t{1} << 63 : INT64_MAX);
    }
    // Negating as unsigned lets a magnitude of 2^63 become INT64_MIN without signed overflow.
    return negative ? static_cast<int64_t>(uint64_t{0} - value) : static_cast<int64_t>(value);
}

// The usual text, four parts of one to three plain digits, in one pass.
bool ParsePlainIpv4(std::string_view dotted, uint8_t out[4]) {
    // On false, `out` may be partly filled; ParseIpv4 then starts over. Parts above 255 keep their
    // low eight bits, as on the slower path: 300 gives 44.
    int part = 0;
    unsigned value = 0;
    int digits = 0;
    for (char c : dotted) {
        if (c == '.') {
            if (digits == 0 || part == 3) return false;
            out[part++] = static_cast<uint8_t>(value);
            value = 0;
            digits = 0;
            continue;
        }
        const unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
        if (digit > 9 || ++digits > 3) return false;
        value = value * 10 + digit;
    }
    if (digits == 0 || part != 3) return false;
    out[3] = static_cast<uint8_t>(value);
    return true;
}

}  // namespace

// Text that is not plain gets a lenient second pass, which needs exactly four parts but accepts
// signs and reads junk as 0: "10.+1.x.300" gives 10, 1, 0, 44. On false, `out` may hold some
// parts.
bool ParseIpv4(std::string_view dotted, uint8_t out[4]) {
    if (ParsePlainIpv4(dotted, out)) return true;
    int parts = 0;
    const char* start = dotted.data();
    const char* end = start + dotted.size();
    for (const char* p = start;; ++p) {
        if (p != end && *p != '.') continue;
        // Refuses a fifth part before it could be stored past the end of `out`.
        if (parts == 4) return false;
        out[parts++] = static_cast<uint8_t>(ParseIpv4Part(start, p));
        if (p == end) break;
        start = p + 1;
    }
    return parts == 4;
}

void Writer::grow(size_t n) {
    // Kept as an offset because resize may move the buffer; `next` and `limit` are set again
    // afterwards. With `start` 1000, `used` 1100 and `n` 4, the step is 100 and the buffer becomes
    // 1200 bytes.
    const size_t used = Offset();
    // Grow by what this writer has written so far (at least 32 bytes): doubling, without
    // touching a large buffer that already held other data.
    const size_t step = std::max({n, used - start, size_t{32}});
    target.resize(used + step);
    next = target.data() + used;
    limit = target.data() + target.size();
}

// Replaces the one-byte length at `at` by a negative byte count followed by the big-endian value.
// For 300 in two bytes, that is FE 01 2C. What lies behind `at` moves up by `n`, so offsets noted
// there go stale.
void Writer::widen(size_t at, uint64_t value) {
    const int n = MagnitudeByteCount(value);
    need(static_cast<size_t>(n));
    // Fetched after need, which may move the buffer.
    uint8_t* data = target.data();
    const size_t body = at + 1;
    // The ranges overlap, hence memmove, and the body must move before the value is stored over
    // its old place.
    std::memmove(data + body + n, data + body, Offset() - body);
    data[at] = static_cast<uint8_t>(-n);
    protocol::StoreBig(data + body, value, static_cast<size_t>(n));
    next += n;
}

// The default for values with just the buffer form. Lending lets that form open its own writer
// while `out` is still in use by the caller.
void Type::Write(Writer& out) const {
    out.Lend([this](Buffer& buffer) { Write(buffer); });
}

void RawType::WriteRaw(Writer& out) const {
    out.Lend([this](Buffer& buffer) { WriteRaw(buffer); });
}

void Null::Write(Buffer& buffer) const {
    Writer(buffer).U8(TagNull);
}

void Byte::Write(Buffer& buffer) const {
    Writer(buffer).TaggedByte(Data);
}
void Byte::WriteRaw(Buffer& buffer) const {
    Writer(buffer).RawByte(Data);
}
void Byte::WriteRawContent(Buffer& buffer) const {
    Writer(buffer).U8(Data);
}

void Int16::Write(Buffer& buffer) const {
    Writer(buffer).TaggedInt16(Data);
}
void Int16::WriteRaw(Buffer& buffer) const {
    Writer(buffer).RawInt16(Data);
}
void Int16::WriteRawContent(Buffer& buffer) const {
    Writer(buffer).U16(static_cast<uint16_t>(Data));
}

void Int::Write(Buffer& buffer) const {
    Writer(buffer).TaggedInt(Data);
}
void Int::WriteRaw(Buffer& buffer) const {
    Writer(buffer).RawInt(Data);
}
void Int::WriteRawContent(Buffer& buffer) const {
    Writer(buffer).U32(static_cast<uint32_t>(Data));
}

void Int64::Write(Buffer& buffer) const {
    Writer(buffer).TaggedInt64(Data);
}
void Int64::WriteRaw(Buffer& buffer) const {
    Writer(buffer).RawInt64(Data);
}
void Int64::WriteRawContent(Buffer& buffer) const {
    Writer(buffer).U64(static_cast<uint64_t>(Data));
}

void Float::Write(Buffer& buffer) const {
    Writer(buffer).TaggedFloat(Data);
}
void Float::WriteRaw(Buffer& buffer) const {
    Writer(buffer).RawFloat(Data);
}
void Float::WriteRawContent(Buffer& buffer) const {
    Writer(buffer).U32(std::bit_cast<uint32_t>(Data));
}

void Int24::Write(Buffer& buffer) const {
    Writer(buffer).TaggedInt24(Data);
}

void Number::WriteRaw(Buffer& buffer) const {
    Writer(buffer).RawNumber(Data);
}
void Number::WriteRawContent(Buffer& buffer) const {
    Writer(buffer).NumberContent(Data);
}

// Writes the same bytes as a Number of equal value.
void BigNumber::WriteRaw(Buffer& buffer) const {
    Writer(buffer).RawNumber(Data);
}
void BigNumber::WriteRawContent(Buffer& buffer) const {
    Writer(buffer).NumberContent(Data);
}

void TinyString::Write(Buffer& buffer) const {
    Writer out(buffer);
    out.U8(TagTinyString);
    // A tiny string shares the map key's layout, so it shares its encoder as well.
    out.MapKey(Data);
}

void SmallString::Write(Buffer& buffer) const {
    Writer out(buffer);
    out.U8(TagSmallString);
    out.SmallStringBody(Data);
}

void String::Write(Buffer& buffer) const {
    Writer(buffer).TaggedString(Data);
}
void String::WriteRaw(Buffer& buffer) const {
    Writer(buffer).RawString(Data);
}
// No length is written here, unlike in the tagged form.
void String::WriteRawContent(Buffer& buffer) const {
    Writer(buffer).Bytes(Data);
}

void Ipv4::WriteRaw(Buffer& buffer) const {
    Writer(buffer).RawIpv4(Data);
}
void Ipv4::WriteRawContent(Buffer& buffer) const {
    Writer(buffer).Ipv4Content(Data);
}

void Strings::Write(Buffer& buffer) const {
    // Without the cut, 70000 strings would be stated as 4464 in the 16-bit count while all of them
    // followed.
    const size_t count = std::min(Data.size(), MaxStringsCount);
    Writer out(buffer);
    out.U8(TagStrings);
    out.U16(static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i) out.SmallStringBody(Data[i]);
}

// Containers write their elements through the elements' own Write, each of which opens a writer of
// its own: the container's writer ends before.
void List::Write(Buffer& buffer) const {
    const size_t count = std::min(Data.size(), MaxContainerCount);
    {
        Writer out(buffer);
        out.U8(TagList);
        out.U32(static_cast<uint32_t>(count));
    }
    for (size_t i = 0; i < count; ++i) Data[i]->Write(buffer);
}

void Map::Write(Buffer& buffer) const {
    const size_t count = std::min(Data.size(), MaxContainerCount);
    {
        Writer out(buffer);
        out.U8(TagMap);
        out.U32(static_cast<uint32_t>(count));
    }
    size_t written = 0;
    for (const auto& [key, value] : Data) {
        // Stops after the stated number of entries, which go out in key order.
        if (written++ == count) break;
        // This temporary writer ends with the statement, before the value opens its own.
        Writer(buffer).MapKey(key);
        value->Write(buffer);
    }
}

void Map::Set(std::string key, std::unique_ptr<Type> value) {
    Data.insert_or_assign(std::move(key), std::move(value));
}

// The map keeps ownership; replacing the entry through Set destroys the value returned here.
const Type* Map::Get(std::string_view key) const {
    auto it = Data.find(key);
    return it == Data.end() ? nullptr : it->second.get();
}

// A Nullable or Pack writes its content through the elements' own Write, each of which opens a
// writer of its own: the region is begun by one writer and ended by another.
void Nullable::WriteRaw(Buffer& buffer) const {
    if (!Data) {
        Writer(buffer).Absent();
        return;
    }
    const Writer::Region region = Writer(buffer).BeginNullable();
    Data->WriteRawContent(buffer);
    Writer(buffer).EndWrittenElsewhere(region);
}

// Reached when a Nullable is put directly inside another one, which the types permit.
void Nullable::WriteRawContent(Buffer&) const {
    throw utils::Failure("nullable doesn't implement WriteRawContent");
}

void Pack::WriteRaw(Buffer& buffer) const {
    // Null elements are counted too, since writeElements writes a marker for each.
    const Writer::Region region = Writer(buffer).BeginPack(Data.size());
    writeElements(buffer);
    Writer(buffer).EndWrittenElsewhere(region);
}

// The count and elements without a region of their own, for use inside a Nullable, which opens
// one.
void Pack::WriteRawContent(Buffer& buffer) const {
    Writer(buffer).SizeByte(Data.size());
    writeElements(buffer);
}

void Pack::writeElements(Buffer& buffer) const {
    for (const auto& element : Data) {
        if (element) {
            element->WriteRaw(buffer);
        } else {
            // Keeps the later elements at their positions and the stated count true.
            Writer(buffer).Absent();
        }
    }
}

Pack& Pack::Add(std::unique_ptr<RawType> element) {
    Data.push_back(std::move(element));
    return *this;
}

Map EmptyMap() {
    return Map();
}

}  // namespace tolvaren::base
