/*
 * Drives NewData from JSON text to a finished profile and checks the outcome in one of three
 * forms: the serialized bytes, the fields of the typed element records, or the text of the thrown
 * failure. The fixture's Build parses the text, wraps the element in a RawJson and passes it on
 * with a recording callback, which stores the SQL texts it is given and answers with a hash chosen
 * by the test. Parser, scratch and recorded texts are shared by the builds within a test, so a
 * test that counts recorded texts over several builds clears them in between. The last test covers
 * PyformatName on its own.
 */
#include "agent/intake/new_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "protocol/types/profile/db.h"
#include "protocol/types/profile/error.h"
#include "protocol/types/profile/file.h"
#include "protocol/types/profile/method.h"
#include "protocol/types/profile/socket.h"
#include "support/hex.h"
#include "utils/failure.h"

namespace tolvaren::intake {
namespace {

using namespace profile;  // NOLINT(google-build-using-namespace)

using tolvaren::testing::Hex;
using tolvaren::testing::HexOf;
using tolvaren::testing::Norm;

// The fields every entry must carry, for cases about the element's own keys.
constexpr const char* kTimes =
    R"("index":0,"parent_index":0,"start_time":0,"start_cpu":0,"elapsed_time":0,"elapsed_cpu":0)";

// `fields` goes behind the default times, so a key repeated in it overrides the default, because
// the last of repeated keys counts. It must not be empty: the comma before it would then make the
// JSON invalid.
std::string EntryJson(const std::string& fields) {
    return "{" + std::string(kTimes) + "," + fields + "}";
}

class NewDataTest : public ::testing::Test {
  protected:
    // Parses `json` as the "profiles" value and builds the profile from it.
    Data Build(const std::string& json, int64_t txid = 1, int32_t serviceHash = 2) {
        // The element points into the parser's document and is valid until the same parser parses
        // again. The check below is an EXPECT because the ASSERT macros return void and don't
        // compile in a function that returns Data.
        simdjson::dom::element profiles;
        EXPECT_EQ(parser.parse(json).get(profiles), simdjson::SUCCESS) << json;
        Data data;
        NewData(txid, serviceHash, utils::RawJson{profiles, true}, recordText, data, scratch);
        return data;
    }

    Data BuildEntry(const std::string& fields) { return Build("[" + EntryJson(fields) + "]"); }

    // The failure text of building `json`, or "" when it builds.
    std::string FailureOf(const std::string& json) {
        // An exception that isn't a utils::Failure passes through and fails the test, so "" really
        // means that the build went through.
        try {
            Build(json);
        } catch (const utils::Failure& failure) {
            return failure.what();
        }
        return "";
    }

    std::string Bytes(const Data& data) {
        base::Buffer buffer;
        data.WriteRaw(buffer);
        return Hex(buffer);
    }

