#pragma once

// The fast path under every typed value and record: appending big-endian fields to a Buffer.

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "protocol/types/base/base.h"
#include "protocol/wire.h"

namespace tolvaren::base {

// Body byte count (1 to 8) of a size prefix or a Number of magnitude m. The wire format defines it
// as n = ceil((log2(m + 1) + 1) / 8) evaluated in IEEE double; this is the same in integers. Below
// 2^55 the formula is the smallest n with m <= 2^(8n-1) - 1. From 2^55 on, m + 1 is inexact as a
// double: up to 2^55 + 90 it rounds to a value whose log2 is exactly 55, so those magnitudes take
// 7 bytes as the reader expects; beyond, the log2 passes 55 and 8 bytes follow.
// The magnitudes 2^63 - 1 and 2^63 (the Numbers INT64_MAX, INT64_MIN + 1 and INT64_MIN) have no
// m + 1 in the signed range; they take 8 bytes, which holds their two's complement exactly and is
// what the formula gives when m + 1 is taken unsigned.
inline int MagnitudeByteCount(uint64_t m) {
    constexpr uint64_t p55 = uint64_t{1} << 55;
    if (m >= p55) return m <= p55 + 90 ? 7 : 8;
    return (static_cast<int>(std::bit_width(m)) + 8) / 8;
}

inline uint64_t Magnitude(int64_t v) {
    return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// The four bytes of a dotted IPv4 text; false when it is not four dot-separated parts.
bool ParseIpv4(std::string_view dotted, uint8_t out[4]);

// Appends to a Buffer through a plain pointer. The buffer is grown ahead in steps and cut back to
// what was written when the writer ends, so a value costs one bounds check and a few stores
// rather than the vector's bookkeeping per byte. While a writer is open, its buffer is written
// only through it. The one encoder: the typed values, the records and the frames all write their
// bytes through a Writer.
class Writer {
  public:
    explicit Writer(Buffer& buffer)
        : target(buffer), start(buffer.size()), next(buffer.data() + start), limit(next) {}
    // Room for `expected` bytes up front saves growing in steps.
    Writer(Buffer& buffer, size_t expected) : Writer(buffer) { need(expected); }
    // The same for a writer already open: room for `expected` more bytes.
    void Reserve(size_t expected) { need(expected); }
    ~Writer() { Finish(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Cuts the buffer back to what was written; the writer stays usable.
    void Finish() {
        target.resize(Offset());
        limit = next;
    }
    size_t Offset() const { return static_cast<size_t>(next - target.data()); }

    void U8(uint8_t v) {
        need(1);
        *next++ = v;
    }
    void U16(uint16_t v) { Low(v, 2); }
    void U24(uint32_t v) { Low(v, 3); }
    void U32(uint32_t v) { Low(v, 4); }
    void U64(uint64_t v) { Low(v, 8); }
    void Bytes(std::string_view bytes) {
        need(bytes.size());
        if (!bytes.empty()) std::memcpy(next, bytes.data(), bytes.size());
        next += bytes.size();
    }

    // The low n bytes (1 to 8) of v, most significant first, after a lead byte or alone.
    void LeadAndLow(uint8_t lead, uint64_t v, int n) {
        need(9);
        *next = lead;
        protocol::StoreBigWord(next + 1, v, n);
        next += 1 + n;
    }
    void Low(uint64_t v, int n) {
        need(8);
        protocol::StoreBigWord(next, v, n);
        next += n;
    }

    void SizeByte(uint64_t size) {
        if (size < 128) {
            U8(static_cast<uint8_t>(size));
            return;
        }
        const int n = MagnitudeByteCount(size);
        LeadAndLow(static_cast<uint8_t>(-n), size, n);
    }

    // Raw forms: each is one element of the Pack or counted region being written.
    void RawByte(uint8_t v) { element(1, v, 1); }
    void RawInt16(int16_t v) { element(2, static_cast<uint16_t>(v), 2); }
    void RawInt(int32_t v) { element(4, static_cast<uint32_t>(v), 4); }
    void RawInt64(int64_t v) { element(8, static_cast<uint64_t>(v), 8); }
    void RawFloat(float v) { element(4, std::bit_cast<uint32_t>(v), 4); }
    void RawNumber(int64_t v) {
        const int n = MagnitudeByteCount(Magnitude(v));
        element(static_cast<uint8_t>(n), static_cast<uint64_t>(v), n);
    }
    void RawString(std::string_view v) {
        SizeByte(v.size());
        Bytes(v);
        counted();
    }
    void Absent() {
        U8(0x00);
        counted();
    }
    // The raw form of an Ipv4: nothing at all when malformed.
    void RawIpv4(std::string_view dotted) {
        uint8_t address[4];
        if (!ParseIpv4(dotted, address)) return;
        U8(4);
        Bytes({reinterpret_cast<const char*>(address), 4});
        counted();
    }

    // A present Nullable holding a String, or an Ipv4 (content length 0 when malformed).
    void RawNullableString(std::string_view v) {
        SizeByte(uint64_t{v.size()} + 1);
        U8(0x01);
        Bytes(v);
        counted();
    }
    void RawNullableIpv4(std::string_view dotted) {
        uint8_t address[4];
        if (ParseIpv4(dotted, address)) {
            need(6);
            next[0] = 5;
            next[1] = 1;
            std::memcpy(next + 2, address, 4);
            next += 6;
        } else {
            U16(0x0101);
        }
        counted();
    }

    // Content forms: the body of a raw form, without its size prefix.
    void NumberContent(int64_t v) {
        Low(static_cast<uint64_t>(v), MagnitudeByteCount(Magnitude(v)));
    }
    void Ipv4Content(std::string_view dotted) {
        uint8_t address[4];
        if (ParseIpv4(dotted, address)) Bytes({reinterpret_cast<const char*>(address), 4});
    }

    // Tagged forms.
    void TaggedByte(uint8_t v) { LeadAndLow(TagByte, v, 1); }
    void TaggedInt16(int16_t v) { LeadAndLow(TagInt16, static_cast<uint16_t>(v), 2); }
    void TaggedInt(int32_t v) { LeadAndLow(TagInt, static_cast<uint32_t>(v), 4); }
    void TaggedInt64(int64_t v) { LeadAndLow(TagInt64, static_cast<uint64_t>(v), 8); }
    void TaggedFloat(float v) { LeadAndLow(TagFloat, std::bit_cast<uint32_t>(v), 4); }
    void TaggedInt24(int32_t v) { LeadAndLow(TagInt24, static_cast<uint32_t>(v), 3); }
    void TaggedString(std::string_view v) {
        v = cut(v, MaxStringLength);
        LeadAndLow(TagString, v.size(), 4);
        Bytes(v);
    }
    // The body of a SmallString and of each Strings element: a two-byte length, then the bytes.
    void SmallStringBody(std::string_view v) {
        v = cut(v, MaxSmallStringLength);
        U16(static_cast<uint16_t>(v.size()));
        Bytes(v);
    }
    // The key part of a Map entry (and the body of a TinyString): its length in one byte, then its
    // bytes.
    void MapKey(std::string_view key) {
        key = cut(key, MaxTinyStringLength);
        U8(static_cast<uint8_t>(key.size()));
        Bytes(key);
    }

    // Regions whose size prefix is known only once they are written: Begin reserves one byte, End
    // fills it in, moving the body only when the size needs more than one byte (128 or more).
    // Every region states its element count up front, so nothing is counted per element on the
    // fast path; debug builds count anyway and stop at an End whose count differs, so a record
    // whose layout changed without its count fails every test that writes it. Regions nest; a
    // region that ends is one element of the one around it.
    static constexpr size_t kNone = SIZE_MAX;
    struct Region {
        size_t sizeAt = kNone;  // the size prefix's byte
#ifndef NDEBUG
        uint64_t count = kNone;  // as stated at Begin
        uint64_t outer = 0;      // elements of the enclosing region before this one
#endif
    };

    // A Pack of `count` elements.
    Region BeginPack(uint64_t count) {
        return begin(true, false, count);
    }
    // A present Nullable; its content follows (counted as one element).
    Region BeginNullable() {
        return begin(true, true, kNone);
    }
    // A present Nullable holding the content form of a Pack of `count` elements.
    Region BeginNullablePack(uint64_t count) {
        return begin(true, true, count);
    }
    // A count and `count` elements after it, with no size prefix: a record's top-level element
    // list or a Pack's content form.
    Region BeginCounted(uint64_t count) {
        return begin(false, false, count);
    }
    void End(const Region& region) {
        if (region.sizeAt != kNone) patch(region.sizeAt, Offset() - region.sizeAt - 1);
#ifndef NDEBUG
        assert((region.count == kNone || elements == region.count) &&
               "a region's stated element count differs from the elements written");
        elements = region.outer + 1;
#endif
    }
    // Ends a region whose elements other writers wrote, so none of them were counted here.
    void EndWrittenElsewhere(const Region& region) {
        patch(region.sizeAt, Offset() - region.sizeAt - 1);
    }

    // A value of the typed kinds in its tagged form, written by the value itself.
    void Tagged(const Type& value) {
        value.Write(*this);
    }

    // Lends the buffer to `append`, which writes it with writers of its own after what this one
    // wrote; this one goes on after their bytes.
    template <typename Append>
    void Lend(Append&& append) {
        Finish();
        append(target);
        next = target.data() + target.size();
        limit = next;
    }

    // Fills in a four-byte field written earlier at `at`, once its value is known.
    void PatchU32(size_t at, uint32_t v) {
        protocol::StoreU32(target.data() + at, v);
    }

  private:
    static std::string_view cut(std::string_view bytes, size_t limit) {
        return bytes.size() > limit ? bytes.substr(0, limit) : bytes;
    }
    void element(uint8_t lead, uint64_t v, int n) {
        LeadAndLow(lead, v, n);
        counted();
    }
    void counted() {
#ifndef NDEBUG
        ++elements;
#endif
    }
    Region begin(bool sized, bool nullable, uint64_t count) {
        Region region;
        if (sized) {
            region.sizeAt = Offset();
            U8(0);
        }
        if (nullable) U8(0x01);
        if (count != kNone) SizeByte(count);
#ifndef NDEBUG
        region.count = count;
        region.outer = elements;
        elements = 0;
#endif
        return region;
    }
    // Fills in the one-byte placeholder at `at` with a size prefix of `value`.
    void patch(size_t at, uint64_t value) {
        if (value < 128) {
            target[at] = static_cast<uint8_t>(value);
            return;
        }
        widen(at, value);
    }
    void need(size_t n) {
        if (static_cast<size_t>(limit - next) < n) grow(n);
    }
    void grow(size_t n);
    void widen(size_t at, uint64_t value);

    Buffer& target;
    size_t start;    // where this writer began appending
    uint8_t* next;   // the next byte to write
    uint8_t* limit;  // the end of the room grown ahead
#ifndef NDEBUG
    uint64_t elements = 0;  // of the innermost open region
#endif
};

}  // namespace tolvaren::base
