#pragma once

// The self-describing binary values from which every record and message parameter is built, in
// their tagged (Write), raw (WriteRaw) and content (WriteRawContent) forms. All integers are
// big-endian. The bytes are written by base::Writer (writer.h), the one encoder: these values and
// every record write through it. A value written into a frame is given the frame's writer
// (Write(Writer&), WriteRaw(Writer&)); the forms that take a Buffer open a writer of their own.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::base {

using Buffer = std::vector<uint8_t>;

// Kind tags of the tagged form.
inline constexpr uint8_t TagNull = 0x00;
inline constexpr uint8_t TagByte = 0x01;
inline constexpr uint8_t TagInt16 = 0x02;
inline constexpr uint8_t TagInt = 0x03;
inline constexpr uint8_t TagInt64 = 0x04;
inline constexpr uint8_t TagFloat = 0x05;
inline constexpr uint8_t TagInt24 = 0x07;
inline constexpr uint8_t TagTinyString = 0x11;
inline constexpr uint8_t TagSmallString = 0x12;
inline constexpr uint8_t TagString = 0x13;
inline constexpr uint8_t TagStrings = 0x2C;
inline constexpr uint8_t TagList = 0x31;
inline constexpr uint8_t TagMap = 0x32;

// Longest byte strings and counts that their length fields can state. Longer ones are cut to the
// limit when written, so that a length field always matches the bytes behind it.
inline constexpr size_t MaxTinyStringLength = 0xFF;      // TinyString, Map key
inline constexpr size_t MaxSmallStringLength = 0xFFFF;   // SmallString, each Strings element
inline constexpr size_t MaxStringsCount = 0xFFFF;        // elements of a Strings
inline constexpr size_t MaxStringLength = 0xFFFFFFFF;    // String (tagged form)
inline constexpr size_t MaxContainerCount = 0xFFFFFFFF;  // elements of a List or Map

class Writer;

class Type {
  public:
    virtual ~Type() = default;
    virtual void Write(Buffer& buffer) const = 0;
    // The same bytes through `out`, a writer open on the buffer. Values that do not override it
    // are lent the buffer and write it with a writer of their own.
    virtual void Write(Writer& out) const;
};

class RawType {
  public:
    virtual ~RawType() = default;
    virtual void WriteRaw(Buffer& buffer) const = 0;
    // As Type::Write(Writer&).
    virtual void WriteRaw(Writer& out) const;
};

class NullableRawType {
  public:
    virtual ~NullableRawType() = default;
    virtual void WriteRawContent(Buffer& buffer) const = 0;
};

// ---- Value kinds. ----

class Null : public Type {
  public:
    void Write(Buffer& buffer) const override;
};

class Byte : public Type, public RawType, public NullableRawType {
  public:
    explicit Byte(uint8_t data = 0) : Data(data) {}
    void Write(Buffer& buffer) const override;
    void WriteRaw(Buffer& buffer) const override;
    void WriteRawContent(Buffer& buffer) const override;
    uint8_t Data;
};

class Int16 : public Type, public RawType, public NullableRawType {
  public:
    explicit Int16(int16_t data = 0) : Data(data) {}
    void Write(Buffer& buffer) const override;
    void WriteRaw(Buffer& buffer) const override;
    void WriteRawContent(Buffer& buffer) const override;
    int16_t Data;
};

class Int : public Type, public RawType, public NullableRawType {
  public:
    explicit Int(int32_t data = 0) : Data(data) {}
    void Write(Buffer& buffer) const override;
    void WriteRaw(Buffer& buffer) const override;
    void WriteRawContent(Buffer& buffer) const override;
    int32_t Data;
};

class Int64 : public Type, public RawType, public NullableRawType {
  public:
    explicit Int64(int64_t data = 0) : Data(data) {}
    void Write(Buffer& buffer) const override;
    void WriteRaw(Buffer& buffer) const override;
    void WriteRawContent(Buffer& buffer) const override;
    int64_t Data;
};

class Float : public Type, public RawType, public NullableRawType {
  public:
    explicit Float(float data = 0) : Data(data) {}
    void Write(Buffer& buffer) const override;
    void WriteRaw(Buffer& buffer) const override;
    void WriteRawContent(Buffer& buffer) const override;
    float Data;
};