    simdjson::dom::parser parser;
    SqlScratch scratch;
    std::vector<std::pair<uint8_t, std::string>> recordedTexts;
    int32_t nextHash = -1;
    // nextHash is read when a text is recorded, not when the callback is made, so a test can set
    // it at any point before the build. The text is copied because a string_view doesn't keep its
    // characters alive.
    RecordTextFunc recordText = [this](uint8_t kind, std::string_view text) {
        recordedTexts.emplace_back(kind, std::string(text));
        return nextHash;
    };
};

template <typename T>
const T& ContentOf(const Data& data, size_t i = 0) {
    // The pointer form of dynamic_cast gives null for a record of another type, and the throw
    // turns that into a test failure instead of a null dereference. An index past the end throws
    // from at(). The returned reference lives inside `data`, which the caller has to keep.
    const auto* content = dynamic_cast<const T*>(data.Profiles.at(i).Content.get());
    if (content == nullptr) throw std::runtime_error("unexpected element record");
    return *content;
}

TEST_F(NewDataTest, NoEntries) {
    // A value that isn't a list builds the same profile as an empty list and is no failure. The
    // transaction id 1 and the service hash 2 are written even without entries.
    for (const char* json : {"[]", "{}", "null", "5", R"("x")"}) {
        EXPECT_EQ(Bytes(Build(json)),
                  Norm("00 00 00 07 03 08 00 00 00 00 00 00 00 01 04 00 00 00 02 01 00"))
            << json;
    }
    // A "profiles" key that is missing altogether.
    Data data;
    NewData(1, 2, utils::RawJson{}, recordText, data, scratch);
    EXPECT_TRUE(data.Profiles.empty());
    EXPECT_TRUE(recordedTexts.empty());
}

TEST_F(NewDataTest, MethodEntryBytes) {
    // Times and hashes are written as a length byte followed by that many bytes, high byte first
    // and negative values in two's complement: 1000 becomes 02 03 E8, -1 becomes 01 FF and -123456
    // becomes 03 FE 1D C0.
    const Data data = Build(R"([{"type":16,"index":0,"parent_index":-1,"start_time":1000,
        "start_cpu":5,"elapsed_time":20,"elapsed_cpu":3,"name_hash":-123456,"error_hash":0}])");
    EXPECT_EQ(Bytes(data), Norm("00 00 00 07 03 08 00 00 00 00 00 00 00 01 04 00 00 00 02 1E 01 "
                                "1C 03 01 10 05 02 01 00 01 FF 12 07 02 03 E8 01 05 01 14 01 03 "
                                "03 FE 1D C0 01 00 01 00"));
}

// Error, fetch and socket entries in one profile, bytes worked out from the record layouts.
TEST_F(NewDataTest, MixedEntriesBytes) {
    // The values sit at the edges of the encoding. The transaction id 258 has to show as 01 02,
    // which proves the byte order, and the index 2.9 is cut to 2. Both 128 and -128 take two
    // bytes, 00 80 and FF 80.
    const Data data = Build(R"([
        {"type":1,"index":2.9,"parent_index":-1,"start_time":1000,"start_cpu":5,"elapsed_time":7,
         "elapsed_cpu":1,"error_type":3,"error_hash":77},
        {"type":64,"index":3,"parent_index":2,"start_time":-0.5,"start_cpu":0,"elapsed_time":128,
         "elapsed_cpu":0,"count":-128},
        {"type":144,"index":4,"parent_index":2,"start_time":1,"start_cpu":0,"elapsed_time":9,
         "elapsed_cpu":9,"host":"10.0.0.5","port":5432,"local_port":51000}])",
                            258, -1);
    // The 71 in the header is 113, the length of what follows: one byte for the count 3, then
    // entries of 24, 22 and 66 bytes including their own length bytes. An entry that changes its
    // size therefore changes its own length byte and this one.
    const std::string expected =
        Norm("00 00 00 07 03 08 00 00 00 00 00 00 01 02 04 FF FF FF FF 71 03") + " " +
        // Error: index 2, parent -1; ST, SC, Pack(Int16 3, Number 77).
        Norm("17 03 01 01 05 02 01 02 01 FF 0D 03 02 03 E8 01 05 06 02 02 00 03 01 4D") + " " +
        // DBFetch: ST 0 (from -0.5), SC 0, ET 128, Count -128.
        Norm("15 03 01 40 05 02 01 03 01 02 0B 04 01 00 01 00 02 00 80 02 FF 80") + " " +
        // Socket: ST 1, SC 0, Number 7, String of 47 bytes.
        Norm("41 03 01 90 05 02 01 04 01 02 37 04 01 01 01 00 01 07 2F") + " " +
        HexOf("Socket[addr=10.0.0.5,port=5432,localport=51000]");
    EXPECT_EQ(Bytes(data), expected);
}

