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

std::string_view Cut(std::string_view bytes, size_t limit) {
    return bytes.size() > limit ? bytes.substr(0, limit) : bytes;
}

// Digits past the 64-bit range stick at the nearest limit.
uint64_t SaturatedDigits(const char* p, const char* end, uint64_t limit) {
    uint64_t value = 0;
    for (; p != end; ++p) {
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
    if (p == end) return 0;
    uint64_t value = 0;
    for (const char* q = p; q != end; ++q) {
        const unsigned digit = static_cast<unsigned char>(*q) - unsigned{'0'};
        if (digit > 9) return 0;
        value = value * 10 + digit;  // exact up to 19 digits
    }
    if (end - p > 18) {
        value = SaturatedDigits(p, end, negative ? uint64_t{1} << 63 : INT64_MAX);
    }
    return negative ? static_cast<int64_t>(uint64_t{0} - value) : static_cast<int64_t>(value);
}

// The usual text, four parts of one to three plain digits, in one pass.
bool ParsePlainIpv4(std::string_view dotted, uint8_t out[4]) {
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

bool ParseIpv4(std::string_view dotted, uint8_t out[4]) {
    if (ParsePlainIpv4(dotted, out)) return true;
    int parts = 0;
    const char* start = dotted.data();
    const char* end = start + dotted.size();
    for (const char* p = start;; ++p) {
        if (p != end && *p != '.') continue;
        if (parts == 4) return false;
        out[parts++] = static_cast<uint8_t>(ParseIpv4Part(start, p));
        if (p == end) break;
        start = p + 1;
    }
    return parts == 4;
}

void Writer::Grow(size_t n) {
    const size_t used = Offset();
    // Grow by what this writer has written so far (at least 32 bytes): doubling, without
    // touching a large buffer that already held other data.
    const size_t step = std::max({n, used - start_, size_t{32}});
    buffer_.resize(used + step);
    p_ = buffer_.data() + used;
    end_ = buffer_.data() + buffer_.size();
}

void Writer::LongSize(size_t mark, size_t length) {
    const int n = MagnitudeByteCount(length);
    Need(static_cast<size_t>(n));
    uint8_t* data = buffer_.data();
    std::memmove(data + mark + n, data + mark, length);
    data[mark - 1] = static_cast<uint8_t>(-n);
    wire::StoreBig(data + mark, length, static_cast<size_t>(n));
    p_ += n;
}

void PutU8(Buffer& buffer, uint8_t v) {
    buffer.push_back(v);
}
void PutU16(Buffer& buffer, uint16_t v) {
    Writer(buffer).U16(v);
}
void PutU24(Buffer& buffer, uint32_t v) {
    Writer(buffer).U24(v);
}
void PutU32(Buffer& buffer, uint32_t v) {
    Writer(buffer).U32(v);
}
void PutU64(Buffer& buffer, uint64_t v) {
    Writer(buffer).U64(v);
}
void PutBytes(Buffer& buffer, std::string_view bytes) {
    Writer(buffer).Bytes(bytes);
}

void writeSizeByte(uint64_t size, Buffer& buffer) {
    Writer(buffer).SizeByte(size);
}

int NumberByteCount(int64_t v) {
    return MagnitudeByteCount(Magnitude(v));
}

size_t BeginSized(Buffer& buffer) {
    buffer.push_back(0);
    return buffer.size();
}

void EndSized(Buffer& buffer, size_t mark) {
    Writer writer(buffer);
    writer.EndSized(mark);
}

size_t BeginPack(Buffer& buffer, uint64_t count) {
    return Writer(buffer).BeginPack(count);
}
size_t BeginNullable(Buffer& buffer) {
    return Writer(buffer).BeginNullable();
}

void WriteRawByte(Buffer& buffer, uint8_t v) {
    Writer(buffer).RawByte(v);
}
void WriteRawInt16(Buffer& buffer, int16_t v) {
    Writer(buffer).RawInt16(v);
}
void WriteRawInt(Buffer& buffer, int32_t v) {
    Writer(buffer).RawInt(v);
}
void WriteRawInt64(Buffer& buffer, int64_t v) {
    Writer(buffer).RawInt64(v);
}
void WriteRawFloat(Buffer& buffer, float v) {
    Writer(buffer).RawFloat(v);
}
void WriteRawNumber(Buffer& buffer, int64_t v) {
    Writer(buffer).RawNumber(v);
}
void WriteNumberContent(Buffer& buffer, int64_t v) {
    Writer(buffer).NumberContent(v);
}
void WriteRawString(Buffer& buffer, std::string_view v) {
    Writer(buffer).RawString(v);
}

void WriteIpv4Content(Buffer& buffer, std::string_view dotted) {
    uint8_t address[4];
    if (ParseIpv4(dotted, address)) buffer.insert(buffer.end(), address, address + 4);
}

void WriteAbsent(Buffer& buffer) {
    buffer.push_back(0x00);
}

void WriteRawNullableString(Buffer& buffer, std::string_view v) {
    Writer(buffer).RawNullableString(v);
}
void WriteRawNullableIpv4(Buffer& buffer, std::string_view dotted) {
    Writer(buffer).RawNullableIpv4(dotted);
}

void WriteTaggedByte(Buffer& buffer, uint8_t v) {
    Writer(buffer).LeadAndLow(TagByte, v, 1);
}
void WriteTaggedInt16(Buffer& buffer, int16_t v) {
    Writer(buffer).LeadAndLow(TagInt16, static_cast<uint16_t>(v), 2);
}
void WriteTaggedInt(Buffer& buffer, int32_t v) {
    Writer(buffer).LeadAndLow(TagInt, static_cast<uint32_t>(v), 4);
}
void WriteTaggedFloat(Buffer& buffer, float v) {
    Writer(buffer).LeadAndLow(TagFloat, std::bit_cast<uint32_t>(v), 4);
}
void WriteTaggedInt24(Buffer& buffer, int32_t v) {
    Writer(buffer).LeadAndLow(TagInt24, static_cast<uint32_t>(v), 3);
}

void WriteTaggedString(Buffer& buffer, std::string_view v) {
    v = Cut(v, MaxStringLength);
    Writer writer(buffer);
    writer.LeadAndLow(TagString, v.size(), 4);
    writer.Bytes(v);
}

void WriteMapKey(Buffer& buffer, std::string_view key) {
    key = Cut(key, MaxTinyStringLength);
    Writer writer(buffer);
    writer.U8(static_cast<uint8_t>(key.size()));
    writer.Bytes(key);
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
    Writer(buffer).LeadAndLow(TagInt64, static_cast<uint64_t>(Data), 8);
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
    PutU32(buffer, std::bit_cast<uint32_t>(Data));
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
