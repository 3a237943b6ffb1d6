#include "protocol/types/profile/new_data.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "protocol/types/profile/db.h"
#include "protocol/types/profile/error.h"
#include "protocol/types/profile/external_call.h"
#include "protocol/types/profile/file.h"
#include "protocol/types/profile/message.h"
#include "protocol/types/profile/method.h"
#include "protocol/types/profile/socket.h"
#include "protocol/types/text_record.h"
#include "utils/failure.h"
#include "utils/number_text.h"
#include "utils/sql.h"

namespace tolvaren::profile {
namespace {

namespace dom = simdjson::dom;

// Statements up to this length leave the scanners' memory for the next one.
constexpr size_t kScratchKeepLength = 64 * 1024;

// ---- Number conversions: agents send every number as a JSON (double) number. ----

// Truncates toward zero. A number beyond the signed 64-bit range saturates at the nearer limit:
// converting such a double is undefined in C++, and the limit keeps the sign the agent sent.
int64_t ToInt64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 0x1p63) return std::numeric_limits<int64_t>::max();
    if (v < -0x1p63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// Truncates toward zero to 32 bits; anything outside that range (or NaN) is 0.
int32_t ToInt32OrZero(double v) {
    if (v > -2147483649.0 && v < 2147483648.0) return static_cast<int32_t>(v);
    return 0;
}

uint8_t ToUint8(double v) {
    return static_cast<uint8_t>(static_cast<uint32_t>(ToInt32OrZero(v)));
}

int16_t ToInt16(double v) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(ToInt32OrZero(v))));
}

// ---- The keys of an entry object. ----

enum Key : uint8_t {
    KeyType,
    KeyIndex,
    KeyParentIndex,
    KeyStartTime,
    KeyStartCpu,
    KeyElapsedTime,
    KeyElapsedCpu,
    KeyErrorType,
    KeyErrorHash,
    KeyNameHash,
    KeyProtocol,
    KeyHost,
    KeyPort,
    KeyTextHash,
    KeyDescHash,
    KeyQuery,
    KeyFormat,
    KeyParams,
    KeyDb,
    KeyMethod,
    KeyCount,
    KeyMessage,
    KeyMessageType,
    KeyName,
    KeyMode,
    KeyLocalPort,
    kKeyTotal,
};

constexpr std::array<std::string_view, kKeyTotal> kKeyNames = {
    "type",        "index",      "parent_index", "start_time", "start_cpu",    "elapsed_time",
    "elapsed_cpu", "error_type", "error_hash",   "name_hash",  "protocol",     "host",
    "port",        "text_hash",  "desc_hash",    "query",      "format",       "params",
    "db",          "method",     "count",        "message",    "message_type", "name",
    "mode",        "local_port",
};

// Each key has a slot of its own by its length and its first and last byte, so that matching a
// field name costs one table look-up and at most one comparison.
constexpr size_t kLongestKey = 12;
constexpr size_t kSlotsPerLength = 32;
constexpr uint8_t kNoKey = 0xFF;

constexpr size_t KeySlot(size_t length, char first, char last) {
    const auto f = static_cast<unsigned char>(first);
    const auto l = static_cast<unsigned char>(last);
    return length * kSlotsPerLength + ((f ^ (l << 1)) & (kSlotsPerLength - 1));
}

struct KeySlots {
    std::array<uint8_t, (kLongestKey + 1) * kSlotsPerLength> keys{};
    bool distinct = true;
};

constexpr KeySlots MakeKeySlots() {
    KeySlots table;
    for (auto& k : table.keys) k = kNoKey;
    for (size_t k = 0; k < kKeyTotal; ++k) {
        const std::string_view name = kKeyNames[k];
        uint8_t& slot = table.keys[KeySlot(name.size(), name.front(), name.back())];
        if (slot != kNoKey) table.distinct = false;
        slot = static_cast<uint8_t>(k);
    }
    return table;
}

constexpr KeySlots kKeySlots = MakeKeySlots();
static_assert(kKeySlots.distinct, "two keys share a slot");