TEST_F(NewDataTest, DBExecuteBytes) {
    nextHash = -1;
    // The text before %s is 26 bytes long, so the placeholder covers 26 to 28 with the end
    // excluded, written as 1A and 1C. The literal 'x' leaves the query: its value goes to the
    // inline values and a '$' takes its place in the recorded text. The query itself appears in
    // the bytes as the hash the callback returned, here -1.
    const Data data = Build(R"([{"type":48,"index":1,"parent_index":0,"start_time":10,
        "start_cpu":2,"elapsed_time":3,"elapsed_cpu":1,
        "query":"SELECT a FROM t WHERE b = %s AND c = 'x'","format":"format","params":[42],
        "db":24,"host":"db","port":3306,"method":1,"error_hash":0}])");
    EXPECT_EQ(Bytes(data), Norm("00 00 00 07 03 08 00 00 00 00 00 00 00 01 04 00 00 00 02 54 01 "
                                // entry: Byte 48, Pack(index 1, parent 0)
                                "52 03 01 30 05 02 01 01 01 00 "
                                // element: 12 fields; ST SC ET EC
                                "48 0C 01 0A 01 02 01 03 01 01 "
                                // Nullable OutRemoteCall(24, db, 3306)
                                "15 01 06 01 18 08 01 02 02 64 62 02 0C EA 01 00 01 00 01 00 01 00 "
                                // Byte method 1, Int query hash -1, Number -1, empty String
                                "01 01 04 FF FF FF FF 01 FF 00 "
                                // inline values x and the empty last one
                                "0C 02 05 02 01 78 01 FF 04 02 00 01 FF "
                                // bound %s = 42, numeric, 26..28
                                "0F 01 0D 05 02 25 73 02 34 32 01 02 01 1A 01 1C "
                                // error hash
                                "01 00"));
    ASSERT_EQ(recordedTexts.size(), 1u);
    EXPECT_EQ(recordedTexts[0].first, 2);
    EXPECT_EQ(recordedTexts[0].second, "SELECT a FROM t WHERE b = %s AND c = '$'");
}

// The daemon decodes every profile into one Data: nothing of an earlier profile may show in a
// later one, whatever the shapes of the two.
TEST_F(NewDataTest, AReusedProfileHoldsNothingOfTheLastOne) {
    // The earlier profile is larger in each respect that could leave something behind: three
    // entries against two, two placeholders against one, more inline values, and strings too long
    // for a small string buffer. The entry at position 1 also changes its type from 80 to 16. A
    // leftover would show up as a difference from the bytes of a freshly built profile.
    const std::string longText(100, 'm');
    const std::string earlier =
        "[" +
        EntryJson(
            R"("type":48,"query":"SELECT 1, 'a', 'b' WHERE x = %s AND y = %s","format":"format","params":["long value past the short string buffer",7],"db":1,"host":"db.internal","port":5432,"method":1,"error_hash":9)") +
        "," + EntryJson(R"("type":80,"message":")" + longText + R"(")") + "," +
        EntryJson(R"("type":16,"name_hash":5,"error_hash":6)") + "]";
    const std::string later =
        "[" +
        EntryJson(
            R"("type":48,"query":"SELECT 2 WHERE z = %s","format":"format","params":[3],"db":2,"host":"h","port":1,"method":2,"error_hash":0)") +
        "," + EntryJson(R"("type":16,"name_hash":1,"error_hash":2)") + "]";
    // The earlier list gets a parser of its own, so parsing the later one doesn't invalidate its
    // elements.
    simdjson::dom::parser earlierParser;
    simdjson::dom::element earlierProfiles;
    ASSERT_EQ(earlierParser.parse(earlier).get(earlierProfiles), simdjson::SUCCESS);
    Data reused;
    NewData(1, 2, utils::RawJson{earlierProfiles, true}, recordText, reused, scratch);
    ASSERT_EQ(reused.Profiles.size(), 3u);

    simdjson::dom::element laterProfiles;
    ASSERT_EQ(parser.parse(later).get(laterProfiles), simdjson::SUCCESS);
    NewData(1, 2, utils::RawJson{laterProfiles, true}, recordText, reused, scratch);
    EXPECT_EQ(Bytes(reused), Bytes(Build(later)));

    // A missing key must empty the reused profile too, not leave the two entries of the previous
    // call in place.
    NewData(1, 2, utils::RawJson{}, recordText, reused, scratch);
    EXPECT_EQ(Bytes(reused), Bytes(Build("[]")));
}

