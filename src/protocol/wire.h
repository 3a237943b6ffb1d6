#pragma once

// Byte order of both links: every integer on the wire is big-endian. The one place that reads and
// writes it, for the daemon, the tools and the tests.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tolvaren::protocol {

// The `width` bytes (at most 8) at p as one big-endian integer.
inline uint64_t LoadBig(const uint8_t* p, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = v << 8 | p[i];
    return v;
}
inline uint16_t LoadU16(const uint8_t* p) {
    return static_cast<uint16_t>(LoadBig(p, 2));
}
inline uint32_t LoadU32(const uint8_t* p) {
    return static_cast<uint32_t>(LoadBig(p, 4));
}

// The low `width` bytes (at most 8) of v at p, most significant first.
inline void StoreBig(uint8_t* p, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}
inline void StoreU32(uint8_t* p, uint32_t v) {
    StoreBig(p, v, 4);
}

// The same as StoreBig in one 8-byte store: p must have room for 8 bytes, and those past `width`
// are slack the caller writes over. For the record writers' hot path.
inline void StoreBigWord(uint8_t* p, uint64_t v, int width) {
    const uint64_t word = __builtin_bswap64(v << (64 - 8 * width));
    std::memcpy(p, &word, sizeof word);
}

// Appends the low `width` bytes of v to a byte container (std::string, a vector of bytes).
template <typename Bytes>
void AppendBig(Bytes& out, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i)
        out.push_back(static_cast<typename Bytes::value_type>(v >> (8 * (width - 1 - i))));
}
template <typename Bytes>
void AppendU32(Bytes& out, uint32_t v) {
    AppendBig(out, v, 4);
}

// Reads from the front of untrusted bytes where short input is no error: a field the bytes are too
// short to hold consumes what is left and reads as 0.
class LenientReader {
  public:
    LenientReader(const uint8_t* data, size_t size) : next(data), left(size) {}

    const uint8_t* Data() const { return next; }
    size_t Size() const { return left; }

    uint8_t U8() { return static_cast<uint8_t>(Fixed(1)); }
    uint64_t Fixed(size_t width) {
        if (left < width) {
            Skip(left);
            return 0;
        }
        const uint64_t v = LoadBig(next, width);
        Skip(width);
        return v;
    }
    void Skip(size_t n) {
        next += n;
        left -= n;
    }

  private:
    const uint8_t* next;  // the first byte not yet read
    size_t left;          // bytes not yet read
};

}  // namespace tolvaren::protocol