template <typename Word>
Word LoadWord(const char* p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Whether n bytes (at most 16) are equal: two overlapping word loads from each end, so that no
// byte outside either text is read and no library call is made.
bool SameShortBytes(const char* a, const char* b, size_t n) {
    if (n >= 8) {
        return LoadWord<uint64_t>(a) == LoadWord<uint64_t>(b) &&
               LoadWord<uint64_t>(a + n - 8) == LoadWord<uint64_t>(b + n - 8);
    }
    if (n >= 4) {
        return LoadWord<uint32_t>(a) == LoadWord<uint32_t>(b) &&
               LoadWord<uint32_t>(a + n - 4) == LoadWord<uint32_t>(b + n - 4);
    }
    if (n >= 2) {
        return LoadWord<uint16_t>(a) == LoadWord<uint16_t>(b) &&
               LoadWord<uint16_t>(a + n - 2) == LoadWord<uint16_t>(b + n - 2);
    }
    return n == 0 || a[0] == b[0];
}

std::optional<Key> FindKey(std::string_view name) {
    if (name.empty() || name.size() > kLongestKey) return std::nullopt;
    const uint8_t key = kKeySlots.keys[KeySlot(name.size(), name.front(), name.back())];
    if (key == kNoKey) return std::nullopt;
    if (!SameShortBytes(name.data(), kKeyNames[key].data(), name.size())) return std::nullopt;
    return static_cast<Key>(key);
}

std::string_view KindName(dom::element value) {
    switch (value.type()) {
        case dom::element_type::ARRAY:
            return "array";
        case dom::element_type::OBJECT:
            return "object";
        case dom::element_type::INT64:
        case dom::element_type::UINT64:
        case dom::element_type::DOUBLE:
            return "number";
        case dom::element_type::STRING:
            return "string";
        case dom::element_type::BOOL:
            return "boolean";
        case dom::element_type::NULL_VALUE:
            return "null";
    }
    return "unknown";
}

[[noreturn]] void WrongKind(Key key, std::string_view expected, std::string_view found) {
    throw utils::Failure(
        fmt::format("profile key \"{}\": expected {}, found {}", kKeyNames[key], expected, found));
}

// The values of one entry object under the keys read here, found in one pass over its fields.
// A repeated key counts with its last value, as for any JSON object read into a map. One Entry
// serves every entry of a profile in turn.
class Entry {
  public:
    void Load(dom::element value) {
        present_ = 0;
        dom::object object;
        if (value.get_object().get(object) != simdjson::SUCCESS) return;  // reads as empty
        for (const dom::key_value_pair field : object) {
            if (const auto key = FindKey(field.key)) {
                new (&values_[*key].element) dom::element(field.value);
                present_ |= 1u << *key;
            }
        }
    }

    const dom::element* Find(Key key) const {
        return (present_ >> key & 1u) != 0 ? std::launder(&values_[key].element) : nullptr;
    }

    double Number(Key key) const {
        const dom::element* value = Find(key);
        if (value == nullptr) WrongKind(key, "number", "nothing");
        if (!value->is_number()) WrongKind(key, "number", KindName(*value));
        return value->get_double().value_unsafe();
    }

    std::string_view Text(Key key) const {
        const dom::element* value = Find(key);
        if (value == nullptr) WrongKind(key, "string", "nothing");
        std::string_view text;
        if (value->get_string().get(text) != simdjson::SUCCESS) {
            WrongKind(key, "string", KindName(*value));
        }
        return text;
    }

    int64_t Int64(Key key) const { return ToInt64(Number(key)); }
    uint8_t Uint8(Key key) const { return ToUint8(Number(key)); }
    int16_t Int16(Key key) const { return ToInt16(Number(key)); }

  private:
    static_assert(kKeyTotal <= 32, "presence bits");
    // Left unset until a field fills it (the presence bit tells): no clearing per entry.
    union Slot {
        Slot() {}
        dom::element element;
    };
    static_assert(std::is_trivially_copyable_v<dom::element> &&
                  std::is_trivially_destructible_v<dom::element>);
    std::array<Slot, kKeyTotal> values_;
    uint32_t present_ = 0;
};

// ---- Bound values of an SQL statement. ----

// Length of the UTF-8 sequence at the front of `s`, or 0 when its first byte does not start a
// valid one (that byte then stands for one replacement character).
size_t Utf8SequenceLength(std::string_view s) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// The fields of a pyformat "params" object, for lookups where the last of repeated keys counts.
class NamedParams {
  public:
    explicit NamedParams(dom::object object) {
        fields_.reserve(object.size());
        for (const dom::key_value_pair field : object) fields_.emplace_back(field.key, field.value);
        std::stable_sort(fields_.begin(), fields_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }

    const dom::element* Find(std::string_view name) const {
        auto after =
            std::upper_bound(fields_.begin(), fields_.end(), name,
                             [](std::string_view n, const auto& f) { return n < f.first; });
        if (after == fields_.begin() || std::prev(after)->first != name) return nullptr;
        return &std::prev(after)->second;
    }

  private:
    std::vector<std::pair<std::string_view, dom::element>> fields_;
};

// Fills `param` from a bound value that is a string or a number; leaves it empty otherwise.
void FillBoundParam(BoundParam& param, std::string& placeholder, int64_t offset,
                    dom::element value) {
    std::string_view text;
    if (value.get_string().get(text) == simdjson::SUCCESS) {
        param.Value = std::string(text);
        param.ParamType = BoundParamStringType;
    } else if (value.is_number()) {
        param.Value = utils::FormatShortest(value.get_double().value_unsafe());
        param.ParamType = BoundParamNumericType;
    } else {
        return;
    }
    param.StartIndex = offset;
    param.EndIndex = offset + static_cast<int64_t>(placeholder.size());
    param.Key = std::move(placeholder);
}

[[noreturn]] void NotEnoughValues(size_t available, size_t placeholders) {
    throw utils::Failure(fmt::format("profile key \"params\": {} values for {} placeholders",
                                     available, placeholders));
}

std::vector<BoundParam> BoundParams(std::string_view format, const dom::element* params,
                                    utils::SQLBoundParameters& bound) {
    const size_t count = bound.placeholders.size();
    std::vector<BoundParam> result(count);
    if (format == "format") {
        dom::array list;
        const bool isList = params && params->get_array().get(list) == simdjson::SUCCESS;
        if (count == 0) return result;
        if (!isList) NotEnoughValues(0, count);
        // One walk along the list: indexing a parsed array costs a walk per access.
        auto value = list.begin();
        for (size_t j = 0; j < count; ++j, ++value) {
            if (!(value != list.end())) NotEnoughValues(j, count);
            FillBoundParam(result[j], bound.placeholders[j], bound.offsets[j], *value);
        }
    } else if (format == "pyformat") {
        dom::object object;
        if (count == 0 || !params || params->get_object().get(object) != simdjson::SUCCESS) {
            return result;
        }
        const NamedParams named(object);
        for (size_t j = 0; j < count; ++j) {
            const auto name = PyformatName(bound.placeholders[j]);
            const dom::element* value = name ? named.Find(*name) : nullptr;
            if (value) FillBoundParam(result[j], bound.placeholders[j], bound.offsets[j], *value);
        }
    }
    return result;
}

// Literal values as the parameter text lists them; a trailing comma leaves an empty last value.
std::vector<std::string> SplitAtCommas(std::string_view text) {
    std::vector<std::string> values;
    values.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), ',')) + 1);
    for (size_t start = 0;;) {
        const size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            values.emplace_back(text.substr(start));
            return values;
        }
        values.emplace_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