// A profile far over the usual size does not keep its memory for the next one: neither once it
// was sent nor when its decoding failed part of the way.
TEST_F(NewDataTest, AHugeProfileDoesNotKeepItsMemory) {
    // Writes count - 1 method entries and then `last`, so the caller decides whether the decoding
    // succeeds or fails at the final entry. The test `i + 1 < count` avoids the wrap-around that
    // `count - 1` would have for a count of 0.
    auto profiles = [](size_t count, const std::string& last) {
        std::string json = "[";
        for (size_t i = 0; i + 1 < count; ++i)
            json += EntryJson(R"("type":16,"name_hash":1,"error_hash":2)") + ",";
        return json + last + "]";
    };
    const std::string method = EntryJson(R"("type":16,"name_hash":1,"error_hash":2)");
    ReusedData reused;
    // The lambda returns void, as ASSERT_EQ requires. A failed parse leaves only the lambda, not
    // the test. `list` becomes invalid at the next parse, so it is used up within the same call.
    auto fill = [&](const std::string& json) {
        simdjson::dom::element list;
        ASSERT_EQ(parser.parse(json).get(list), simdjson::SUCCESS);
        NewData(1, 2, utils::RawJson{list, true}, recordText, reused.Next(), scratch);
    };

    fill(profiles(20, method));
    reused.Done();
    // Capacity is what counts here, since clearing a vector sets its size to 0 but keeps its
    // memory. This check needs kKeepEntries to be at least 20.
    EXPECT_GE(reused.Next().Profiles.capacity(), 20u) << "a usual profile keeps its room";

    // One entry over the limit is the smallest profile whose memory has to be given back.
    const size_t huge = ReusedData::kKeepEntries + 1;
    fill(profiles(huge, method));
    reused.Done();
    EXPECT_EQ(reused.Next().Profiles.capacity(), 0u);

    // The good entries have been decoded when the last one throws, so the vector has grown by
    // then. Done isn't reached on this path, so the following Next has to release the memory by
    // itself.
    EXPECT_THROW(fill(profiles(huge, R"({"type":null})")), utils::Failure);
    EXPECT_EQ(reused.Next().Profiles.capacity(), 0u) << "nor after a failure, without Done";
}

TEST_F(NewDataTest, TypeIds) {
    // The type is cut to an integer and then reduced to its low byte. 16.9 becomes 16, 272 is 256
    // + 16 and -240 is -256 + 16, so these spellings all select the method record.
    for (const char* type : {"16", "16.9", "272", "-240"}) {
        const Data data =
            BuildEntry(std::string(R"("type":)") + type + R"(,"name_hash":1,"error_hash":0)");
        EXPECT_EQ(data.Profiles.at(0).Content->Type(), DataMethod) << type;
    }
    // A number outside the int32 range reads as 0 before the low byte is taken, hence the 0 for
    // 3000000000 and -2147483649. 2147483647 still fits, and its low byte is 255. The failure
    // names the reduced value, not the number in the JSON.
    const struct {
        const char* type;
        const char* failure;
    } rejected[] = {
        {"7", "unknown profile type: 7"},           {"3000000000", "unknown profile type: 0"},
        {"0", "unknown profile type: 0"},           {"160", "unknown profile type: 160"},
        {"208", "unknown profile type: 208"},       {"224", "unknown profile type: 224"},
        {"-2147483649", "unknown profile type: 0"}, {"2147483647", "unknown profile type: 255"},
    };
    for (const auto& c : rejected) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(FailureOf("[" + EntryJson(std::string(R"("type":)") + c.type) + "]"), c.failure);
        // gtest allows one stderr capture at a time, so it has to be ended here before the next
        // case starts another. The EXPECT above doesn't return early, which guarantees that this
        // line is reached.
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(log, "") << "the router that catches it logs it";
    }
}

