#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "protocol/types/base/base.h"
#include "protocol/wire.h"
#include "utils/bounds.h"
#include "utils/failure.h"

namespace tolvaren::base {
namespace {

// Reads the tagged form from untrusted bytes. Short input reads as zeros, so every read is
// bounded by what remains; storage is reserved only for what the remaining bytes can fill.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : in(data, size), limit(size) {}

    const uint8_t* Data() const { return in.Data(); }
    size_t Size() const { return in.Size(); }

    uint8_t U8() { return in.U8(); }
    uint64_t Fixed(size_t width) { return in.Fixed(width); }

    // `length` bytes, zero-filled past the end of the input. A length beyond the whole input
    // (the frame being decoded) is refused rather than allocated.
    std::string Bytes(size_t length) {
        if (length > in.Size() && length > limit) {
            throw utils::Failure(
                fmt::format("error to decode zeraz protocol packet (string length: {})", length),
                utils::FailureKind::Decode);
        }
        std::string out(length, '\0');
        size_t available = std::min(length, in.Size());
        if (available > 0) std::memcpy(out.data(), in.Data(), available);
        in.Skip(available);
        return out;
    }

    std::unique_ptr<Type> Value(int depth);

  private:
    protocol::LenientReader in;
    const size_t limit;  // the whole input: the most a stated length may zero-fill up to
    size_t valuesRead = 0;

    // The depth of a List or Map inside one at `depth`; the recursion is bounded here.
    static int deeper(int depth);
    std::unique_ptr<Type> element(int depth, const char* what);
    std::unique_ptr<Type> readString();
    std::unique_ptr<Type> readStrings();
    std::unique_ptr<Type> readList(int depth);
    std::unique_ptr<Type> readMap(int depth);
};

std::unique_ptr<Type> Reader::Value(int depth) {
    // Each value costs far more memory than its one or two bytes on the wire.
    if (++valuesRead > utils::kMaxDecodeValues) {
        throw utils::Failure(
            fmt::format("error to decode zeraz protocol packet (more than {} values)",
                        utils::kMaxDecodeValues),
            utils::FailureKind::Decode);
    }
    const uint8_t tag = U8();
    switch (tag) {
        case TagNull:
            return nullptr;
        case TagByte:
            return std::make_unique<Byte>(U8());
        case TagInt16:
            return std::make_unique<Int16>(static_cast<int16_t>(Fixed(2)));
        case TagInt:
            return std::make_unique<Int>(static_cast<int32_t>(Fixed(4)));
        case TagInt64:
            return std::make_unique<Int64>(static_cast<int64_t>(Fixed(8)));
        case TagTinyString:
            return std::make_unique<TinyString>(Bytes(U8()));
        case TagSmallString:
            return std::make_unique<SmallString>(Bytes(Fixed(2)));
        case TagString:
            return readString();
        case TagStrings:
            return readStrings();
        case TagList:
            return readList(deeper(depth));
        case TagMap:
            return readMap(deeper(depth));
        default:
            throw utils::Failure(
                fmt::format("error to decode zeraz protocol packet (type: {})", tag),
                utils::FailureKind::Decode);
    }
}

int Reader::deeper(int depth) {
    if (depth + 1 > utils::kMaxDecodeDepth) {
        throw utils::Failure(
            fmt::format("error to decode zeraz protocol packet (nesting deeper than {})",
                        utils::kMaxDecodeDepth),
            utils::FailureKind::Decode);
    }
    return depth + 1;
}

// A List element or Map value, which must be present.
std::unique_ptr<Type> Reader::element(int depth, const char* what) {
    std::unique_ptr<Type> value = Value(depth);
    if (!value)
        throw utils::Failure(fmt::format("error to decode zeraz protocol packet ({})", what),
                             utils::FailureKind::Decode);
    return value;
}

std::unique_ptr<Type> Reader::readString() {
    return std::make_unique<String>(Bytes(Fixed(4)));
}

std::unique_ptr<Type> Reader::readStrings() {
    const size_t count = Fixed(2);
    auto strings = std::make_unique<Strings>();
    // Each element takes at least its two length bytes.
    strings->Data.reserve(std::min(count, Size() / 2));
    for (size_t i = 0; i < count; ++i) strings->Data.push_back(Bytes(Fixed(2)));
    return strings;
}

std::unique_ptr<Type> Reader::readList(int depth) {
    const uint64_t count = Fixed(4);
    auto list = std::make_unique<List>();
    // Each element takes at least its tag byte; past the input an element reads as absent.
    list->Data.reserve(std::min<uint64_t>({count, Size(), utils::kMaxDecodeValues}));
    for (uint64_t i = 0; i < count; ++i)
        list->Data.push_back(element(depth, "absent list element"));
    return list;
}

std::unique_ptr<Type> Reader::readMap(int depth) {
    const uint64_t count = Fixed(4);
    auto map = std::make_unique<Map>();
    for (uint64_t i = 0; i < count; ++i) {
        std::string key = Bytes(U8());
        map->Set(std::move(key), element(depth, "absent map value"));
    }
    return map;
}

}  // namespace

std::unique_ptr<Type> Decode(const uint8_t*& data, size_t& size) {
    Reader reader(data, size);
    std::unique_ptr<Type> value = reader.Value(0);
    data = reader.Data();
    size = reader.Size();
    return value;
}

}  // namespace tolvaren::base
