#include "agent/intake/new_data.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/intake/commands.h"
#include "agent/intake/one_pass.h"
#include "protocol/types/profile/db.h"
#include "protocol/types/profile/error.h"
#include "protocol/types/profile/external_call.h"
#include "protocol/types/profile/file.h"
#include "protocol/types/profile/message.h"
#include "protocol/types/profile/method.h"
#include "protocol/types/profile/socket.h"
#include "protocol/types/text_record.h"
#include "utils/failure.h"
#include "utils/json_binding.h"
#include "utils/number_text.h"
#include "utils/sql.h"
#include "utils/utf8.h"

namespace tolvaren::intake {

// The decoder builds profile records throughout.
using namespace profile;  // NOLINT(google-build-using-namespace)
namespace {

namespace dom = simdjson::dom;

// Statements up to this length leave the scanners' memory for the next one.
constexpr size_t kScratchKeepLength = size_t{64} * 1024;

// ---- Number conversions: agents send every number as a JSON (double) number. ----

// Truncates toward zero. A number beyond the signed 64-bit range saturates at the nearer limit:
// converting such a double is undefined in C++, and the limit keeps the sign the agent sent.
int64_t ToInt64(double v) {
    // NaN compares false with both limits below and would otherwise reach the cast, which is
    // undefined for it.
    if (std::isnan(v)) return 0;
    // The test is against 2^63 because the largest int64_t, 2^63 - 1, has no exact double. The
    // lower limit, -2^63, has one and is a valid result, hence the strict comparison there.
    if (v >= 0x1p63) return std::numeric_limits<int64_t>::max();
    if (v < -0x1p63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// Truncates toward zero to 32 bits; anything outside that range (or NaN) is 0.
int32_t ToInt32OrZero(double v) {
    // The bounds are exclusive and lie one beyond the range, so fractions that truncate into it
    // are kept: -2147483648.5 gives -2147483648 and 2147483647.9 gives 2147483647. NaN fails both
    // comparisons.
    if (v > -2147483649.0 && v < 2147483648.0) return static_cast<int32_t>(v);
    return 0;
}

// Keeps the low 8 bits of the 32-bit value: 300 becomes 44 and -1 becomes 255, while 4294967297 is
// out of 32-bit range and becomes 0, not 1.
uint8_t ToUint8(double v) {
    return static_cast<uint8_t>(static_cast<uint32_t>(ToInt32OrZero(v)));
}

// Wraps to 16 bits in the same way: 40000 becomes -25536 and 70000 becomes 4464.
int16_t ToInt16(double v) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(ToInt32OrZero(v))));
}

// ---- The values of an entry object. ----

// What an entry holds under the keys read here; a key not there stays absent.
struct EntryValues {
    utils::RawJson type;
    utils::RawJson index;
    utils::RawJson parentIndex;
    utils::RawJson startTime;
    utils::RawJson startCpu;
    utils::RawJson elapsedTime;
    utils::RawJson elapsedCpu;
    utils::RawJson errorType;
    utils::RawJson errorHash;
    utils::RawJson nameHash;
    utils::RawJson protocol;
    utils::RawJson host;
    utils::RawJson port;
    utils::RawJson textHash;
    utils::RawJson descHash;
    utils::RawJson query;
    utils::RawJson format;
    utils::RawJson params;
    utils::RawJson db;
    utils::RawJson method;
    utils::RawJson count;
    utils::RawJson message;
    utils::RawJson messageType;
    utils::RawJson name;
    utils::RawJson mode;
    utils::RawJson localPort;
};

// A key of an entry, where the tree's binder keeps its value, and its index in the one pass.
struct Key {
    consteval Key(std::string_view key, utils::RawJson EntryValues::*member)
        : name(key), value(member), index(onepass::EntryKey(key)) {}