TEST_F(NewDataTest, NumberConversions) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    // 9007199254740993 is 2^53 + 1, which a double can't hold, so it rounds to the even neighbour
    // 2^53. 9223372036854775807 rounds up to 2^63 as a double, is then out of range and saturates
    // back to the maximum.
    const struct {
        const char* json;
        int64_t value;
    } wide[] = {
        {"2.9", 2},
        {"-2.9", -2},
        {"-0.5", 0},
        {"-1", -1},
        {"9007199254740993", 9007199254740992},  // read as a double first
        {"1e19", max},                           // saturates
        {"-1e19", min},
        {"9223372036854775807", max},
        {"18446744073709551615", max},
        {"-9223372036854775808", min},
        {"1.5e300", max},
    };
    for (const auto& c : wide) {
        // The same number is used for `index` and `count`, so an entry's own key and an element's
        // key are shown to convert alike.
        const Data data = Build(R"([{"type":64,"index":)" + std::string(c.json) +
                                R"(,"parent_index":0,"start_time":0,"start_cpu":0,
            "elapsed_time":0,"elapsed_cpu":0,"count":)" +
                                c.json + "}]");
        EXPECT_EQ(data.Profiles.at(0).Index, c.value) << c.json;
        EXPECT_EQ(ContentOf<DBFetch>(data).Count, c.value) << c.json;
    }
    // Narrow fields go through int32 first and then keep their low bits; they don't saturate like
    // the wide ones. 65535 gives 255 as a byte and -1 as an int16, and 32768 gives 0 and -32768.
    // The fraction is cut before the range check: 2147483647.9 still fits and gives 255, while
    // 3000000000 doesn't and gives 0.
    const struct {
        const char* json;
        uint8_t byte;
        int16_t int16;
    } narrow[] = {
        {"-1", 255, -1},       {"256", 0, 256},           {"272", 16, 272},
        {"65535", 255, -1},    {"32768", 0, -32768},      {"2.9", 2, 2},
        {"3000000000", 0, 0},  {"2147483647.9", 255, -1}, {"-2147483648.9", 0, 0},
        {"-2147483649", 0, 0},
    };
    for (const auto& c : narrow) {
        const Data file = BuildEntry(R"("type":128,"name":"f","mode":)" + std::string(c.json));
        EXPECT_EQ(ContentOf<File>(file).Mode, c.byte) << c.json;
        const Data error =
            BuildEntry(R"("type":1,"error_hash":0,"error_type":)" + std::string(c.json));
        EXPECT_EQ(ContentOf<Error>(error).ErrorType, c.int16) << c.json;
    }
}

TEST_F(NewDataTest, KeyFailures) {
    // The cases pin down both the wording and the order of the checks. `type` is converted first,
    // then the entry's other keys, and after those the element's keys, so an entry with several
    // faults reports the first in that order. An entry that isn't an object, such as 5, behaves
    // like one without keys, and key names are case-sensitive.
    const struct {
        std::string json, failure;
    } cases[] = {
        {R"([{"type":128,"index":0,"parent_index":0,"start_time":0,"start_cpu":0,
            "elapsed_time":0,"name":"f","mode":1}])",
         R"(profile key "elapsed_cpu": expected number, found nothing)"},
        {"[" + EntryJson(R"("type":144,"host":1,"port":1,"local_port":1)") + "]",
         R"(profile key "host": expected string, found number)"},
        {R"([{"type":16,"index":"1"}])", R"(profile key "index": expected number, found string)"},
        {R"([{"type":null}])", R"(profile key "type": expected number, found null)"},
        {R"([5])", R"(profile key "type": expected number, found nothing)"},
        {R"([{"Type":16}])", R"(profile key "type": expected number, found nothing)"},
        {"[" + EntryJson(R"("type":64,"count":true)") + "]",
         R"(profile key "count": expected number, found boolean)"},
        {"[" + EntryJson(R"("type":128,"name":[],"mode":1)") + "]",
         R"(profile key "name": expected string, found array)"},
        {"[" + EntryJson(R"("type":80,"message":{})") + "]",
         R"(profile key "message": expected string, found object)"},
        // Keys are read in order: the entry's own keys before the type is looked at.
        {R"([{"type":7,"index":0}])",
         R"(profile key "parent_index": expected number, found nothing)"},
        // The last of repeated keys counts.
        {"[" + EntryJson(R"("type":16,"name_hash":1,"error_hash":0,"type":"16")") + "]",
         R"(profile key "type": expected number, found string)"},
        // A later bad entry fails the whole profile.
        {"[" + EntryJson(R"("type":64,"count":1)") + "," + EntryJson(R"("type":64)") + "]",
         R"(profile key "count": expected number, found nothing)"},
    };
    for (const auto& c : cases) EXPECT_EQ(FailureOf(c.json), c.failure) << c.json;
}

