#pragma once

// Reads back what the writers of base.h produce outside the tagged form: fixed-width fields, size
// prefixes, and the raw and content forms of Number, String, Ipv4, Nullable and Pack. The daemon
// never needs this (it reads only tagged values, with Decode); tools and tests that look at the
// records it sends do.
//
// Unlike Decode, the reader is strict: a field cut short, a size prefix that cannot be one, a body
// of the wrong width or a Nullable without its present flag throws utils::Failure naming what was
// being read, so that a malformed record is reported instead of read as zeros.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "protocol/types/base/base.h"

namespace tolvaren::tools {

class RawReader {
  public:
    RawReader() = default;
    RawReader(const uint8_t* data, size_t size) : next(data), left(size) {}
    explicit RawReader(const base::Buffer& buffer) : RawReader(buffer.data(), buffer.size()) {}

    size_t Remaining() const { return left; }
    bool Empty() const { return left == 0; }
    const uint8_t* Data() const { return next; }

    // Fixed-width big-endian fields.
    uint8_t U8();
    uint16_t U16();
    uint32_t U24();
    uint32_t U32();
    uint64_t U64();
    float F32();
    std::string Bytes(size_t size);
    std::string Rest();  // every byte that is left
    uint8_t Peek() const;

    // A kind tag that must be `expected` (for records that embed tagged fields at fixed places).
    void Tag(uint8_t expected);
    // One tagged value, by Decode (so Float and Int24, which Decode refuses, are not read here).
    std::unique_ptr<base::Type> Tagged();

    // A size prefix, as Writer::SizeByte writes it.
    uint64_t SizePrefix();
    // The element count at the head of a Pack's content form.
    uint64_t Count() { return SizePrefix(); }

    // One element in raw form, which is always a size prefix and that many bytes: returns a reader
    // over those bytes. An absent Pack element (the byte 00) gives an empty reader.
    RawReader Raw();

    // Raw forms of the kinds a record states by position. Each checks the body's width.
    uint8_t RawByte();
    int16_t RawInt16();
    int32_t RawInt();
    int64_t RawInt64();
    float RawFloat();
    int64_t RawNumber();  // Number and BigNumber
    std::string RawString();
    // A Nullable: nullopt when absent, else a reader over the content form behind the flag 01.
    std::optional<RawReader> RawNullable();

    // Content forms, each taking every byte that is left.
    int64_t NumberContent();    // 1 to 8 bytes, sign-extended
    std::string Ipv4Content();  // dotted text; empty for the empty content of a malformed address

    // Throws when bytes are left: the end of a record or of a Pack must be where its sizes say.
    void ExpectEnd(const char* what) const;

  private:
    const uint8_t* take(size_t size, const char* what);
    int64_t signedBody(const char* what, size_t minWidth, size_t maxWidth);

    const uint8_t* next = nullptr;  // the first byte not yet read
    size_t left = 0;                // bytes not yet read
};

}  // namespace tolvaren::tools