    std::string_view name;
    utils::RawJson EntryValues::*value;
    size_t index;
};

// Each key is spelled once, here. The binding table, the readers and the error messages all use
// these constants, so a new key needs a field in EntryValues, a constant and a row in kEntryTable;
// without the row it would be reported as missing.
constexpr Key kType{"type", &EntryValues::type};
constexpr Key kIndex{"index", &EntryValues::index};
constexpr Key kParentIndex{"parent_index", &EntryValues::parentIndex};
constexpr Key kStartTime{"start_time", &EntryValues::startTime};
constexpr Key kStartCpu{"start_cpu", &EntryValues::startCpu};
constexpr Key kElapsedTime{"elapsed_time", &EntryValues::elapsedTime};
constexpr Key kElapsedCpu{"elapsed_cpu", &EntryValues::elapsedCpu};
constexpr Key kErrorType{"error_type", &EntryValues::errorType};
constexpr Key kErrorHash{"error_hash", &EntryValues::errorHash};
constexpr Key kNameHash{"name_hash", &EntryValues::nameHash};
constexpr Key kProtocol{"protocol", &EntryValues::protocol};
constexpr Key kHost{"host", &EntryValues::host};
constexpr Key kPort{"port", &EntryValues::port};
constexpr Key kTextHash{"text_hash", &EntryValues::textHash};
constexpr Key kDescHash{"desc_hash", &EntryValues::descHash};
constexpr Key kQuery{"query", &EntryValues::query};
constexpr Key kFormat{"format", &EntryValues::format};
constexpr Key kParams{"params", &EntryValues::params};
constexpr Key kDb{"db", &EntryValues::db};
constexpr Key kMethod{"method", &EntryValues::method};
constexpr Key kCount{"count", &EntryValues::count};
constexpr Key kMessage{"message", &EntryValues::message};
constexpr Key kMessageType{"message_type", &EntryValues::messageType};
constexpr Key kName{"name", &EntryValues::name};
constexpr Key kMode{"mode", &EntryValues::mode};
constexpr Key kLocalPort{"local_port", &EntryValues::localPort};

// Keys of an entry match exactly; a repeated key counts with its last value.
const utils::Table<EntryValues> kEntryTable(
    {
        {kType.name, kType.value},
        {kIndex.name, kIndex.value},
        {kParentIndex.name, kParentIndex.value},
        {kStartTime.name, kStartTime.value},
        {kStartCpu.name, kStartCpu.value},
        {kElapsedTime.name, kElapsedTime.value},
        {kElapsedCpu.name, kElapsedCpu.value},
        {kErrorType.name, kErrorType.value},
        {kErrorHash.name, kErrorHash.value},
        {kNameHash.name, kNameHash.value},
        {kProtocol.name, kProtocol.value},
        {kHost.name, kHost.value},
        {kPort.name, kPort.value},
        {kTextHash.name, kTextHash.value},
        {kDescHash.name, kDescHash.value},
        {kQuery.name, kQuery.value},
        {kFormat.name, kFormat.value},
        {kParams.name, kParams.value},
        {kDb.name, kDb.value},
        {kMethod.name, kMethod.value},
        {kCount.name, kCount.value},
        {kMessage.name, kMessage.value},
        {kMessageType.name, kMessageType.value},
        {kName.name, kName.value},
        {kMode.name, kMode.value},
        {kLocalPort.name, kLocalPort.value},
    },
    utils::KeyMatch::Exact);

// Names a JSON value's kind for error messages. The parser tells three number types apart, but
// Entry::Number accepts them all, so they share one name.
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

// Being noreturn, it lets the readers below go on to use a value right after their checks without
// another branch.
[[noreturn]] void WrongKind(const Key& key, std::string_view expected, std::string_view found) {
    throw utils::Failure(
        fmt::format("profile key \"{}\": expected {}, found {}", key.name, expected, found));
}

// One entry object, read through the binder. One Entry serves every entry of a profile in turn.
class Entry {
  public:
    void Load(dom::element value) { kEntryTable.BindElement(value, values); }

    // The pointer leads into this Entry, so what it shows changes with the next Load.
    const dom::element* Find(const Key& key) const {
        const utils::RawJson& v = values.*key.value;
        return v.present ? &v.value : nullptr;
    }

    // There is no default: a key that is absent fails just as one of the wrong kind does. Whole
    // numbers are converted to double too, so beyond 2^53 neighbouring values merge:
    // 9007199254740993 is read as 9007199254740992.
    double Number(const Key& key) const {
        const dom::element* value = Find(key);
        if (value == nullptr) WrongKind(key, "number", "nothing");
        if (!value->is_number()) WrongKind(key, "number", KindName(*value));
        // The unchecked access relies on the is_number test above, since get_double succeeds for
        // each of the parser's number types.
        return value->get_double().value_unsafe();
    }