TEST_F(NewDataTest, ElementFields) {
    // The repeated `name_hash` takes its last value, -5, and the unknown key `extra` is ignored
    // whatever its kind. The negative port is passed through unchanged.
    const Data data = Build(
        "[" + EntryJson(R"("type":16,"name_hash":1,"name_hash":-5,"error_hash":3,"extra":[1])") +
        "," + EntryJson(R"("type":144,"host":"h","port":80,"local_port":-1)") + "]");
    EXPECT_EQ(ContentOf<Method>(data, 0).NameHash, -5);
    EXPECT_EQ(ContentOf<Method>(data, 0).ErrorHash, 3);
    EXPECT_EQ(ContentOf<Socket>(data, 1).Host, "h");
    EXPECT_EQ(ContentOf<Socket>(data, 1).HostPort, 80);
    EXPECT_EQ(ContentOf<Socket>(data, 1).LocalPort, -1);
}

// The DB-execute fields that follow from the query, the format and the params.
struct SqlCase {
    std::string name, query, format, params;  // params: JSON, or "" for no "params" key
    // Key, value, parameter type, start and end of each placeholder. The type is 1 for a string, 2
    // for a number and 0 for an entry left empty. Start and end are byte offsets into the query
    // with the end excluded.
    std::vector<std::tuple<std::string, std::string, uint8_t, int64_t, int64_t>> bound;
    // The list may end in an empty string: "UPDATE t SET a = %s WHERE b = %s" has no inline value
    // and gives one empty string, while "SELECT 1" gives just "1".
    std::vector<std::string> inlined;
    std::string recorded;
};

