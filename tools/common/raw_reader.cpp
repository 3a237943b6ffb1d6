/*
 * Walks a byte range front to back, with `take` as the bounds check that moves `next` and `left`
 * together. Raw values nest: SizePrefix reads a length, Raw cuts out a reader over that many bytes
 * and steps past them, and the typed Raw methods interpret the cut-out part. The outer reader
 * therefore stands at the next value however much of the inner one is read.
 */
#include "common/raw_reader.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "protocol/wire.h"
#include "utils/failure.h"

namespace tolvaren::tools {

// The check comes before any change, so a failed take leaves the reader where it was. The pointer
// returned refers into the caller's buffer, which must outlive its use.
const uint8_t* RawReader::take(size_t size, const char* what) {
    if (size > left) {
        throw utils::Failure(
            fmt::format("{} cut short: {} bytes needed, {} left", what, size, left));
    }
    const uint8_t* at = next;
    next += size;
    left -= size;
    return at;
}

uint8_t RawReader::U8() {
    return *take(1, "byte");
}
uint16_t RawReader::U16() {
    return static_cast<uint16_t>(protocol::LoadBig(take(2, "16-bit field"), 2));
}
uint32_t RawReader::U24() {
    return static_cast<uint32_t>(protocol::LoadBig(take(3, "24-bit field"), 3));
}
uint32_t RawReader::U32() {
    return static_cast<uint32_t>(protocol::LoadBig(take(4, "32-bit field"), 4));
}
uint64_t RawReader::U64() {
    return protocol::LoadBig(take(8, "64-bit field"), 8);
}
float RawReader::F32() {
    return std::bit_cast<float>(static_cast<uint32_t>(U32()));
}

std::string RawReader::Bytes(size_t size) {
    const uint8_t* at = take(size, "byte string");
    return std::string(reinterpret_cast<const char*>(at), size);
}

std::string RawReader::Rest() {
    return Bytes(left);
}

uint8_t RawReader::Peek() const {
    if (left == 0) throw utils::Failure("byte cut short: 1 bytes needed, 0 left");
    return *next;
}

void RawReader::Tag(uint8_t expected) {
    uint8_t tag = U8();
    if (tag != expected) {
        throw utils::Failure(fmt::format("kind tag {:#04x} where {:#04x} belongs", tag, expected));
    }
}

std::unique_ptr<base::Type> RawReader::Tagged() {
    return base::Decode(next, left);
}

// Below 0x80 the byte is the size itself. Otherwise it is a negative int8: 0xFE is -2, so two
// bytes follow, and FE 01 2C gives 300. 0xF8 to 0xFF are accepted; 0x80 would mean 128 bytes and
// is refused.
uint64_t RawReader::SizePrefix() {
    const uint8_t first = U8();
    if (first < 0x80) return first;
    // Otherwise minus the number of size bytes that follow.
    const int width = -static_cast<int8_t>(first);
    if (width < 1 || width > 8) {
        throw utils::Failure(fmt::format("size prefix {:#04x} states no size", first));
    }
    return protocol::LoadBig(take(static_cast<size_t>(width), "size prefix"),
                             static_cast<size_t>(width));
}

RawReader RawReader::Raw() {
    const uint64_t size = SizePrefix();
    // Compared as 64 bits before the casts below, so a huge stated size cannot be narrowed into
    // one that fits.
    if (size > left) {
        throw utils::Failure(
            fmt::format("raw value cut short: {} bytes stated, {} left", size, left));
    }
    RawReader body(next, static_cast<size_t>(size));
    take(static_cast<size_t>(size), "raw value");
    return body;
}

int64_t RawReader::signedBody(const char* what, size_t minWidth, size_t maxWidth) {
    RawReader body = Raw();
    if (body.left < minWidth || body.left > maxWidth) {
        throw utils::Failure(fmt::format("{} of {} bytes", what, body.left));
    }
    return body.NumberContent();
}

// The cast undoes the sign extension: the body C8 comes back as -56 and becomes 200.
uint8_t RawReader::RawByte() {
    return static_cast<uint8_t>(signedBody("Byte", 1, 1));
}
int16_t RawReader::RawInt16() {
    return static_cast<int16_t>(signedBody("Int16", 2, 2));
}
int32_t RawReader::RawInt() {
    return static_cast<int32_t>(signedBody("Int", 4, 4));
}
int64_t RawReader::RawInt64() {
    return signedBody("Int64", 8, 8);
}
int64_t RawReader::RawNumber() {
    return signedBody("Number", 1, 8);
}

float RawReader::RawFloat() {
    RawReader body = Raw();
    if (body.left != 4) throw utils::Failure(fmt::format("Float of {} bytes", body.left));
    return body.F32();
}

std::string RawReader::RawString() {
    return Raw().Rest();
}

std::optional<RawReader> RawReader::RawNullable() {
    RawReader body = Raw();
    // No bytes means absent. Content that is present but empty still has its flag, as in 01 01,
    // and gives an empty reader instead of nullopt.
    if (body.Empty()) return std::nullopt;
    const uint8_t flag = body.U8();
    if (flag != 0x01) {
        throw utils::Failure(fmt::format("Nullable with the flag {:#04x} instead of 0x01", flag));
    }
    return body;
}

int64_t RawReader::NumberContent() {
    if (left < 1 || left > 8) throw utils::Failure(fmt::format("Number of {} bytes", left));
    // Kept first because `take` lowers `left`. For FF 38 the width is 2 and the top bit is set, so
    // the bits above the low 16 are filled, which gives -200. Width 8 needs no filling, and a
    // shift by 64 would be undefined.
    const size_t width = left;
    uint64_t v = protocol::LoadBig(take(width, "Number"), width);
    // Sign-extend from the top bit of the first byte.
    if (width < 8 && (v >> (8 * width - 1)) != 0) v |= ~uint64_t{0} << (8 * width);
    return static_cast<int64_t>(v);
}

std::string RawReader::Ipv4Content() {
    if (left == 0) return {};
    if (left != 4) throw utils::Failure(fmt::format("Ipv4 of {} bytes", left));
    const uint8_t* p = take(4, "Ipv4");
    return fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]);
}

void RawReader::ExpectEnd(const char* what) const {
    if (left != 0) throw utils::Failure(fmt::format("{} has {} bytes too many", what, left));
}

}  // namespace tolvaren::tools