    // The view points into the parser's memory and is good until that parser reads its next
    // document; anything that must live longer has to copy it. An empty string is accepted.
    std::string_view Text(const Key& key) const {
        const dom::element* value = Find(key);
        if (value == nullptr) WrongKind(key, "string", "nothing");
        std::string_view text;
        if (value->get_string().get(text) != simdjson::SUCCESS) {
            WrongKind(key, "string", KindName(*value));
        }
        return text;
    }

    int64_t Int64(const Key& key) const { return ToInt64(Number(key)); }
    uint8_t Uint8(const Key& key) const { return ToUint8(Number(key)); }
    int16_t Int16(const Key& key) const { return ToInt16(Number(key)); }

    const dom::element* Params() const { return Find(kParams); }

  private:
    EntryValues values;
};

// ---- The values of an entry as the one pass read them. ----

std::string_view KindName(const onepass::Scalar& value) {
    switch (value.kind) {
        case onepass::Kind::Array:
            return "array";
        case onepass::Kind::Object:
            return "object";
        case onepass::Kind::Int64:
        case onepass::Kind::Uint64:
        case onepass::Kind::Double:
            return "number";
        case onepass::Kind::String:
            return "string";
        case onepass::Kind::Bool:
            return "boolean";
        case onepass::Kind::Null:
            return "null";
        case onepass::Kind::Absent:
            break;
    }
    return "nothing";
}

bool IsNumber(const onepass::Scalar& value) {
    return value.kind == onepass::Kind::Int64 || value.kind == onepass::Kind::Uint64 ||
           value.kind == onepass::Kind::Double;
}

// The number as the tree reads any number as a float.
double AsDouble(const onepass::Scalar& value) {
    switch (value.kind) {
        case onepass::Kind::Int64:
            return static_cast<double>(value.int64);
        case onepass::Kind::Uint64:
            return static_cast<double>(value.uint64);
        default:
            return value.number;
    }
}

// The entry's "params" as the one pass read them.
struct PassParams {
    const onepass::Scalar& kind;
    const std::vector<onepass::Param>& members;
};

class PassEntry {
  public:
    explicit PassEntry(const onepass::EntryRead& entry) : read(entry) {}

    double Number(const Key& key) const {
        const onepass::Scalar& value = read.values[key.index];
        if (!IsNumber(value)) WrongKind(key, "number", KindName(value));
        return AsDouble(value);
    }

    std::string_view Text(const Key& key) const {
        const onepass::Scalar& value = read.values[key.index];
        if (value.kind != onepass::Kind::String) WrongKind(key, "string", KindName(value));
        return value.text;
    }

    int64_t Int64(const Key& key) const { return ToInt64(Number(key)); }
    uint8_t Uint8(const Key& key) const { return ToUint8(Number(key)); }
    int16_t Int16(const Key& key) const { return ToInt16(Number(key)); }

    PassParams Params() const { return {read.values[onepass::kEntryParams], read.params}; }