// Each placeholder has an entry in the result, even when no value could be bound to it. For
// "format" the values are taken by position, surplus ones are dropped, and a value that is neither
// string nor number leaves its entry empty. For "pyformat" a name that isn't found, or params that
// aren't an object, leave the entry empty as well instead of failing.
TEST_F(NewDataTest, DBExecuteParams) {
    const std::string update = "UPDATE t SET a = %s WHERE b = %s";
    const SqlCase cases[] = {
        {"format",
         update,
         "format",
         R"(["x", 5])",
         {{"%s", "x", 1, 17, 19}, {"%s", "5", 2, 30, 32}},
         {""},
         update},
        {"format with values of other kinds",
         update,
         "format",
         R"([true, null])",
         {{"", "", 0, 0, 0}, {"", "", 0, 0, 0}},
         {""},
         update},
        {"format with a value too many",
         update,
         "format",
         R"(["x", 5, 6])",
         {{"%s", "x", 1, 17, 19}, {"%s", "5", 2, 30, 32}},
         {""},
         update},
        {"format with arrays and objects as values",
         update,
         "format",
         R"([[1], {"a": 1}])",
         {{"", "", 0, 0, 0}, {"", "", 0, 0, 0}},
         {""},
         update},
        {"format without placeholders needs no params",
         "SELECT 1",
         "format",
         "",
         {},
         {"1"},
         "SELECT 1"},
        {"pyformat",
         "SELECT * FROM t WHERE id = %(id)s",
         "pyformat",
         R"({"id": 12345678})",
         {{"%(id)s", "1.2345678e+07", 2, 27, 33}},
         {""},
         "SELECT * FROM t WHERE id = %(id)s"},
        {"pyformat names run to the next space",
         "INSERT INTO t VALUES (%(a)s, %(b)s)",
         "pyformat",
         R"j({"a": 1, "b": 2, "a)": 3})j",
         {{"%(a)s,", "3", 2, 22, 28}, {"", "", 0, 0, 0}},
         {""},
         "INSERT INTO t VALUES (%(a)s, %(b)s)"},
        {"pyformat repeated key",
         "WHERE a = %(a)s",
         "pyformat",
         R"({"a": 1, "a": "two"})",
         {{"%(a)s", "two", 1, 10, 15}},
         {""},
         "WHERE a = %(a)s"},
        {"pyformat counts characters, not bytes",
         "WHERE a = %(x)\u00e9 AND b = %\u00e9)s",
         "pyformat",
         R"({"x": "v", "": -0.5})",
         {{"%(x)\u00e9", "v", 1, 10, 16}, {"%\u00e9)s", "-0.5", 2, 25, 30}},
         {""},
         "WHERE a = %(x)\u00e9 AND b = %\u00e9)s"},
        {"pyformat too short",
         "WHERE a = %(s",
         "pyformat",
         R"({"": 1})",
         {{"", "", 0, 0, 0}},
         {""},
         "WHERE a = %(s"},
        {"pyformat without a map",
         "WHERE a = %(a)s",
         "pyformat",
         R"(["1"])",
         {{"", "", 0, 0, 0}},
         {""},
         "WHERE a = %(a)s"},
        {"qmark leaves every entry empty",
         "SELECT a FROM t WHERE b = ? AND c = ?",
         "qmark",
         R"([1, 2])",
         {{"", "", 0, 0, 0}, {"", "", 0, 0, 0}},
         {""},
         "SELECT a FROM t WHERE b = ? AND c = ?"},
        {"inline values",
         "SELECT 'a', 5 FROM t",
         "qmark",
         "",
         {},
         {"a", "5", ""},
         "SELECT '$', 5 FROM t"},
        {"comma inside a literal",
         "WHERE x = 'a,b'",
         "format",
         "",
         {},
         {"a_t5_c_b", ""},
         "WHERE x = '$'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recordedTexts.clear();
        // A value other than the default -1 shows that QueryHash comes from the callback.
        nextHash = 99;
        // The queries hold no character that JSON would need escaped.
        std::string json = R"("type":48,"query":")" + c.query + R"(","format":")" + c.format +
                           R"(","db":25,"host":"pg","port":5432,"method":3,"error_hash":-9)";
        if (!c.params.empty()) json += R"(,"params":)" + c.params;
        const Data data = BuildEntry(json);
        const auto& db = ContentOf<DBExecute>(data);
        // The bound parameters are copied into tuples, which can be compared as a whole and
        // printed by gtest when they differ.
        std::vector<std::tuple<std::string, std::string, uint8_t, int64_t, int64_t>> bound;
        for (const auto& p : db.BoundParams) {
            bound.emplace_back(p.Key, p.Value, p.ParamType, p.StartIndex, p.EndIndex);
        }
        EXPECT_EQ(bound, c.bound);
        EXPECT_EQ(db.InlineParams, c.inlined);
        ASSERT_EQ(recordedTexts.size(), 1u);
        EXPECT_EQ(recordedTexts[0], std::make_pair(uint8_t{2}, c.recorded));
        EXPECT_EQ(db.QueryHash, 99);
        EXPECT_EQ(db.DBType, 25);
        EXPECT_EQ(db.Host, "pg");
        EXPECT_EQ(db.Port, 5432);
        EXPECT_EQ(db.Method, 3);
        EXPECT_EQ(db.ErrorHash, -9);
    }
}