class Int24 : public Type {
  public:
    explicit Int24(int32_t data = 0) : Data(data) {}
    void Write(Buffer& buffer) const override;
    int32_t Data;
};

class Number : public RawType, public NullableRawType {
  public:
    explicit Number(int64_t data = 0) : Data(data) {}
    void WriteRaw(Buffer& buffer) const override;
    void WriteRawContent(Buffer& buffer) const override;
    int64_t Data;
};

class BigNumber : public RawType, public NullableRawType {
  public:
    explicit BigNumber(int64_t data = 0) : Data(data) {}
    void WriteRaw(Buffer& buffer) const override;
    void WriteRawContent(Buffer& buffer) const override;
    int64_t Data;
};

class TinyString : public Type {
  public:
    explicit TinyString(std::string data = {}) : Data(std::move(data)) {}
    void Write(Buffer& buffer) const override;
    std::string Data;
};

class SmallString : public Type {
  public:
    explicit SmallString(std::string data = {}) : Data(std::move(data)) {}
    void Write(Buffer& buffer) const override;
    std::string Data;
};

class String : public Type, public RawType, public NullableRawType {
  public:
    explicit String(std::string data = {}) : Data(std::move(data)) {}
    void Write(Buffer& buffer) const override;
    void WriteRaw(Buffer& buffer) const override;
    void WriteRawContent(Buffer& buffer) const override;
    std::string Data;
};

class Ipv4 : public RawType, public NullableRawType {
  public:
    explicit Ipv4(std::string data = {}) : Data(std::move(data)) {}
    void WriteRaw(Buffer& buffer) const override;
    void WriteRawContent(Buffer& buffer) const override;
    std::string Data;
};

class Strings : public Type {
  public:
    Strings() = default;
    explicit Strings(std::vector<std::string> data) : Data(std::move(data)) {}
    void Write(Buffer& buffer) const override;
    std::vector<std::string> Data;
};

class List : public Type {
  public:
    void Write(Buffer& buffer) const override;
    std::vector<std::unique_ptr<Type>> Data;  // never null
};

class Map : public Type {
  public:
    void Write(Buffer& buffer) const override;
    void Set(std::string key, std::unique_ptr<Type> value);  // replaces an earlier entry
    const Type* Get(std::string_view key) const;             // null when missing
    // The value of `key` when it is a T; null when missing or of another kind.
    template <typename T>
    const T* Get(std::string_view key) const {
        return dynamic_cast<const T*>(Get(key));
    }
    std::map<std::string, std::unique_ptr<Type>, std::less<>> Data;  // values never null
};

class Nullable : public RawType, public NullableRawType {
  public:
    Nullable() = default;
    explicit Nullable(std::unique_ptr<NullableRawType> content) : Data(std::move(content)) {}
    void WriteRaw(Buffer& buffer) const override;
    // A Nullable has no content form; this throws "nullable doesn't implement WriteRawContent".
    void WriteRawContent(Buffer& buffer) const override;
    std::unique_ptr<NullableRawType> Data;  // null when absent
};

class Pack : public RawType, public NullableRawType {
  public:
    void WriteRaw(Buffer& buffer) const override;
    void WriteRawContent(Buffer& buffer) const override;
    Pack& Add(std::unique_ptr<RawType> element);  // null for an absent element
    std::vector<std::unique_ptr<RawType>> Data;

  private:
    void writeElements(Buffer& buffer) const;
};

Map EmptyMap();

// Reads one tagged value from the front of [data, data+size), advancing `data` and `size` past it.
// Returns null for an absent value. Truncated values read as zeros. Throws utils::Failure on an
// unknown tag, beyond utils::kMaxDecodeDepth levels of List/Map nesting, on a String whose stated
// length passes both the remaining bytes and utils::kMaxServerFrameLength, and on an absent List
// element or Map value; the catcher logs it. Never reserves more than the input can fill.
std::unique_ptr<Type> Decode(const uint8_t*& data, size_t& size);

}  // namespace tolvaren::base
