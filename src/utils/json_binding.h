#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "utils/bounds.h"

// Decoding of the JSON parameters that slaves send. Every parameter is bound into a plain record
// through a table of (key, field) pairs declared once per record type:
//
//     struct Handshake {
//         uint64_t version = 0;
//         int32_t pid = 0;
//     };
//     const utils::Table<Handshake> kHandshakeTable{
//         {"version", &Handshake::version},
//         {"pid", &Handshake::pid},
//     };
//     Handshake handshake;
//     utils::Bind(parser, text, kHandshakeTable, handshake);
//
// Binding never fails and never throws for any input: keys match exactly or, failing that, without
// regard to ASCII letter case (a table may ask for exact keys only); unknown keys are ignored; a
// missing key, a value of the wrong JSON kind, null, a fraction or exponent for an integer, or an
// integer out of the field's range leaves the field zero; when several members match one field the
// last one counts. A text that is not exactly one well-formed JSON value leaves the whole record
// zero; so does one nested deeper than the parser's limit (1024 levels). Invalid UTF-8 bytes inside
// strings become U+FFFD one per byte, and so do lone surrogate escapes. In untyped values (RawJson)
// every number reads as a 64-bit float, integers beyond 64 bits included; one too large even for
// that reads as null.
namespace tolvaren::utils {

// A JSON value handed on without interpretation. `value` points into the parser that produced it:
// it stays valid until that parser parses its next document (or is destroyed), and no longer. The
// text the document came from may be dropped or reused at once.
struct RawJson {
    simdjson::dom::element value;  // not to be read unless `present`
    bool present = false;          // the key was there (its value may still be null)
};

template <typename T>
class Table;

template <typename I>
concept BindableInteger = (std::integral<I> && !std::same_as<I, bool>) ||
                          (std::is_enum_v<I> && std::integral<std::underlying_type_t<I>> &&
                           !std::same_as<std::underlying_type_t<I>, bool>);

// The integer a JSON number stands for when it is an integer in I's range; zero for anything else
// (fractions, exponents, out of range, other kinds, null).
template <BindableInteger I>
I IntegerOrZero(simdjson::dom::element value) {
    using Repr = typename std::conditional_t<std::is_enum_v<I>, std::underlying_type<I>,
                                             std::type_identity<I>>::type;
    switch (value.type()) {
        case simdjson::dom::element_type::INT64: {
            int64_t n = value.get_int64().value_unsafe();
            if (std::in_range<Repr>(n)) return static_cast<I>(static_cast<Repr>(n));
            break;
        }
        case simdjson::dom::element_type::UINT64: {
            uint64_t n = value.get_uint64().value_unsafe();
            if (std::in_range<Repr>(n)) return static_cast<I>(static_cast<Repr>(n));
            break;
        }
        default:
            break;
    }
    return I{};
}

// The bytes of a JSON string, or empty for any other kind.
std::string StringOrEmpty(simdjson::dom::element value);

// Whether two keys are equal without regard to ASCII letter case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Whether `n` bytes at a and b are equal. Keys are short: up to 16 bytes are compared as two
// overlapping words from each end, which reads no byte outside either text and calls nothing.
inline bool SameBytes(const char* a, const char* b, size_t n) {
    auto same = [&]<typename Word>(Word) {
        Word x, y, u, v;
        std::memcpy(&x, a, sizeof x);
        std::memcpy(&y, b, sizeof y);
        std::memcpy(&u, a + n - sizeof u, sizeof u);
        std::memcpy(&v, b + n - sizeof v, sizeof v);
        return x == y && u == v;
    };
    if (n > 16) return std::memcmp(a, b, n) == 0;
    if (n >= 8) return same(uint64_t{});
    if (n >= 4) return same(uint32_t{});
    if (n >= 2) return same(uint16_t{});
    return n == 0 || a[0] == b[0];
}

// One row of a table: a JSON key and the field of T it fills.
// Fills `list` from an array, each element through `append`. Anything but an array, or an array
// longer than kMaxBoundArrayLength, leaves it empty.
template <typename List, typename Append>
void BindArray(simdjson::dom::element value, List& list, Append append) {
    list.clear();
    if (!value.is_array()) return;
    simdjson::dom::array array = value.get_array().value_unsafe();
    if (array.size() > kMaxBoundArrayLength) return;
    list.reserve(array.size());
    for (simdjson::dom::element e : array) append(e, list);
}

template <typename T>
class Field {
  public:
    template <BindableInteger I>
    Field(std::string_view key, I T::*member)
        : name(key),
          set([member](simdjson::dom::element v, T& out) { out.*member = IntegerOrZero<I>(v); }) {}

    Field(std::string_view key, std::string T::*member)
        : name(key),
          set([member](simdjson::dom::element v, T& out) { out.*member = StringOrEmpty(v); }) {}

    // An array of integers; an element that is no integer in range stays zero at its position. An
    // array longer than kMaxBoundArrayLength is out of range: the list stays empty.
    template <BindableInteger I>
    Field(std::string_view key, std::vector<I> T::*member)
        : name(key), set([member](simdjson::dom::element v, T& out) {
              BindArray(v, out.*member, [](simdjson::dom::element e, auto& list) {
                  list.push_back(IntegerOrZero<I>(e));
              });
          }) {}

