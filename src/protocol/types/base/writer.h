#pragma once

// The fast path under every typed value and record: appending big-endian fields to a Buffer.

#include <algorithm>
#include <bit>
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
// only through it.
class Writer {
  public:
    explicit Writer(Buffer& buffer)
        : buffer_(buffer), start_(buffer.size()), p_(buffer.data() + start_), end_(p_) {}
    // Room for `expected` bytes up front saves growing in steps.
    Writer(Buffer& buffer, size_t expected) : Writer(buffer) { Need(expected); }
    ~Writer() { Finish(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Cuts the buffer back to what was written; the writer stays usable.
    void Finish() {
        buffer_.resize(Offset());
        end_ = p_;
    }
    size_t Offset() const { return static_cast<size_t>(p_ - buffer_.data()); }

    void U8(uint8_t v) {
        Need(1);
        *p_++ = v;
    }
    void U16(uint16_t v) { Low(v, 2); }
    void U24(uint32_t v) { Low(v, 3); }
    void U32(uint32_t v) { Low(v, 4); }
    void U64(uint64_t v) { Low(v, 8); }
    void Bytes(std::string_view bytes) {
        Need(bytes.size());
        if (!bytes.empty()) std::memcpy(p_, bytes.data(), bytes.size());
        p_ += bytes.size();
    }

    // The low n bytes (1 to 8) of v, most significant first, after a lead byte or alone.
    void LeadAndLow(uint8_t lead, uint64_t v, int n) {
        Need(9);
        *p_ = lead;
        wire::StoreBigWord(p_ + 1, v, n);
        p_ += 1 + n;
    }
    void Low(uint64_t v, int n) {
        Need(8);
        wire::StoreBigWord(p_, v, n);
        p_ += n;
    }

    void SizeByte(uint64_t size) {
        if (size < 128) {
            U8(static_cast<uint8_t>(size));
            return;
        }
        const int n = MagnitudeByteCount(size);
        LeadAndLow(static_cast<uint8_t>(-n), size, n);
    }

    void RawByte(uint8_t v) { LeadAndLow(1, v, 1); }
    void RawInt16(int16_t v) { LeadAndLow(2, static_cast<uint16_t>(v), 2); }
    void RawInt(int32_t v) { LeadAndLow(4, static_cast<uint32_t>(v), 4); }
    void RawInt64(int64_t v) { LeadAndLow(8, static_cast<uint64_t>(v), 8); }
    void RawFloat(float v) { LeadAndLow(4, std::bit_cast<uint32_t>(v), 4); }
    void RawNumber(int64_t v) {
        const int n = MagnitudeByteCount(Magnitude(v));
        LeadAndLow(static_cast<uint8_t>(n), static_cast<uint64_t>(v), n);
    }
    void NumberContent(int64_t v) {
        Low(static_cast<uint64_t>(v), MagnitudeByteCount(Magnitude(v)));
    }
    void RawString(std::string_view v) {
        SizeByte(v.size());
        Bytes(v);
    }
    void Absent() { U8(0x00); }

    // A present Nullable holding a String, or an Ipv4 (content length 0 when malformed).
    void RawNullableString(std::string_view v) {
        SizeByte(uint64_t{v.size()} + 1);
        U8(0x01);
        Bytes(v);
    }
    void RawNullableIpv4(std::string_view dotted) {
        uint8_t address[4];
        if (ParseIpv4(dotted, address)) {
            Need(6);
            p_[0] = 5;
            p_[1] = 1;
            std::memcpy(p_ + 2, address, 4);
            p_ += 6;
        } else {
            U16(0x0101);
        }
    }

    // A size-prefixed region (Pack, Nullable) whose length is known once it is written.
    size_t BeginSized() {
        U8(0);
        return Offset();
    }
    size_t BeginPack(uint64_t count) {
        size_t mark = BeginSized();
        SizeByte(count);
        return mark;
    }
    size_t BeginNullable() {
        size_t mark = BeginSized();
        U8(0x01);
        return mark;
    }
    void EndSized(size_t mark) {
        const size_t length = Offset() - mark;
        if (length < 128) {
            buffer_[mark - 1] = static_cast<uint8_t>(length);
            return;
        }
        LongSize(mark, length);
    }

  private:
    void Need(size_t n) {
        if (static_cast<size_t>(end_ - p_) < n) Grow(n);
    }
    void Grow(size_t n);
    void LongSize(size_t mark, size_t length);

    Buffer& buffer_;
    size_t start_;
    uint8_t* p_;
    uint8_t* end_;
};

}  // namespace tolvaren::base
