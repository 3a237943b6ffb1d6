/*
 * Turns the records an agent sends into named Node trees, checking their fixed structure on the
 * way. ReadAgentData picks the tagged or the raw family by method, the family reader picks a
 * record reader by the kind number, and that reader consumes fields strictly in wire order. Nested
 * Packs are read through their own sub-readers, with element counts checked at the front and
 * leftovers at the end. Fields have no names on the wire, so the order of the calls is the format:
 * swapping two reads mislabels values or throws. A mismatch ends the whole record with
 * utils::Failure, and no partial tree is returned.
 */
#include "common/records.h"

#include <fmt/format.h>

#include "protocol/types/active_services.h"
#include "protocol/types/cpu_time.h"
#include "protocol/types/db_connection.h"
#include "protocol/types/gc.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/realtime_metric.h"
#include "protocol/types/text_record.h"
#include "protocol/types/transaction.h"
#include "utils/failure.h"

namespace tolvaren::tools {
namespace {

// Being noreturn lets functions that return a value end a branch with this call, as the default
// cases of the kind switches do.
[[noreturn]] void Malformed(const std::string& message) {
    throw utils::Failure(message);
}

// A Pack's content form must hold exactly `count` elements.
void ExpectCount(RawReader& r, uint64_t count, const char* what) {
    const uint64_t n = r.Count();
    if (n != count) Malformed(fmt::format("{} with {} elements instead of {}", what, n, count));
}

// Compares the value, not its width: a zero written in one byte or in eight passes alike. The
// element is consumed either way.
void ExpectNumber(RawReader& r, int64_t expected, const char* what) {
    const int64_t v = r.RawNumber();
    if (v != expected) Malformed(fmt::format("{} is {} instead of {}", what, v, expected));
}

// An absent element is the single byte 00, a size of zero, so the empty reader from Raw is the
// test. The call also steps over the element, which keeps the following reads in place.
void ExpectAbsent(RawReader& r, const char* what) {
    if (!r.Raw().Empty()) Malformed(fmt::format("{} is present", what));
}

Node Num(int64_t v) {
    return Node::Int(v);
}

// A Nullable that must be present; the reader over its content.
RawReader Present(RawReader& r, const char* what) {
    auto content = r.RawNullable();
    if (!content) Malformed(fmt::format("{} is absent", what));
    return *content;
}

// An unknown type gives an empty name instead of an error, because the record can still be read;
// its number is printed beside the name.
std::string_view TextTypeName(types::TextRecordType type) {
    switch (type) {
        case types::TextRecordTypeMethod:
            return "method";
        case types::TextRecordTypeSql:
            return "sql";
        case types::TextRecordTypeEventDetailMsg:
            return "event_detail_msg";
        case types::TextRecordTypeService:
            return "service";
        case types::TextRecordTypeTxcall:
            return "txcall";
        case types::TextRecordTypeBrowserInfo:
            return "browser_info";
        case types::TextRecordTypeThreadName:
            return "thread_name";
        case types::TextRecordTypeThreadStack:
            return "thread_stack";
        case types::TextRecordTypeUserId:
            return "user_id";
        case types::TextRecordTypeDbc:
            return "dbc";
        case types::TextRecordTypeStackTrace:
            return "stack_trace";
        case types::TextRecordTypeCount:
            return "count";
        default:
            return "";
    }
}

// As with text types, an unknown key gives an empty name and the entry is still read, since its
// value carries its own tag.
std::string_view MetricName(types::RealTimeMetricKey key) {
    switch (key) {
        case types::RealTimeMetricProcCPU:
            return "proc_cpu";
        case types::RealTimeMetricSYSCpu:
            return "sys_cpu";
        case types::RealTimeMetricThreadDaemon:
            return "thread_daemon";
        case types::RealTimeMetricThreadCurrent:
            return "thread_current";
        case types::RealTimeMetricThreadStarted:
            return "thread_started";
        case types::RealTimeMetricFileCount:
            return "file_count";
        case types::RealTimeMetricSocketCount:
            return "socket_count";
        case types::RealTimeMetricSysMem:
            return "sys_mem";
        case types::RealTimeMetricSysMemRate:
            return "sys_mem_rate";
        case types::RealTimeMetricProcMem:
            return "proc_mem";
        case types::RealTimeMetricArrivalRate:
            return "arrival_rate";
        default:
            return "";
    }
}

// ---- Tagged records (CommandMethodPutRecord) ----

Record ReadTextRecord(RawReader& r) {
    Node f = Node::Object();
    const uint8_t type = r.U8();
    f.Set("type", Num(type)).Set("type_name", Node::Text(std::string(TextTypeName(type))));
    // Hashes are shown signed: the bytes FF FF FF FF print as -1, not 4294967295.
    f.Set("hash", Num(static_cast<int32_t>(r.U32())));
    // The width of the length depends on the kind of text.
    const size_t length = type == types::TextRecordTypeSql      ? r.U32()
                          : type == types::TextRecordTypeUserId ? r.U8()
                                                                : r.U16();
    // Bytes checks the length against what is left, so a length that runs past the record throws
    // instead of giving a shortened text.
    f.Set("text", Node::Text(r.Bytes(length)));
    return {"text", std::move(f)};
}

Record ReadDBConnection(RawReader& r) {
    Node f = Node::Object();
    r.Tag(base::TagInt);
    f.Set("instance_id", Num(static_cast<int32_t>(r.U32())));
    // Tagged cannot read an Int24, so the tag is checked and the three bytes are read by hand. U24
    // does not extend the sign, so the count lies between 0 and 16777215.
    r.Tag(base::TagInt24);
    f.Set("total", Num(r.U24()));
    r.Tag(base::TagInt24);
    f.Set("active", Num(r.U24()));
    return {"db_connection", std::move(f)};
}

Record ReadRealTimeMetric(RawReader& r) {
    Node f = Node::Object();
    f.Set("now", Num(static_cast<int64_t>(r.U64())));
    if (const uint8_t one = r.U8(); one != 1) Malformed(fmt::format("metric flag {}", one));
    const auto oid = static_cast<int32_t>(r.U32());
    // The instance id is derived, not sent: an oid of 65539 gives instance 3. Both are shown, so
    // the number on the wire stays visible.
    f.Set("oid", Num(oid)).Set("instance_id", Num(oid - 65536));
    const uint16_t size = r.U16();
    Node entries = Node::Array();
    for (uint16_t i = 0; i < size; ++i) {
        const uint16_t key = r.U16();
        Node entry = Node::Object();
        entry.Set("key", Num(key)).Set("name", Node::Text(std::string(MetricName(key))));
        // The value's kind is known only from its tag. Decode refuses floats, so the tag is looked
        // at without being consumed: a float is read here, and anything else goes to Tagged, which
        // needs the tag still in place.
        if (r.Peek() == base::TagFloat) {
            r.Tag(base::TagFloat);
            entry.Set("value", Node::Float(r.F32()));
        } else {
            entry.Set("value", DescribeTagged(r.Tagged().get()));
        }
        entries.Push(std::move(entry));
    }
    f.Set("entries", std::move(entries));
    return {"realtime_metric", std::move(f)};
}

// ---- Raw records (CommandMethodPutRawRecord) ----

Record ReadCPUTime(RawReader& r) {
    Node f = Node::Object();
    ExpectCount(r, 4, "CPU time");
    // The list gives the wire order as well as the names, so reordering it would put values under
    // the wrong names. RawFloat insists on four bytes for each.
    for (const char* name : {"io_wait", "nice", "user", "system"}) {
        f.Set(name, Node::Float(r.RawFloat()));
    }
    return {"cpu_time", std::move(f)};
}

Record ReadGCGenerationTime(RawReader& r) {
    Node generations = Node::Array();
    const uint64_t count = r.Count();
    for (uint64_t i = 0; i < count; ++i) {
        // Each generation is a Pack of its own with a name and a time. Reading it through a
        // separate reader lets ExpectEnd catch surplus bytes inside the pair, before the next
        // generation is read.
        RawReader pair = r.Raw();
        ExpectCount(pair, 2, "GC generation");
        Node g = Node::Object();
        g.Set("name", Node::Text(pair.RawString()));
        g.Set("time", Num(pair.RawNumber()));
        pair.ExpectEnd("GC generation");
        generations.Push(std::move(g));
    }
    Node f = Node::Object();
    f.Set("generations", std::move(generations));
    return {"gc_generation_time", std::move(f)};
}

// Takes its reader by value: it covers just one service's bytes, and the caller's reader has
// already moved past them. The 20 elements are the 18 members set below plus the two remote calls,
// which must be absent.
Node ReadActiveService(RawReader r) {
    ExpectCount(r, 20, "active service");
    Node s = Node::Object();
    s.Set("service_hash", Num(r.RawInt()));
    s.Set("elapsed", Num(r.RawNumber()));
    // Kept unsigned so that an id with the top bit set does not print as negative: eight FF bytes
    // show as 18446744073709551615.
    s.Set("txid", Node::UInt(static_cast<uint64_t>(r.RawInt64())));
    s.Set("wmonid", Num(r.RawNumber()));
    s.Set("thread_hash", Num(r.RawNumber()));
    // The Nullable itself must be present, but its content may be empty, which gives an empty
    // text. Any other length than four bytes throws.
    s.Set("client_address", Node::Text(Present(r, "client address").Ipv4Content()));
    ExpectAbsent(r, "incoming remote call");
    s.Set("cpu_time", Num(r.RawNumber()));
    s.Set("running_data_source_name", Node::Text(r.RawString()));
    s.Set("running_connection_name", Node::Text(r.RawString()));
    s.Set("running_mode", Num(r.RawByte()));
    s.Set("running_hash", Num(r.RawNumber()));
    s.Set("running_time", Num(r.RawNumber()));
    s.Set("running_velloc_oracle_sequence", Num(r.RawNumber()));
    s.Set("running_velloc_oracle_inst_name", Node::Text(r.RawString()));
    ExpectAbsent(r, "outgoing remote call");
    s.Set("sql_count", Num(r.RawNumber()));
    s.Set("fetch_count", Num(r.RawNumber()));
    s.Set("status_code", Num(r.RawNumber()));
    s.Set("start_time", Node::UInt(static_cast<uint64_t>(r.RawNumber())));
    r.ExpectEnd("active service");
    return s;
}

Record ReadActiveServices(RawReader& r) {
    Node services = Node::Array();
    const uint64_t count = r.Count();
    // Raw moves `r` on by a whole service, so the loop stays aligned with the stated count. A
    // count larger than the data throws at the first missing element.
    for (uint64_t i = 0; i < count; ++i) services.Push(ReadActiveService(r.Raw()));
    Node f = Node::Object();
    f.Set("services", std::move(services));
    return {"active_services", std::move(f)};
}

Record ReadTransaction(RawReader& r) {
    // The 22 elements are the version, nine numbers, ten named or absent fields from the txid to
    // element 20, and two fixed zeros. An element added to the format needs this count changed
    // together with the reads.
    ExpectCount(r, 22, "transaction");
    // Checked before the other fields, since their order and meaning below hold for version 5
    // only.
    if (const uint8_t v = r.RawByte(); v != 5) Malformed(fmt::format("transaction version {}", v));
    Node f = Node::Object();
    for (const char* name :
         {"end_time", "elapsed", "elapsed_cpu", "sql_count", "sql_time", "external_call_count",
          "external_call_time", "fetch_count", "fetch_time"}) {
        // The nine numbers share one form, a size prefix and one to eight bytes, so the name list
        // alone sets which is which.
        f.Set(name, Num(r.RawNumber()));
    }
    f.Set("txid", Node::UInt(static_cast<uint64_t>(r.RawInt64())));
    f.Set("client_address", Node::Text(Present(r, "client address").Ipv4Content()));
    f.Set("wmonid", Num(r.RawNumber()));
    f.Set("user_hash", Num(r.RawNumber()));
    // The content form behind the flag has no size prefix of its own; the Nullable's size already
    // bounds it. Rest therefore takes the guid whole, where RawString would read its first byte as
    // a length.
    f.Set("guid", Node::Text(Present(r, "guid").Rest()));
    f.Set("browser_info_hash", Num(r.RawNumber()));
    f.Set("error_code", Num(r.RawInt16()));
    ExpectAbsent(r, "transaction element 18");
    f.Set("service_hash", Num(r.RawInt()));
    ExpectAbsent(r, "transaction element 20");
    ExpectNumber(r, 0, "transaction element 21");
    ExpectNumber(r, 0, "transaction element 22");
    return {"transaction", std::move(f)};
}

// The content of a Nullable holding an outgoing remote call.
Node ReadOutRemoteCall(RawReader& r) {
    // Two levels of Nullable are opened here, the call and the address in it, and both must be
    // present. Each holds a Pack in content form, so the count comes straight after the flag, with
    // no further size prefix.
    RawReader c = Present(r, "outgoing remote call");
    ExpectCount(c, 6, "outgoing remote call");
    Node call = Node::Object();
    call.Set("call_type", Num(c.RawByte()));
    RawReader address = Present(c, "remote address");
    ExpectCount(address, 2, "remote address");
    call.Set("host", Node::Text(address.RawString()));
    call.Set("port", Num(address.RawNumber()));
    address.ExpectEnd("remote address");
    for (const char* name : {"request_hash", "received_sid", "receive_oid", "description_hash"}) {
        call.Set(name, Num(c.RawNumber()));
    }
    c.ExpectEnd("outgoing remote call");
    return call;
}

// The entry's times that an element writes, in their order.
void Times(RawReader& r, Node& e, int count) {
    // `count` takes a prefix of this list and must not exceed 4. With 2 an element has only
    // start_time and start_cpu; with 3 it also has elapsed_time.
    static constexpr const char* names[] = {"start_time", "start_cpu", "elapsed_time",
                                            "elapsed_cpu"};
    for (int i = 0; i < count; ++i) e.Set(names[i], Num(r.RawNumber()));
}

// The reads add up to the 12 elements given in kElements: four times, the remote call, the method,
// the query hash, two fixed values, two parameter lists and the error hash.
void ReadDBExecute(RawReader& r, Node& e) {
    Times(r, e, 4);
    e.Set("remote", ReadOutRemoteCall(r));
    e.Set("method", Num(r.RawByte()));
    e.Set("query_hash", Num(r.RawInt()));
    ExpectNumber(r, -1, "DB execute element 8");
    if (!r.RawString().empty()) Malformed("DB execute element 9 is not empty");
    Node inlineParams = Node::Array();
    // The list is one raw element of `r` holding a Pack, so its count and items are read from
    // `inlines`, while `r` already stands at the bound parameters.
    RawReader inlines = r.Raw();
    for (uint64_t i = 0, n = inlines.Count(); i < n; ++i) {
        RawReader p = inlines.Raw();
        ExpectCount(p, 2, "inline parameter");
        inlineParams.Push(Node::Text(p.RawString()));
        ExpectNumber(p, -1, "inline parameter element 2");
        p.ExpectEnd("inline parameter");
    }
    inlines.ExpectEnd("inline parameters");
    e.Set("inline_params", std::move(inlineParams));
    Node boundParams = Node::Array();
    RawReader bounds = r.Raw();
    // Count consumes the prefix, so it is called once, in the loop's initializer. Calling it in
    // the condition would read the parameters themselves as counts.
    for (uint64_t i = 0, n = bounds.Count(); i < n; ++i) {
        RawReader p = bounds.Raw();
        ExpectCount(p, 5, "bound parameter");
        Node b = Node::Object();
        b.Set("key", Node::Text(p.RawString()));
        b.Set("value", Node::Text(p.RawString()));
        b.Set("param_type", Num(p.RawByte()));
        b.Set("start_index", Num(p.RawNumber()));
        b.Set("end_index", Num(p.RawNumber()));
        p.ExpectEnd("bound parameter");
        boundParams.Push(std::move(b));
    }
    bounds.ExpectEnd("bound parameters");
    e.Set("bound_params", std::move(boundParams));
    e.Set("error_hash", Num(r.RawNumber()));
}

// One kind of profile element: the name it is printed under and the number of Pack elements that
// must be found before ReadElement reads them.
struct ElementLayout {
    profile::DataTypeId type;
    const char* name;
    uint64_t count;
};

// Each count must match what ReadElement reads for that type: an error has 3, two times and one
// nested Pack. A new type needs a row here and a case there. Without the row its entries are
// rejected as unknown; without the case its fields stay unread and ExpectEnd throws.
constexpr ElementLayout kElements[] = {
    {profile::DataError, "error", 3},          {profile::DataMethod, "method", 7},
    {profile::DataTxCall, "external_call", 9}, {profile::DataSQLExec, "db_execute", 12},
    {profile::DataSQLFetch, "db_fetch", 4},    {profile::DataMessage, "message", 4},
    {profile::DataDBMessage, "db_message", 7}, {profile::DataFile, "file", 4},
    {profile::DataSocket, "socket", 4},
};

// Starts just after the element count, which the caller has checked, and adds members to `e`,
// which already holds the type and the indexes. There is no default case because the caller passes
// only types found in kElements.
void ReadElement(profile::DataTypeId type, RawReader& r, Node& e) {
    switch (type) {
        case profile::DataError: {
            Times(r, e, 2);
            // The third element is itself a Pack of type and hash, so it gets its own reader,
            // count check and end check.
            RawReader error = r.Raw();
            ExpectCount(error, 2, "error");
            e.Set("error_type", Num(error.RawInt16()));
            e.Set("error_hash", Num(error.RawNumber()));
            error.ExpectEnd("error");
            break;
        }
        case profile::DataMethod:
            Times(r, e, 4);
            e.Set("name_hash", Num(r.RawNumber()));
            e.Set("error_hash", Num(r.RawNumber()));
            ExpectNumber(r, 0, "method element 7");
            break;
        case profile::DataTxCall:
            Times(r, e, 4);
            e.Set("remote", ReadOutRemoteCall(r));
            e.Set("protocol", Num(r.RawByte()));
            e.Set("text_hash", Num(r.RawNumber()));
            e.Set("desc_hash", Num(r.RawNumber()));
            e.Set("error_hash", Num(r.RawNumber()));
            break;
        case profile::DataSQLExec:
            ReadDBExecute(r, e);
            break;
        case profile::DataSQLFetch:
            Times(r, e, 3);
            e.Set("count", Num(r.RawNumber()));
            break;
        case profile::DataMessage:
            Times(r, e, 3);
            e.Set("message", Node::Text(r.RawString()));
            break;
        case profile::DataDBMessage:
            Times(r, e, 4);
            e.Set("message_type", Num(r.RawByte()));
            e.Set("message", Node::Text(Present(r, "DB message").Rest()));
            ExpectNumber(r, 0, "DB message element 7");
            break;
        case profile::DataFile:
            Times(r, e, 2);
            e.Set("mode", Num(r.RawByte()));
            e.Set("name", Node::Text(r.RawString()));
            break;
        case profile::DataSocket:
            Times(r, e, 2);
            // This element is not shown in the output. It is only checked, so that a different
            // value is reported instead of silently dropped.
            ExpectNumber(r, 7, "socket element 3");
            e.Set("text", Node::Text(r.RawString()));
            break;
    }
}

// An entry is three raw elements: the type, a pair of indexes, and the element's own Pack. The
// type comes first and decides how the last one is read.
Node ReadProfileEntry(RawReader r) {
    ExpectCount(r, 3, "profile entry");
    const profile::DataTypeId type = r.RawByte();
    const ElementLayout* layout = nullptr;
    for (const auto& l : kElements) {
        if (l.type == type) layout = &l;
    }
    // Must come before `layout` is used below. An unknown type ends the whole profile, because
    // without a row there is no layout to read or check the element by.
    if (!layout) Malformed(fmt::format("profile entry of the unknown type {}", type));
    Node e = Node::Object();
    e.Set("type", Num(type)).Set("element", Node::Text(layout->name));
    RawReader place = r.Raw();
    ExpectCount(place, 2, "profile entry index");
    // The entries form a flat list; the tree is stated only by these two numbers. Neither is
    // checked against the other entries.
    e.Set("index", Num(place.RawNumber()));
    e.Set("parent_index", Num(place.RawNumber()));
    place.ExpectEnd("profile entry index");
    // ReadElement sees only this element's bytes, so it cannot run on into the next entry, and the
    // end check below names the element that had bytes to spare.
    RawReader element = r.Raw();
    ExpectCount(element, layout->count, layout->name);
    ReadElement(type, element, e);
    element.ExpectEnd(layout->name);
    r.ExpectEnd("profile entry");
    return e;
}

Record ReadProfile(RawReader& r) {
    ExpectCount(r, 3, "profile");
    Node f = Node::Object();
    f.Set("txid", Num(r.RawInt64()));
    f.Set("service_hash", Num(r.RawInt()));
    RawReader list = r.Raw();
    Node entries = Node::Array();
    // The entries are kept in the order sent. Each Raw call hands ReadProfileEntry its own bytes
    // and leaves `list` at the following entry.
    for (uint64_t i = 0, n = list.Count(); i < n; ++i) entries.Push(ReadProfileEntry(list.Raw()));
    list.ExpectEnd("profile entries");
    f.Set("entries", std::move(entries));
    return {"profile", std::move(f)};
}

Record ReadTaggedRecord(RawReader& r) {
    // The kind is 16 bits wide here but 32 bits in ReadRawRecord, so the two families cannot share
    // one dispatch.
    switch (const uint16_t kind = r.U16()) {
        case types::recordKindTextRecord:
            return ReadTextRecord(r);
        case types::recordKindDBConnection:
            return ReadDBConnection(r);
        case types::recordKindRealTimeMetric:
            return ReadRealTimeMetric(r);
        default:
            Malformed(fmt::format("unknown record kind {} (put record)", kind));
    }
}

Record ReadRawRecord(RawReader& r) {
    switch (const uint32_t kind = r.U32()) {
        case types::recordKindActiveServices:
            return ReadActiveServices(r);
        case types::recordKindTransaction:
            return ReadTransaction(r);
        case profile::recordKindData:
            return ReadProfile(r);
        case types::recordKindCPUTime:
            return ReadCPUTime(r);
        case types::recordKindGCTime:
            // The record is a bare number with no count or size prefix: all that is left after the
            // kind is its content. The bytes 01 2C give 300, and an empty record or one of more
            // than 8 bytes throws.
            return {"gc_time", Node::Object().Set("time", Num(r.NumberContent()))};
        case types::recordKindGCCount:
            return {"gc_count", Node::Object().Set("count", Num(r.NumberContent()))};
        case types::recordKindGCGenerationTime:
            return ReadGCGenerationTime(r);
        default:
            Malformed(fmt::format("unknown record kind {} (put raw record)", kind));
    }
}

}  // namespace

// Tries the known classes in turn and calls itself for the members of lists and maps, so the depth
// of the result follows the value. Null and classes not listed here both become a Null node, so
// output alone cannot tell them apart.
Node DescribeTagged(const base::Type* value) {
    if (value == nullptr) return Node();
    if (auto* v = dynamic_cast<const base::Byte*>(value)) return Num(v->Data);
    if (auto* v = dynamic_cast<const base::Int16*>(value)) return Num(v->Data);
    if (auto* v = dynamic_cast<const base::Int*>(value)) return Num(v->Data);
    if (auto* v = dynamic_cast<const base::Int64*>(value)) return Num(v->Data);
    if (auto* v = dynamic_cast<const base::TinyString*>(value)) return Node::Text(v->Data);
    if (auto* v = dynamic_cast<const base::SmallString*>(value)) return Node::Text(v->Data);
    if (auto* v = dynamic_cast<const base::String*>(value)) return Node::Text(v->Data);
    if (auto* v = dynamic_cast<const base::Strings*>(value)) {
        Node list = Node::Array();
        for (const auto& s : v->Data) list.Push(Node::Text(s));
        return list;
    }
    if (auto* v = dynamic_cast<const base::List*>(value)) {
        Node list = Node::Array();
        for (const auto& e : v->Data) list.Push(DescribeTagged(e.get()));
        return list;
    }
    if (auto* v = dynamic_cast<const base::Map*>(value)) {
        Node map = Node::Object();
        for (const auto& [key, e] : v->Data) map.Set(key, DescribeTagged(e.get()));
        return map;
    }
    return Node();
}

Record ReadSession(const base::Type* param) {
    // dynamic_cast of a null pointer gives null, so a missing parameter is rejected here together
    // with one of another type.
    if (dynamic_cast<const base::Map*>(param) == nullptr) Malformed("session that is not a Map");
    return {"session", DescribeTagged(param)};
}

// `param` is a copy, so the caller's reader does not move, but its bytes must stay alive during
// the call. The returned record owns its texts.
Record ReadAgentData(protocol::CommandMethod method, RawReader param) {
    Record record;
    if (method == protocol::CommandMethodPutRecord) {
        record = ReadTaggedRecord(param);
    } else if (method == protocol::CommandMethodPutRawRecord) {
        record = ReadRawRecord(param);
    } else {
        Malformed(fmt::format("agent data with the unknown method {}", method));
    }
    // Covers every record kind in one place, which is why readers such as ReadTransaction and
    // ReadProfile do not check the end themselves. The record's kind names it in the message, as
    // in "gc_time has 2 bytes too many".
    param.ExpectEnd(record.kind.c_str());
    return record;
}

}  // namespace tolvaren::tools