    Field(std::string_view key, RawJson T::*member)
        : name(key), set([member](simdjson::dom::element v, T& out) {
              out.*member = RawJson{v, true};
          }) {}

    // A nested object, bound through its own table.
    template <typename U>
    Field(std::string_view key, U T::*member, const Table<U>& table)
        : name(key), set([member, &table](simdjson::dom::element v, T& out) {
              table.BindElement(v, out.*member);
          }) {}

    // An array of objects; an element that is no object gives a zero record at its position. An
    // array longer than kMaxBoundArrayLength is out of range: the list stays empty.
    template <typename U>
    Field(std::string_view key, std::vector<U> T::*member, const Table<U>& table)
        : name(key), set([member, &table](simdjson::dom::element v, T& out) {
              BindArray(v, out.*member, [&table](simdjson::dom::element e, auto& list) {
                  table.BindElement(e, list.emplace_back());
              });
          }) {}

    std::string_view Key() const { return name; }
    void Set(simdjson::dom::element value, T& out) const { set(value, out); }

  private:
    std::string_view name;  // the key, as the table lists it
    std::function<void(simdjson::dom::element, T&)> set;
};

// How member keys find their field.
enum class KeyMatch : uint8_t {
    // Exactly, failing that without regard to ASCII letter case.
    ExactThenFolded,
    // Exactly only.
    Exact,
};

// The fields of one record type. Keys must outlive the table (string literals do).
template <typename T>
class Table {
  public:
    Table(std::initializer_list<Field<T>> listed, KeyMatch matching = KeyMatch::ExactThenFolded)
        : fields(listed), match(matching) {
        if (fields.size() > kMaxFields) throw std::length_error("too many fields in a table");
        for (size_t i = 0; i < fields.size(); i++) {
            const std::string_view key = fields[i].Key();
            slots[slot(key)] |= uint64_t{1} << i;
            if (byLength.size() <= key.size()) byLength.resize(key.size() + 1);
            byLength[key.size()] |= uint64_t{1} << i;
        }
    }

    // The field a member key fills: the first with exactly that key, failing that (unless the
    // table matches exactly only) the first whose key differs only in ASCII letter case.
    const Field<T>* Find(std::string_view key) const {
        for (uint64_t rest = slots[slot(key)]; rest != 0; rest &= rest - 1) {
            const Field<T>& f = fields[std::countr_zero(rest)];
            if (f.Key().size() == key.size() && SameBytes(f.Key().data(), key.data(), key.size()))
                return &f;
        }
        // Case variants are rare: they are looked for among the keys of the same length.
        if (match == KeyMatch::Exact || key.size() >= byLength.size()) return nullptr;
        for (uint64_t rest = byLength[key.size()]; rest != 0; rest &= rest - 1) {
            const Field<T>& f = fields[std::countr_zero(rest)];
            if (EqualFoldAscii(f.Key(), key)) return &f;
        }
        return nullptr;
    }

    // Resets `out` to zero, then fills it from `value` when that is an object.
    void BindElement(simdjson::dom::element value, T& out) const {
        out = T{};
        if (!value.is_object()) return;
        simdjson::dom::object object = value.get_object().value_unsafe();
        for (auto [key, member] : object) {
            if (const Field<T>* f = Find(key)) f->Set(member, out);
        }
    }

  private:
    static constexpr size_t kMaxFields = 64;  // one bit each in a slot
    static constexpr size_t kSlots = 256;

    // A key's slot by its length and its first and last byte: one or two candidates to compare.
    static size_t slot(std::string_view key) {
        if (key.empty()) return 0;
        const auto first = static_cast<unsigned char>(key.front());
        const auto last = static_cast<unsigned char>(key.back());
        return ((key.size() << 5) ^ first ^ (size_t{last} << 1)) & (kSlots - 1);
    }

    std::vector<Field<T>> fields;
    KeyMatch match;
    std::array<uint64_t, kSlots> slots{};  // bit i when field i's key has the slot
    std::vector<uint64_t> byLength;        // by key length: bit i when field i's key has it
};

// Parses `text` as one JSON document with `parser`. Returns its root, or nothing when the text is
// not exactly one well-formed JSON value. `text` may gain spare capacity (the parser reads a little
// past the end); a caller that keeps one buffer for every parameter pays for that once. The root
// stays valid until `parser` parses again.
std::optional<simdjson::dom::element> ParseParameter(simdjson::dom::parser& parser,
                                                     std::string& text);

// Binds the JSON document `text` into `out` through `table`; every field of `out` is reset first.
// Returns whether the text was one well-formed JSON value; nothing else is reported. RawJson
// fields of `out` stay valid until `parser` parses again.
template <typename T>
bool Bind(simdjson::dom::parser& parser, std::string& text, const Table<T>& table, T& out) {
    std::optional<simdjson::dom::element> root = ParseParameter(parser, text);
    if (!root) {
        out = T{};
        return false;
    }
    table.BindElement(*root, out);
    return true;
}

}  // namespace tolvaren::utils
