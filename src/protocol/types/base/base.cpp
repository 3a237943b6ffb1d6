#include "protocol/types/base/base.h"

#include <bit>
#include <cstring>
#include <limits>

#include "utils/failure.h"

namespace tolvaren::base {
namespace {

std::string_view Cut(std::string_view bytes, size_t limit) {
    return bytes.size() > limit ? bytes.substr(0, limit) : bytes;
}

// Body byte count of a size prefix or a Number of magnitude m: n = ceil((log2(m + 1) + 1) / 8)
// evaluated in IEEE double, done here in integers. Below 2^55 the formula is the smallest n with
// m <= 2^(8n-1) - 1. From 2^55 on, m + 1 becomes inexact as a double: up to 2^55 + 90 it rounds to
// a value whose log2 is exactly 55 (so 7 bytes, as the reader expects), beyond that the log2
// passes 55 and 8 bytes follow. Magnitudes of 2^63 - 1 and 2^63 (INT64_MAX, INT64_MIN + 1 and
// INT64_MIN as Numbers) have no m + 1 in the signed range; they take 8 bytes, which holds their
// two's complement exactly and is what the formula yields in unsigned arithmetic.
int MagnitudeByteCount(uint64_t m) {
    constexpr uint64_t p55 = uint64_t{1} << 55;
    if (m >= p55) return m <= p55 + 90 ? 7 : 8;
    return (std::bit_width(m) + 8) / 8;
}

uint64_t Magnitude(int64_t v) {
    return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// The low n bytes of v, most significant first.
void PutLow(Buffer& buffer, uint64_t v, int n) {
    for (int shift = 8 * (n - 1); shift >= 0; shift -= 8) {
        buffer.push_back(static_cast<uint8_t>(v >> shift));
    }
}

uint32_t FloatBits(float v) {
    return std::bit_cast<uint32_t>(v);
}

// An optionally signed decimal integer; anything else is 0, and values past the 64-bit range
// stick at the nearest limit.
int64_t ParseIpv4Part(std::string_view part) {
    bool negative = false;
    if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
        negative = part[0] == '-';
        part.remove_prefix(1);
    }
    if (part.empty()) return 0;
    const uint64_t limit = negative ? uint64_t{1} << 63 : std::numeric_limits<int64_t>::max();
    uint64_t value = 0;
    bool saturated = false;
    for (char c : part) {
        if (c < '0' || c > '9') return 0;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (saturated || value > (limit - digit) / 10) {
            saturated = true;
            continue;
        }
        value = value * 10 + digit;
    }
    if (saturated) value = limit;
    return negative ? static_cast<int64_t>(uint64_t{0} - value) : static_cast<int64_t>(value);
}

// The four address bytes, or false when the text is not four dot-separated parts.
bool ParseIpv4(std::string_view dotted, uint8_t out[4]) {
    int parts = 0;
    size_t start = 0;
    while (true) {
        size_t dot = dotted.find('.', start);
        std::string_view part = dotted.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (parts == 4) return false;
        out[parts++] = static_cast<uint8_t>(ParseIpv4Part(part));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

}  // namespace

void PutU8(Buffer& buffer, uint8_t v) {
    buffer.push_back(v);
}

void PutU16(Buffer& buffer, uint16_t v) {
    uint8_t bytes[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    buffer.insert(buffer.end(), bytes, bytes + 2);
}

void PutU24(Buffer& buffer, uint32_t v) {
    uint8_t bytes[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
    buffer.insert(buffer.end(), bytes, bytes + 3);
}

void PutU32(Buffer& buffer, uint32_t v) {
    uint8_t bytes[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    buffer.insert(buffer.end(), bytes, bytes + 4);
}

void PutU64(Buffer& buffer, uint64_t v) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    buffer.insert(buffer.end(), bytes, bytes + 8);
}

void PutBytes(Buffer& buffer, std::string_view bytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    buffer.insert(buffer.end(), p, p + bytes.size());
}

void writeSizeByte(uint64_t size, Buffer& buffer) {
    if (size < 128) {
        buffer.push_back(static_cast<uint8_t>(size));
        return;
    }
    int n = MagnitudeByteCount(size);
    buffer.push_back(static_cast<uint8_t>(-n));
    PutLow(buffer, size, n);
}

int NumberByteCount(int64_t v) {
    return MagnitudeByteCount(Magnitude(v));
}

size_t BeginSized(Buffer& buffer) {
    buffer.push_back(0);
    return buffer.size();
}

void EndSized(Buffer& buffer, size_t mark) {
    const size_t length = buffer.size() - mark;
    if (length < 128) {
        buffer[mark - 1] = static_cast<uint8_t>(length);
        return;
    }
    const int n = MagnitudeByteCount(length);
    buffer.insert(buffer.begin() + static_cast<std::ptrdiff_t>(mark), static_cast<size_t>(n), 0);
    buffer[mark - 1] = static_cast<uint8_t>(-n);
    for (int i = 0; i < n; ++i) {
        buffer[mark + static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * (n - 1 - i)));
    }
}

size_t BeginPack(Buffer& buffer, uint64_t count) {
    size_t mark = BeginSized(buffer);
    writeSizeByte(count, buffer);
    return mark;
}

size_t BeginNullable(Buffer& buffer) {
    size_t mark = BeginSized(buffer);
    buffer.push_back(0x01);
    return mark;
}

void WriteRawByte(Buffer& buffer, uint8_t v) {
    uint8_t bytes[2] = {1, v};
    buffer.insert(buffer.end(), bytes, bytes + 2);
}

void WriteRawInt16(Buffer& buffer, int16_t v) {
    buffer.push_back(2);
    PutU16(buffer, static_cast<uint16_t>(v));
}

void WriteRawInt(Buffer& buffer, int32_t v) {
    buffer.push_back(4);
    PutU32(buffer, static_cast<uint32_t>(v));
}

void WriteRawInt64(Buffer& buffer, int64_t v) {
    buffer.push_back(8);
    PutU64(buffer, static_cast<uint64_t>(v));
}

void WriteRawFloat(Buffer& buffer, float v) {
    buffer.push_back(4);
    PutU32(buffer, FloatBits(v));
}

void WriteRawNumber(Buffer& buffer, int64_t v) {
    const int n = NumberByteCount(v);
    buffer.push_back(static_cast<uint8_t>(n));
    PutLow(buffer, static_cast<uint64_t>(v), n);
}

void WriteNumberContent(Buffer& buffer, int64_t v) {
    PutLow(buffer, static_cast<uint64_t>(v), NumberByteCount(v));
}

void WriteRawString(Buffer& buffer, std::string_view v) {
    writeSizeByte(v.size(), buffer);
    PutBytes(buffer, v);
}

void WriteIpv4Content(Buffer& buffer, std::string_view dotted) {
    uint8_t address[4];
    if (ParseIpv4(dotted, address)) buffer.insert(buffer.end(), address, address + 4);
}

void WriteAbsent(Buffer& buffer) {
    buffer.push_back(0x00);
}

void WriteRawNullableString(Buffer& buffer, std::string_view v) {
    writeSizeByte(uint64_t{v.size()} + 1, buffer);
    buffer.push_back(0x01);
    PutBytes(buffer, v);
}

void WriteRawNullableIpv4(Buffer& buffer, std::string_view dotted) {
    uint8_t address[4];
    if (ParseIpv4(dotted, address)) {
        uint8_t bytes[6] = {5, 1, address[0], address[1], address[2], address[3]};
        buffer.insert(buffer.end(), bytes, bytes + 6);
    } else {
        uint8_t bytes[2] = {1, 1};
        buffer.insert(buffer.end(), bytes, bytes + 2);
    }
}

void WriteTaggedByte(Buffer& buffer, uint8_t v) {
    uint8_t bytes[2] = {TagByte, v};
    buffer.insert(buffer.end(), bytes, bytes + 2);
}

void WriteTaggedInt16(Buffer& buffer, int16_t v) {
    buffer.push_back(TagInt16);
    PutU16(buffer, static_cast<uint16_t>(v));
}

void WriteTaggedInt(Buffer& buffer, int32_t v) {
    buffer.push_back(TagInt);
    PutU32(buffer, static_cast<uint32_t>(v));
}

void WriteTaggedFloat(Buffer& buffer, float v) {
    buffer.push_back(TagFloat);
    PutU32(buffer, FloatBits(v));
}

void WriteTaggedInt24(Buffer& buffer, int32_t v) {
    buffer.push_back(TagInt24);
    PutU24(buffer, static_cast<uint32_t>(v));
}

void WriteTaggedString(Buffer& buffer, std::string_view v) {
    v = Cut(v, MaxStringLength);
    buffer.push_back(TagString);
    PutU32(buffer, static_cast<uint32_t>(v.size()));
    PutBytes(buffer, v);
}

void WriteMapKey(Buffer& buffer, std::string_view key) {
    key = Cut(key, MaxTinyStringLength);
    buffer.push_back(static_cast<uint8_t>(key.size()));
    PutBytes(buffer, key);
}

void Null::Write(Buffer& buffer) const {
    buffer.push_back(TagNull);
}

void Byte::Write(Buffer& buffer) const {
    WriteTaggedByte(buffer, Data);
}
void Byte::WriteRaw(Buffer& buffer) const {
    WriteRawByte(buffer, Data);
}
void Byte::WriteRawContent(Buffer& buffer) const {
    buffer.push_back(Data);
}

void Int16::Write(Buffer& buffer) const {
    WriteTaggedInt16(buffer, Data);
}
void Int16::WriteRaw(Buffer& buffer) const {
    WriteRawInt16(buffer, Data);
}
void Int16::WriteRawContent(Buffer& buffer) const {
    PutU16(buffer, static_cast<uint16_t>(Data));
}

void Int::Write(Buffer& buffer) const {
    WriteTaggedInt(buffer, Data);
}
void Int::WriteRaw(Buffer& buffer) const {
    WriteRawInt(buffer, Data);
}
void Int::WriteRawContent(Buffer& buffer) const {
    PutU32(buffer, static_cast<uint32_t>(Data));
}

void Int64::Write(Buffer& buffer) const {
    buffer.push_back(TagInt64);
    PutU64(buffer, static_cast<uint64_t>(Data));
}
void Int64::WriteRaw(Buffer& buffer) const {
    WriteRawInt64(buffer, Data);
}
void Int64::WriteRawContent(Buffer& buffer) const {
    PutU64(buffer, static_cast<uint64_t>(Data));
}

void Float::Write(Buffer& buffer) const {
    WriteTaggedFloat(buffer, Data);
}
void Float::WriteRaw(Buffer& buffer) const {
    WriteRawFloat(buffer, Data);
}
void Float::WriteRawContent(Buffer& buffer) const {
    PutU32(buffer, FloatBits(Data));
}

void Int24::Write(Buffer& buffer) const {
    WriteTaggedInt24(buffer, Data);
}

void Number::WriteRaw(Buffer& buffer) const {
    WriteRawNumber(buffer, Data);
}
void Number::WriteRawContent(Buffer& buffer) const {
    WriteNumberContent(buffer, Data);
}

void BigNumber::WriteRaw(Buffer& buffer) const {
    WriteRawNumber(buffer, Data);
}
void BigNumber::WriteRawContent(Buffer& buffer) const {
    WriteNumberContent(buffer, Data);
}

void TinyString::Write(Buffer& buffer) const {
    buffer.push_back(TagTinyString);
    WriteMapKey(buffer, Data);
}

void SmallString::Write(Buffer& buffer) const {
    std::string_view v = Cut(Data, MaxSmallStringLength);
    buffer.push_back(TagSmallString);
    PutU16(buffer, static_cast<uint16_t>(v.size()));
    PutBytes(buffer, v);
}

void String::Write(Buffer& buffer) const {
    WriteTaggedString(buffer, Data);
}
void String::WriteRaw(Buffer& buffer) const {
    WriteRawString(buffer, Data);
}
void String::WriteRawContent(Buffer& buffer) const {
    PutBytes(buffer, Data);
}

void Ipv4::WriteRaw(Buffer& buffer) const {
    uint8_t address[4];
    if (!ParseIpv4(Data, address)) return;
    buffer.push_back(4);
    buffer.insert(buffer.end(), address, address + 4);
}
void Ipv4::WriteRawContent(Buffer& buffer) const {
    WriteIpv4Content(buffer, Data);
}

void Strings::Write(Buffer& buffer) const {
    const size_t count = std::min(Data.size(), MaxStringsCount);
    buffer.push_back(TagStrings);
    PutU16(buffer, static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i) {
        std::string_view v = Cut(Data[i], MaxSmallStringLength);
        PutU16(buffer, static_cast<uint16_t>(v.size()));
        PutBytes(buffer, v);
    }
}

void List::Write(Buffer& buffer) const {
    const size_t count = std::min(Data.size(), MaxContainerCount);
    buffer.push_back(TagList);
    PutU32(buffer, static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) Data[i]->Write(buffer);
}

void Map::Write(Buffer& buffer) const {
    const size_t count = std::min(Data.size(), MaxContainerCount);
    buffer.push_back(TagMap);
    PutU32(buffer, static_cast<uint32_t>(count));
    size_t written = 0;
    for (const auto& [key, value] : Data) {
        if (written++ == count) break;
        WriteMapKey(buffer, key);
        value->Write(buffer);
    }
}

void Map::Set(std::string key, std::unique_ptr<Type> value) {
    Data.insert_or_assign(std::move(key), std::move(value));
}

const Type* Map::Get(std::string_view key) const {
    auto it = Data.find(key);
    return it == Data.end() ? nullptr : it->second.get();
}

void Nullable::WriteRaw(Buffer& buffer) const {
    if (!Data) {
        WriteAbsent(buffer);
        return;
    }
    size_t mark = BeginNullable(buffer);
    Data->WriteRawContent(buffer);
    EndSized(buffer, mark);
}

void Nullable::WriteRawContent(Buffer&) const {
    utils::Raise("nullable doesn't implement WriteRawContent");
}

void Pack::WriteRaw(Buffer& buffer) const {
    size_t mark = BeginSized(buffer);
    WriteRawContent(buffer);
    EndSized(buffer, mark);
}

void Pack::WriteRawContent(Buffer& buffer) const {
    writeSizeByte(Data.size(), buffer);
    for (const auto& element : Data) {
        if (element) {
            element->WriteRaw(buffer);
        } else {
            WriteAbsent(buffer);
        }
    }
}

Pack& Pack::Add(std::unique_ptr<RawType> element) {
    Data.push_back(std::move(element));
    return *this;
}

Strings EmptyStrings() {
    return Strings();
}

Map EmptyMap() {
    return Map();
}

}  // namespace tolvaren::base