// ---- Element records. ----

std::unique_ptr<DataContent> NewDBExecute(const Entry& entry, const RecordTextFunc& recordText) {
    const std::string_view query = entry.Text(KeyQuery);
    const std::string_view format = entry.Text(KeyFormat);
    auto record = std::make_unique<DBExecute>();
    // The scanners' results are needed only until the record is built; their memory is reused
    // from one statement to the next.
    thread_local utils::SQLInlineParameters inlined;
    thread_local utils::SQLBoundParameters bound;
    utils::ParseSQLInlineParameter(query, inlined);
    utils::ParseSQLBoundParameter(query, bound);
    record->BoundParams = BoundParams(format, entry.Find(KeyParams), bound);
    record->QueryHash = recordText(types::TextRecordTypeSql, bound.normalized);
    record->DBType = entry.Uint8(KeyDb);
    record->Host = entry.Text(KeyHost);
    record->Port = entry.Int64(KeyPort);
    record->Method = entry.Uint8(KeyMethod);
    record->ErrorHash = entry.Int64(KeyErrorHash);
    record->InlineParams = SplitAtCommas(inlined.params);
    // A rare huge statement does not keep its memory.
    if (query.size() > kScratchKeepLength) {
        inlined = {};
        bound = {};
    }
    return record;
}

