/*
 * Turns the hex of agent records into Record values and compares their printed form, so a row
 * covers decoding and formatting together. Read passes the command method and the bytes to
 * ReadAgentData; the method decides how the kind is stored, in two bytes for a put record and in
 * four for a raw one. The result is a kind name and a tree of fields, printed by Line or Json. A
 * broken layout ends in utils::Failure, whose message is compared word for word. Session data
 * takes its own path, through Tagged and ReadSession.
 */
#include "common/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/hex.h"
#include "utils/failure.h"

namespace tolvaren::tools {
namespace {

using protocol::CommandMethodPutRawRecord;
using protocol::CommandMethodPutRecord;
using testing::HexOf;
using testing::Unhex;

// The local bytes outlive the reader built on them, since ReadAgentData has returned before they
// are destroyed. A Failure passes through to the caller.
Record Read(protocol::CommandMethod method, const std::string& hex) {
    std::vector<uint8_t> bytes = Unhex(hex);
    return ReadAgentData(method, RawReader(bytes));
}

// One record and what it must print: line is compared with fields.Line(). hex is a std::string and
// not a pointer because one row joins its bytes with the result of HexOf at run time.
struct Case {
    const char* name;
    protocol::CommandMethod method;
    std::string hex;
    const char* kind;
    const char* line;
};

// The records as the daemon writes them, each read back into its fields.
TEST(Records, ReadsEveryRecordKind) {
    // The first bytes are the kind: 00 67 is 103 in a put record, 00 00 00 12 is 18 in a raw one.
    // The real-time metric has no bytes for instance_id: it is the low 16 bits of the oid as a
    // signed number, so 65543 (0x10007) gives 7 and 65535 gives -1. The GC count 01 2C is a bare
    // number without a size, 0x012C = 300. In the method profile FE 1D C0 is the name hash
    // -123456, negative because its top bit is set.
    const Case cases[] = {
        {"text record of a service", CommandMethodPutRecord, "01 2E 04 35 24 41 C2 00 03 61 62 63",
         "text", R"(type=4 type_name="service" hash=891568578 text="abc")"},
        {"SQL text has a 4-byte length", CommandMethodPutRecord,
         "01 2E 02 35 24 41 C2 00 00 00 03 61 62 63", "text",
         R"(type=2 type_name="sql" hash=891568578 text="abc")"},
        {"user id has a 1-byte length", CommandMethodPutRecord, "01 2E 09 35 24 41 C2 03 61 62 63",
         "text", R"(type=9 type_name="user_id" hash=891568578 text="abc")"},
        {"DB connection", CommandMethodPutRecord, "00 CE 03 00 00 00 01 07 00 00 0A 07 00 00 03",
         "db_connection", "instance_id=1 total=10 active=3"},
        {"real-time metric", CommandMethodPutRecord,
         "00 67 00 00 01 5D 3E F7 98 00 01 00 01 00 07 00 01 02 59 05 40 00 00 00",
         "realtime_metric",
         R"(now=1500000000000 oid=65543 instance_id=7 entries=[{key=601 name="arrival_rate" value=2}])"},
        {"real-time metric without entries", CommandMethodPutRecord,
         "00 67 00 00 00 00 00 00 00 00 01 00 00 FF FF 00 00", "realtime_metric",
         "now=0 oid=65535 instance_id=-1 entries=[]"},
        {"CPU time", CommandMethodPutRawRecord,
         "00 00 00 0C 04 04 00 00 00 00 04 00 00 00 00 04 3F 00 00 00 04 3E 80 00 00", "cpu_time",
         "io_wait=0 nice=0 user=0.5 system=0.25"},
        {"GC time", CommandMethodPutRawRecord, "00 00 00 11 05", "gc_time", "time=5"},
        {"GC count", CommandMethodPutRawRecord, "00 00 00 12 01 2C", "gc_count", "count=300"},
        {"GC generation time", CommandMethodPutRawRecord,
         "00 00 00 13 01 10 02 0C" + HexOf("Generation 0") + "01 0A", "gc_generation_time",
         R"(generations=[{name="Generation 0" time=10}])"},
        {"no GC generations", CommandMethodPutRawRecord, "00 00 00 13 00", "gc_generation_time",
         "generations=[]"},
        {"transaction", CommandMethodPutRawRecord,
         "00 00 00 06 16 01 05 06 01 5D 3E F7 98 00 01 64 01 14 01 02 01 1E 01 01 01 28 01 00 01 "
         "00 08 00 00 00 00 00 00 00 01 05 01 0A 00 00 01 01 00 01 00 01 01 01 00 02 00 00 00 04 "
         "35 24 41 C2 00 01 00 01 00",
         "transaction",
         "end_time=1500000000000 elapsed=100 elapsed_cpu=20 sql_count=2 sql_time=30 "
         "external_call_count=1 external_call_time=40 fetch_count=0 fetch_time=0 txid=1 "
         R"(client_address="10.0.0.1" wmonid=0 user_hash=0 guid="" browser_info_hash=0 )"
         "error_code=0 service_hash=891568578"},
        {"no active service", CommandMethodPutRawRecord, "00 00 00 05 00", "active_services",
         "services=[]"},
        {"one active service", CommandMethodPutRawRecord,
         "00 00 00 05 01 39 14 04 35 24 41 C2 02 05 DC 08 00 00 00 00 00 00 00 07 01 00 02 30 39 "
         "05 01 7F 00 00 01 00 01 03 00 00 01 00 01 00 01 00 01 00 00 00 01 01 01 00 01 00 06 01 "
         "5D 3E F7 98 00",
         "active_services",
         "services=[{service_hash=891568578 elapsed=1500 txid=7 wmonid=0 thread_hash=12345 "
         R"(client_address="127.0.0.1" cpu_time=3 running_data_source_name="" )"
         R"(running_connection_name="" running_mode=0 running_hash=0 running_time=0 )"
         R"(running_velloc_oracle_sequence=0 running_velloc_oracle_inst_name="" sql_count=1 )"
         "fetch_count=0 status_code=0 start_time=1500000000000}]"},
        {"empty profile", CommandMethodPutRawRecord,
         "00 00 00 07 03 08 00 00 00 00 00 00 00 01 04 00 00 00 02 01 00", "profile",
         "txid=1 service_hash=2 entries=[]"},
        {"profile of one method", CommandMethodPutRawRecord,
         "00 00 00 07 03 08 00 00 00 00 00 00 00 01 04 00 00 00 02 1E 01 1C 03 01 10 05 02 01 00 "
         "01 FF 12 07 02 03 E8 01 05 01 14 01 03 03 FE 1D C0 01 00 01 00",
         "profile",
         R"(txid=1 service_hash=2 entries=[{type=16 element="method" index=0 parent_index=-1 )"
         "start_time=1000 start_cpu=5 elapsed_time=20 elapsed_cpu=3 name_hash=-123456 "
         "error_hash=0}]"},
        // A DB statement on MySQL db:3306 with one bound and one empty inline parameter, then an
        // error, assembled from the element examples.
        {"profile of a DB statement and an error", CommandMethodPutRawRecord,
         "00 00 00 07 03 08 00 00 00 00 00 00 00 01 04 00 00 00 02"
         "67 02"
         "4D 03 01 30 05 02 01 01 01 00"
         "43 0C 02 03 E8 01 05 01 14 01 03"
         "15 01 06 01 18 08 01 02 02 64 62 02 0C EA 01 00 01 00 01 00 01 00"
         "01 01 04 35 24 41 C2 01 FF 00"
         "06 01 04 02 00 01 FF"
         "0F 01 0D 05 02 25 73 02 34 32 01 02 01 1A 01 1C"
         "01 00"
         "17 03 01 01 05 02 01 02 01 01"
         "0D 03 02 03 E8 01 05 06 02 02 00 03 01 4D",
         "profile",
         R"(txid=1 service_hash=2 entries=[{type=48 element="db_execute" index=1 parent_index=0 )"
         "start_time=1000 start_cpu=5 elapsed_time=20 elapsed_cpu=3 "
         R"(remote={call_type=24 host="db" port=3306 request_hash=0 received_sid=0 receive_oid=0 )"
         R"(description_hash=0} method=1 query_hash=891568578 inline_params=[""] )"
         R"(bound_params=[{key="%s" value="42" param_type=2 start_index=26 end_index=28}] )"
         R"(error_hash=0}, {type=1 element="error" index=2 parent_index=1 start_time=1000 )"
         "start_cpu=5 error_type=3 error_hash=77}]"},
    };
    // A Failure is caught row by row, so a record that cannot be decoded is named and the rows
    // behind it still run.
    for (const auto& c : cases) {
        try {
            Record r = Read(c.method, c.hex);
            EXPECT_EQ(r.kind, c.kind) << c.name;
            // The nested sizes have to add up before a profile gets this far. In the one with two
            // entries, 67 stands for 103 bytes: the entry count, an entry of 1 + 77 bytes and one
            // of 1 + 23.
            EXPECT_EQ(r.fields.Line(), c.line) << c.name;
        } catch (const utils::Failure& failure) {
            ADD_FAILURE() << c.name << ": " << failure.what();
        }
    }
}

// A record that drifts from its layout is reported with what is wrong, not shown half right.
TEST(Records, ReportsRecordsThatBreakTheirLayout) {
    // Several rows are records from the table above with one spot changed. The method profile ends
    // in 01 where the sound one ends in 00; the service text states a length of 4 with 3 bytes
    // behind it. In the Int row the tag 03 stands where 07 is asked for, and the failure comes
    // from the tag, before the value is looked at.
    const struct {
        const char* name;
        protocol::CommandMethod method;
        const char* hex;
        const char* message;
    } cases[] = {
        {"unknown raw kind", CommandMethodPutRawRecord, "00 00 00 63 00",
         "unknown record kind 99 (put raw record)"},
        {"unknown tagged kind", CommandMethodPutRecord, "00 05 00",
         "unknown record kind 5 (put record)"},
        {"unknown method", 9, "00 00 00 11 05", "agent data with the unknown method 9"},
        {"byte behind a record", CommandMethodPutRawRecord,
         "00 00 00 0C 04 04 00 00 00 00 04 00 00 00 00 04 3F 00 00 00 04 3E 80 00 00 00",
         "cpu_time has 1 bytes too many"},
        {"DB connection with an Int where an Int24 belongs", CommandMethodPutRecord,
         "00 CE 03 00 00 00 01 03 00 00 00 0A 07 00 00 03", "kind tag 0x03 where 0x07 belongs"},
        {"method element ending in 1", CommandMethodPutRawRecord,
         "00 00 00 07 03 08 00 00 00 00 00 00 00 01 04 00 00 00 02 1E 01 1C 03 01 10 05 02 01 00 "
         "01 FF 12 07 02 03 E8 01 05 01 14 01 03 03 FE 1D C0 01 00 01 01",
         "method element 7 is 1 instead of 0"},
        {"profile entry of an unknown type", CommandMethodPutRawRecord,
         "00 00 00 07 03 08 00 00 00 00 00 00 00 01 04 00 00 00 02 08 01 06 03 01 07 01 00 00",
         "profile entry of the unknown type 7"},
        {"text cut short", CommandMethodPutRecord, "01 2E 04 35 24 41 C2 00 04 61 62 63",
         "byte string cut short: 4 bytes needed, 3 left"},
    };
    for (const auto& c : cases) {
        try {
            // The returned Record is dropped; what matters is that the call throws.
            Read(c.method, c.hex);
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const utils::Failure& failure) {
            EXPECT_STREQ(failure.what(), c.message) << c.name;
        }
    }
}

TEST(Records, SessionMapAndJsonLines) {
    // 00 00 00 02 is the number of entries. A key has a one-byte length, 02 for os and 0D for the
    // 13 characters of language_type. The value behind it starts with its tag: 13 with a four-byte
    // length for linux, 01 with a single byte for the 3.
    std::vector<uint8_t> bytes = Unhex("32 00 00 00 02 02 6F 73 13 00 00 00 05 6C 69 6E 75 78 0D" +
                                       HexOf("language_type") + "01 03");
    RawReader reader(bytes);
    auto value = reader.Tagged();
    // ReadSession gets a bare pointer; value keeps the decoded map alive during the call.
    Record session = ReadSession(value.get());
    EXPECT_EQ(session.kind, "session");
    // os stands first in the bytes but second here, so the printed order is not the order in which
    // entries arrive.
    EXPECT_EQ(session.fields.Line(), R"(language_type=3 os="linux")");
    EXPECT_EQ(session.fields.Json(), R"({"language_type":3,"os":"linux"})");

    // Texts are escaped for JSON; a byte that is not UTF-8 becomes U+FFFD; a float that JSON
    // cannot hold becomes null.
    Node n = Node::Object();
    // The quote, backslash, line break and 01 need escapes, FF can never occur in UTF-8, and C3 A9
    // is a valid sequence that passes through unchanged.
    n.Set("text", Node::Text("q\"\\\n\x01\xFF\xC3\xA9"));
    n.Set("nan", Node::Float(std::nanf("")));
    // 2^64 - 1 has to stay unsigned on its way to the text: as an int64_t it would print as -1,
    // like the element behind it.
    n.Set("ids", Node::Array().Push(Node::UInt(18446744073709551615ULL)).Push(Node::Int(-1)));
    // Split into three literals because a raw string would keep the two hex escapes as backslashes
    // and letters; the middle one is an ordinary literal and yields the two bytes.
    EXPECT_EQ(n.Json(), R"({"text":"q\"\\\n\u0001\ufffd)"
                        "\xC3\xA9"
                        R"(","nan":null,"ids":[18446744073709551615,-1]})");
}

}  // namespace
}  // namespace tolvaren::tools