// `query`, `format` and `params` are checked before the text is recorded, `db` and `host` after
// it. A profile that fails late has therefore already handed its text to the callback, which is
// what the count of 1 in the last two cases shows.
TEST_F(NewDataTest, DBExecuteFailures) {
    const std::string rest = R"(,"db":25,"host":"pg","port":5432,"method":3,"error_hash":0)";
    const std::string update = R"("type":48,"query":"UPDATE t SET a = %s WHERE b = %s")";
    // Params of the wrong kind count as 0 values, so an object given for "format" fails with the
    // same text as a missing key. Too few values are a failure, whereas too many are accepted.
    const struct {
        std::string name, fields, failure;
        size_t recorded;  // texts recorded before the failure
    } cases[] = {
        {"too few values", update + R"(,"format":"format","params":["x"])" + rest,
         R"(profile key "params": 1 values for 2 placeholders)", 0},
        {"no params", update + R"(,"format":"format")" + rest,
         R"(profile key "params": 0 values for 2 placeholders)", 0},
        {"params not a list", update + R"(,"format":"format","params":{"a":1})" + rest,
         R"(profile key "params": 0 values for 2 placeholders)", 0},
        {"no query", R"("type":48,"format":"format")" + rest,
         R"(profile key "query": expected string, found nothing)", 0},
        {"format not a string", update + R"(,"format":1)" + rest,
         R"(profile key "format": expected string, found number)", 0},
        {"no db, after the text was recorded", update + R"(,"format":"qmark","host":"h")",
         R"(profile key "db": expected number, found nothing)", 1},
        {"host not a string", update + R"(,"format":"qmark","db":1,"host":5)",
         R"(profile key "host": expected string, found number)", 1},
    };
    for (const auto& c : cases) {
        recordedTexts.clear();
        EXPECT_EQ(FailureOf("[" + EntryJson(c.fields) + "]"), c.failure) << c.name;
        EXPECT_EQ(recordedTexts.size(), c.recorded) << c.name;
    }
}

TEST_F(NewDataTest, RecordTextInOrderAndItsFailure) {
    // A fetch entry stands between the two queries to show that texts are recorded in entry order
    // and that an entry without SQL records nothing.
    const std::string rest =
        R"(,"format":"qmark","db":25,"host":"pg","port":5432,"method":3,"error_hash":0)";
    const std::string json = "[" + EntryJson(R"("type":48,"query":"SELECT 1")" + rest) + "," +
                             EntryJson(R"("type":64,"count":1)") + "," +
                             EntryJson(R"("type":48,"query":"SELECT 'x'")" + rest) + "]";
    const Data data = Build(json);
    ASSERT_EQ(data.Profiles.size(), 3u);
    const std::vector<std::pair<uint8_t, std::string>> expected = {{2, "SELECT 1"},
                                                                   {2, "SELECT '$'"}};
    EXPECT_EQ(recordedTexts, expected);

    recordedTexts.clear();
    // The replacement stores the text before it throws, so the list also holds the text that
    // failed. The failure has to leave NewData with its own message, not reworded as a key
    // failure.
    recordText = [this](uint8_t kind, std::string_view text) -> int32_t {
        recordedTexts.emplace_back(kind, std::string(text));
        if (recordedTexts.size() == 2) throw utils::Failure("failed to write data server");
        return 7;
    };
    EXPECT_EQ(FailureOf(json), "failed to write data server");
    EXPECT_EQ(recordedTexts, expected);
}

TEST(PyformatName, Table) {
    // The name is what remains after two characters are cut from the front and two from the end,
    // so at least four are needed: "%()s" gives an empty name and "%(a" gives none. The cut
    // characters aren't compared with "%(" or ")s", as the row that starts with a four-byte
    // character shows. Invalid bytes count as one character each: "%(a)\xE2\x82" has six, which
    // leaves "a)".
    const struct {
        std::string placeholder;
        std::optional<std::string> name;
    } cases[] = {
        {"%(id)s", "id"},
        {"%()s", ""},
        {"%(a", std::nullopt},
        {"%s", std::nullopt},
        {"%(\xC3\xA9)s", "\xC3\xA9"},
        {"%\xC3\xA9)s", ""},
        {"%(x)\xC3\xA9", "x"},
        // Each invalid byte is one replacement character.
        {"%(\xFF)s", "\xEF\xBF\xBD"},
        {"%(\xE2\x82)s", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%(\xED\xA0\x80)s", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"%(\xC0\x80)s", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"%(a)\xE2\x82", "a)"},
        {"\xFF\xFF\xFF", std::nullopt},
        {"\xF0\x9F\x98\x80(a)\xF4\x8F\xBF\xBF", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(PyformatName(c.placeholder), c.name) << c.placeholder;
}

}  // namespace
}  // namespace tolvaren::intake