  private:
    const onepass::EntryRead& read;
};

// ---- Bound values of an SQL statement. ----

// The fields of a pyformat "params" object, for lookups where the last of repeated keys counts.
template <typename Value>
class NamedParams {
  public:
    void Add(std::string_view key, const Value& value) { fields.emplace_back(key, value); }
    // After the last Add.
    void Sort() {
        std::stable_sort(fields.begin(), fields.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }

    const Value* Find(std::string_view name) const {
        auto after =
            std::upper_bound(fields.begin(), fields.end(), name,
                             [](std::string_view n, const auto& f) { return n < f.first; });
        if (after == fields.begin() || std::prev(after)->first != name) return nullptr;
        return &std::prev(after)->second;
    }

  private:
    std::vector<std::pair<std::string_view, Value>> fields;
};

// A bound value as text or as a number, whichever it is.
bool AsText(dom::element value, std::string_view& text) {
    return value.get_string().get(text) == simdjson::SUCCESS;
}
bool AsText(const onepass::Scalar& value, std::string_view& text) {
    if (value.kind != onepass::Kind::String) return false;
    text = value.text;
    return true;
}
std::optional<double> AsNumber(dom::element value) {
    if (!value.is_number()) return std::nullopt;
    return value.get_double().value_unsafe();
}
std::optional<double> AsNumber(const onepass::Scalar& value) {
    if (!IsNumber(value)) return std::nullopt;
    return AsDouble(value);
}

// Fills `param` from a bound value that is a string or a number; leaves it empty otherwise.
template <typename Value>
void FillBoundParam(BoundParam& param, const std::string& placeholder, int64_t offset,
                    const Value& value) {
    std::string_view text;
    if (AsText(value, text)) {
        param.Value.assign(text);
        param.ParamType = BoundParamStringType;
    } else if (const std::optional<double> number = AsNumber(value)) {
        param.Value = utils::FormatShortest(*number);
        param.ParamType = BoundParamNumericType;
    } else {
        return;
    }
    param.StartIndex = offset;
    param.EndIndex = offset + static_cast<int64_t>(placeholder.size());
    param.Key.assign(placeholder);
}

// The ways "params" may be given, as the tree read them and as the one pass did: whether they are
// a list, each list element in order until `each` returns false, whether they are an object, its
// members.
bool IsList(const dom::element* params) {
    return params && params->is_array();
}
template <typename Each>
void ForEachElement(const dom::element* params, Each each) {
    // One walk along the list: indexing a parsed array costs a walk per access.
    const dom::array list = params->get_array().value_unsafe();
    for (const dom::element value : list)
        if (!each(value)) return;
}
bool IsObject(const dom::element* params) {
    return params && params->is_object();
}
NamedParams<dom::element> Named(const dom::element* params) {
    NamedParams<dom::element> named;
    const dom::object object = params->get_object().value_unsafe();
    for (const dom::key_value_pair field : object) named.Add(field.key, field.value);
    named.Sort();
    return named;
}

bool IsList(const PassParams& params) {
    return params.kind.kind == onepass::Kind::Array;
}
template <typename Each>
void ForEachElement(const PassParams& params, Each each) {
    for (const onepass::Param& member : params.members)
        if (!each(member.value)) return;
}
bool IsObject(const PassParams& params) {
    return params.kind.kind == onepass::Kind::Object;
}
NamedParams<onepass::Scalar> Named(const PassParams& params) {
    NamedParams<onepass::Scalar> named;
    for (const onepass::Param& member : params.members) named.Add(member.key, member.value);
    named.Sort();
    return named;
}

[[noreturn]] void NotEnoughValues(size_t available, size_t placeholders) {
    throw utils::Failure(fmt::format("profile key \"params\": {} values for {} placeholders",
                                     available, placeholders));
}

// Fills `result` with one value per placeholder; its elements keep their memory.
template <typename Params>
void BoundParams(std::string_view format, const Params& params,
                 const utils::SQLBoundParameters& bound, std::vector<BoundParam>& result) {
    const size_t count = bound.placeholders.size();
    result.resize(count);
    for (BoundParam& param : result) {
        param.Key.clear();
        param.Value.clear();
        param.ParamType = BoundParamNoneType;
        param.StartIndex = 0;
        param.EndIndex = 0;
    }
    if (format == "format") {
        if (count == 0) return;
        if (!IsList(params)) NotEnoughValues(0, count);
        size_t j = 0;
        ForEachElement(params, [&](const auto& value) {
            FillBoundParam(result[j], bound.placeholders[j], bound.offsets[j], value);
            return ++j < count;
        });
        if (j < count) NotEnoughValues(j, count);
    } else if (format == "pyformat") {
        if (count == 0 || !IsObject(params)) return;
        const auto named = Named(params);
        for (size_t j = 0; j < count; ++j) {
            const auto name = PyformatName(bound.placeholders[j]);
            const auto* value = name ? named.Find(*name) : nullptr;
            if (value) FillBoundParam(result[j], bound.placeholders[j], bound.offsets[j], *value);
        }
    }
}

// Literal values as the parameter text lists them; a trailing comma leaves an empty last value.
// The elements of `values` keep their memory.
void SplitAtCommas(std::string_view text, std::vector<std::string>& values) {
    // Inside the loop `count` is the index of the value being written. For "1,2," it writes "1",
    // "2" and then an empty value at index 2, and the final resize to count + 1 gives three. An
    // empty text gives one empty value, not none.
    size_t count = 0;
    for (size_t start = 0;; ++count) {
        const size_t comma = text.find(',', start);
        if (values.size() == count) values.emplace_back();
        values[count].assign(
            text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Drops what a longer list of an earlier statement left behind.
    values.resize(count + 1);
}

// ---- Element records. ----

// The element record of type R in `slot`, reused when the slot holds one (its texts and lists keep
// their memory; every field is set again), else a new one: a profile of the same shape as the last
// allocates nothing.
template <typename R>
R& Reuse(std::unique_ptr<DataContent>& slot) {
    // Through a pointer: clang warns of `*slot` evaluated inside typeid.
    const DataContent* held = slot.get();
    if (held == nullptr || typeid(*held) != typeid(R)) slot = std::make_unique<R>();
    return static_cast<R&>(*slot);
}

template <typename AnEntry>
void FillDBExecute(DBExecute& record, const AnEntry& entry, const RecordTextFunc& recordText,
                   SqlScratch& scratch) {
    const std::string_view query = entry.Text(kQuery);
    const std::string_view format = entry.Text(kFormat);
    // The scanners' results are needed only until the record is built; their memory is reused
    // from one statement to the next.
    utils::SQLInlineParameters& inlined = scratch.inlined;
    utils::SQLBoundParameters& bound = scratch.bound;
    utils::ParseSQLInlineParameter(query, inlined);
    utils::ParseSQLBoundParameter(query, bound);
    BoundParams(format, entry.Params(), bound, record.BoundParams);
    record.QueryHash = recordText(types::TextRecordTypeSql, bound.normalized);
    record.DBType = entry.Uint8(kDb);
    record.Host = entry.Text(kHost);
    record.Port = entry.Int64(kPort);
    record.Method = entry.Uint8(kMethod);
    record.ErrorHash = entry.Int64(kErrorHash);
    SplitAtCommas(inlined.params, record.InlineParams);
    // A rare huge statement does not keep its memory.
    if (query.size() > kScratchKeepLength) {
        inlined = {};
        bound = {};
    }
}

template <typename AnEntry>
void FillContent(DataTypeId id, const AnEntry& entry, const RecordTextFunc& recordText,
                 SqlScratch& scratch, std::unique_ptr<DataContent>& slot) {
    switch (id) {
        case DataError: {
            auto& record = Reuse<Error>(slot);
            record.ErrorType = entry.Int16(kErrorType);
            record.ErrorHash = entry.Int64(kErrorHash);
            return;
        }
        case DataMethod: {
            auto& record = Reuse<Method>(slot);
            record.NameHash = entry.Int64(kNameHash);
            record.ErrorHash = entry.Int64(kErrorHash);
            return;
        }
        case DataTxCall: {
            auto& record = Reuse<ExternalCall>(slot);
            record.Protocol = entry.Uint8(kProtocol);
            record.Host = entry.Text(kHost);
            record.Port = entry.Int64(kPort);
            record.TextHash = entry.Int64(kTextHash);
            record.DescHash = entry.Int64(kDescHash);
            record.ErrorHash = entry.Int64(kErrorHash);
            return;
        }
        case DataSQLExec:
            return FillDBExecute(Reuse<DBExecute>(slot), entry, recordText, scratch);
        case DataSQLFetch:
            Reuse<DBFetch>(slot).Count = entry.Int64(kCount);
            return;
        case DataMessage:
            Reuse<Message>(slot).Message = entry.Text(kMessage);
            return;
        case DataDBMessage: {
            auto& record = Reuse<DBMessage>(slot);
            record.Message = entry.Text(kMessage);
            record.MessageType = entry.Uint8(kMessageType);
            return;
        }
        case DataFile: {
            auto& record = Reuse<File>(slot);
            record.Name = entry.Text(kName);
            record.Mode = entry.Uint8(kMode);
            return;
        }
        case DataSocket: {
            auto& record = Reuse<Socket>(slot);
            record.Host = entry.Text(kHost);
            record.HostPort = entry.Int64(kPort);
            record.LocalPort = entry.Int64(kLocalPort);
            return;
        }
        default:
            throw utils::Failure(fmt::format("unknown profile type: {}", id));
    }
}

template <typename AnEntry>
void FillDataType(DataType& data, const AnEntry& entry, const RecordTextFunc& recordText,
                  SqlScratch& scratch) {
    const DataTypeId id = entry.Uint8(kType);
    data.Index = entry.Int64(kIndex);
    data.ParentIndex = entry.Int64(kParentIndex);
    data.StartTime = entry.Int64(kStartTime);
    data.StartCPU = entry.Int64(kStartCpu);
    data.ElapsedTime = entry.Int64(kElapsedTime);
    data.ElapsedCPU = entry.Int64(kElapsedCpu);
    FillContent(id, entry, recordText, scratch, data.Content);
}

// Builds each entry as the one pass ends its object.
class EntriesInto final : public onepass::EntrySink {
  public:
    EntriesInto(Data& data, const RecordTextFunc& text, SqlScratch& sql)
        : out(data), recordText(text), scratch(sql) {}

    void Entry(const onepass::EntryRead& entry) override {
        if (built == out.Profiles.size()) out.Profiles.emplace_back();
        FillDataType(out.Profiles[built], PassEntry(entry), recordText, scratch);
        ++built;
    }

    size_t Built() const { return built; }

  private:
    Data& out;
    const RecordTextFunc& recordText;
    SqlScratch& scratch;
    size_t built = 0;
};

}  // namespace

std::optional<std::string> PyformatName(std::string_view placeholder) {
    // Positions are gathered per character because the cut at both ends is counted in characters,
    // not bytes: a name of one three-byte character makes a placeholder of 7 bytes but 5
    // characters.
    std::vector<std::pair<size_t, size_t>> chars;  // offset and length; 0 for an invalid byte
    chars.reserve(placeholder.size());
    for (size_t i = 0; i < placeholder.size();) {
        const size_t length = utils::Utf8SequenceLength(placeholder, i);
        chars.emplace_back(i, length);
        // An invalid byte has length 0 and still moves the scan on by one; otherwise the loop
        // would never end.
        i += length == 0 ? 1 : length;
    }
    // Separates no name from an empty one: "%s" has two characters and gives none, while "%()s"
    // has four and gives an empty string, which BoundParams does look up.
    if (chars.size() < 4) return std::nullopt;
    std::string name;
    // For the six characters of "%(id)s", c takes the values 2 and 3.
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

void NewData(int64_t txid, int32_t serviceHash, const utils::RawJson& profiles,
             const RecordTextFunc& recordText, Data& out, SqlScratch& scratch) {
    out.Txid = txid;
    out.ServiceHash = serviceHash;
    // Counts the entries of this profile apart from the size of out.Profiles, which still includes
    // those of the last one. After a profile of 20 entries, one of 5 overwrites the first five and
    // the resize at the end drops the other 15.
    size_t built = 0;
    dom::array entries;
    if (profiles.present && profiles.value.get_array().get(entries) == simdjson::SUCCESS) {
        Entry entry;
        for (const dom::element value : entries) {
            entry.Load(value);
            // Growing the list may move its entries, so the entry is looked up by index after this
            // line and no reference is held across it.
            if (built == out.Profiles.size()) out.Profiles.emplace_back();
            FillDataType(out.Profiles[built], entry, recordText, scratch);
            ++built;
        }
    }
    // Also runs when there was no array, where it empties the list. When an entry throws it is not
    // reached, so the list may then mix new entries with old ones.
    out.Profiles.resize(built);
}

bool ReadEndTransaction(onepass::Kernel& kernel, std::string& param,
                        const RecordTextFunc& recordText, Data& out,
                        types::Transaction& transaction, SqlScratch& scratch) {
    onepass::EndTransactionRead read;
    EntriesInto entries(out, recordText, scratch);
    try {
        if (!kernel.Read(param, read, entries)) return false;
    } catch (const utils::Failure&) {
        // The tree says what failed, and whether the text was well-formed in the first place.
        return false;
    }
    out.Txid = onepass::IntegerOrZero<int64_t>(read.txid);
    out.ServiceHash = onepass::IntegerOrZero<int32_t>(read.serviceHash);
    out.Profiles.resize(entries.Built());
    TransactionFrom(read.transaction, transaction);
    return true;
}

}  // namespace tolvaren::intake
