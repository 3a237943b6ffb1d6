// Binds arbitrary bytes through a table holding every kind of field. Besides the sanitizers, it
// checks that binding never hands out invalid UTF-8 and that a text the parser takes as it is
// always binds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <simdjson.h>

#include "utils/json_binding.h"

namespace {

using tolvaren::utils::RawJson;
using tolvaren::utils::Table;

// With a fixed underlying type, every value from 0 to 255 is valid for the enum even though it
// names none, so a bound number cannot be out of range for it.
enum class Kind : uint8_t {};

struct Entry {
    int64_t id = 0;
    std::string name;
    RawJson extra;
};

struct Nested {
    uint16_t port = 0;
    std::string host;
    std::vector<int32_t> counts;
};

// The target of the binding: integers of each width and sign, an enum, a string, lists, a nested
// struct, a list of structs and an untyped value. A new kind of field needs a member here and a
// row in kEverythingTable.
struct Everything {
    int8_t i8 = 0;
    int16_t i16 = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    Kind kind{};
    std::string text;
    std::vector<int64_t> list64;
    std::vector<int32_t> list32;
    Nested nested;
    std::vector<Entry> entries;
    RawJson raw;
};

// This table and kNestedTable come first because kEverythingTable names them in its rows.
const Table<Entry> kEntryTable{
    {"id", &Entry::id},
    {"name", &Entry::name},
    {"extra", &Entry::extra},
};

const Table<Nested> kNestedTable{
    {"port", &Nested::port},
    {"host", &Nested::host},
    {"counts", &Nested::counts},
};

const Table<Everything> kEverythingTable{
    {"i8", &Everything::i8},
    {"i16", &Everything::i16},
    {"i32", &Everything::i32},
    {"i64", &Everything::i64},
    {"u8", &Everything::u8},
    {"u16", &Everything::u16},
    {"u32", &Everything::u32},
    {"u64", &Everything::u64},
    {"kind", &Everything::kind},
    {"text", &Everything::text},
    {"list64", &Everything::list64},
    {"list32", &Everything::list32},
    {"nested", &Everything::nested, kNestedTable},
    {"entries", &Everything::entries, kEntryTable},
    {"raw", &Everything::raw},
};

void Check(bool condition) {
    // An abort, unlike an assert, stays in builds with NDEBUG and is reported by the fuzzer as a
    // crash.
    if (!condition) std::abort();
}

void CheckUtf8(const std::string& s) {
    Check(simdjson::validate_utf8(s.data(), s.size()));
}

// Reads every part of an untyped value, so that the sanitizers see any stale memory.
void Walk(simdjson::dom::element value) {
    // Recurses into arrays and objects, as deep as the parser's depth limit let the text nest. The
    // unchecked getters are fine because the type was just tested.
    switch (value.type()) {
        case simdjson::dom::element_type::ARRAY: {
            simdjson::dom::array array = value.get_array().value_unsafe();
            for (simdjson::dom::element e : array) Walk(e);
            break;
        }
        case simdjson::dom::element_type::OBJECT: {
            simdjson::dom::object object = value.get_object().value_unsafe();
            for (auto [key, member] : object) {
                Check(simdjson::validate_utf8(key.data(), key.size()));
                Walk(member);
            }
            break;
        }
        case simdjson::dom::element_type::STRING:
            CheckUtf8(tolvaren::utils::StringOrEmpty(value));
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Kept across inputs, so what one input leaves in the parser is there when the next one is
    // bound.
    static simdjson::dom::parser parser;
    // An exact-size copy: the binder must provide the parser's padding itself.
    std::string text(reinterpret_cast<const char*>(data), size);

    bool strictlyValid = false;
    {
        // Parsed in its own scope and reduced to a bool, because Bind uses the same parser and a
        // new parse invalidates the old elements.
        simdjson::padded_string copy(text);
        simdjson::dom::element root;
        strictlyValid = parser.parse(copy).get(root) == simdjson::SUCCESS;
    }

    Everything out;
    bool wellFormed = tolvaren::utils::Bind(parser, text, kEverythingTable, out);
    // Bind must leave the caller's text as it was, even when it corrects invalid bytes.
    Check(text == std::string(reinterpret_cast<const char*>(data), size));
    // The check goes one way only: Bind may also accept a text the strict parse refuses, such as
    // one with an invalid byte in a string.
    if (strictlyValid) Check(wellFormed);

    // These run whatever Bind returned, so fields filled before a failure are checked too.
    CheckUtf8(out.text);
    CheckUtf8(out.nested.host);
    for (const auto& e : out.entries) {
        CheckUtf8(e.name);
        // An untyped value may be walked only if it was present, and before the parser is used
        // again, since it points into the parser's memory.
        if (e.extra.present) Walk(e.extra.value);
    }
    if (out.raw.present) Walk(out.raw.value);
    return 0;
}