std::unique_ptr<DataContent> NewContent(DataTypeId id, const Entry& entry,
                                        const RecordTextFunc& recordText) {
    switch (id) {
        case DataError: {
            auto record = std::make_unique<Error>();
            record->ErrorType = entry.Int16(KeyErrorType);
            record->ErrorHash = entry.Int64(KeyErrorHash);
            return record;
        }
        case DataMethod: {
            auto record = std::make_unique<Method>();
            record->NameHash = entry.Int64(KeyNameHash);
            record->ErrorHash = entry.Int64(KeyErrorHash);
            return record;
        }
        case DataTxCall: {
            auto record = std::make_unique<ExternalCall>();
            record->Protocol = entry.Uint8(KeyProtocol);
            record->Host = entry.Text(KeyHost);
            record->Port = entry.Int64(KeyPort);
            record->TextHash = entry.Int64(KeyTextHash);
            record->DescHash = entry.Int64(KeyDescHash);
            record->ErrorHash = entry.Int64(KeyErrorHash);
            return record;
        }
        case DataSQLExec:
            return NewDBExecute(entry, recordText);
        case DataSQLFetch: {
            auto record = std::make_unique<DBFetch>();
            record->Count = entry.Int64(KeyCount);
            return record;
        }
        case DataMessage: {
            auto record = std::make_unique<Message>();
            record->Message = entry.Text(KeyMessage);
            return record;
        }
        case DataDBMessage: {
            auto record = std::make_unique<DBMessage>();
            record->Message = entry.Text(KeyMessage);
            record->MessageType = entry.Uint8(KeyMessageType);
            return record;
        }
        case DataFile: {
            auto record = std::make_unique<File>();
            record->Name = entry.Text(KeyName);
            record->Mode = entry.Uint8(KeyMode);
            return record;
        }
        case DataSocket: {
            auto record = std::make_unique<Socket>();
            record->Host = entry.Text(KeyHost);
            record->HostPort = entry.Int64(KeyPort);
            record->LocalPort = entry.Int64(KeyLocalPort);
            return record;
        }
        default:
            utils::Raise(fmt::format("unknown profile type: {}", id));
    }
}

DataType NewDataType(const Entry& entry, const RecordTextFunc& recordText) {
    DataType data;
    const DataTypeId id = entry.Uint8(KeyType);
    data.Index = entry.Int64(KeyIndex);
    data.ParentIndex = entry.Int64(KeyParentIndex);
    data.StartTime = entry.Int64(KeyStartTime);
    data.StartCPU = entry.Int64(KeyStartCpu);
    data.ElapsedTime = entry.Int64(KeyElapsedTime);
    data.ElapsedCPU = entry.Int64(KeyElapsedCpu);
    data.Content = NewContent(id, entry, recordText);
    return data;
}

}  // namespace

std::optional<std::string> PyformatName(std::string_view placeholder) {
    std::vector<std::pair<size_t, size_t>> chars;  // offset and length; 0 for an invalid byte
    chars.reserve(placeholder.size());
    for (size_t i = 0; i < placeholder.size();) {
        const size_t length = Utf8SequenceLength(placeholder.substr(i));
        chars.emplace_back(i, length);
        i += length == 0 ? 1 : length;
    }
    if (chars.size() < 4) return std::nullopt;
    std::string name;
    for (size_t c = 2; c + 2 < chars.size(); ++c) {
        const auto [offset, length] = chars[c];
        if (length == 0) {
            name += "\xEF\xBF\xBD";
        } else {
            name.append(placeholder, offset, length);
        }
    }
    return name;
}

Data NewData(int64_t txid, int32_t serviceHash, simdjson::dom::element profiles,
             const RecordTextFunc& recordText) {
    Data data;
    data.Txid = txid;
    data.ServiceHash = serviceHash;
    dom::array entries;
    if (profiles.get_array().get(entries) != simdjson::SUCCESS) return data;
    data.Profiles.reserve(entries.size());
    Entry entry;
    for (const dom::element value : entries) {
        entry.Load(value);
        data.Profiles.push_back(NewDataType(entry, recordText));
    }
    return data;
}

Data NewData(int64_t txid, int32_t serviceHash,
             simdjson::simdjson_result<simdjson::dom::element> profiles,
             const RecordTextFunc& recordText) {
    dom::element value;
    if (std::move(profiles).get(value) != simdjson::SUCCESS) {
        Data data;
        data.Txid = txid;
        data.ServiceHash = serviceHash;
        return data;
    }
    return NewData(txid, serviceHash, value, recordText);
}

}  // namespace tolvaren::profile
