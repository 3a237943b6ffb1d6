/*
 * Drives a running daemon from both ends: slave clients send it commands over its socket, and a
 * server held by the fixture collects the frames it sends on. The tests wait for a frame or a log
 * line, then compare parameters, mostly as hex text, with bytes worked out beforehand. The daemon
 * runs on its own, so a wait has to come before a count. Several checks that something was not
 * sent first wait for a later command to come through, which works because commands go out in
 * order. Records are told apart by category and method, then by their leading bytes.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <fmt/format.h>

#include "e2e/session_fixture.h"
#include "protocol/types/base/base.h"

namespace tolvaren::testing {
namespace {

// The records of one kind (00 00 00 kind) sent with category 722, method 2.
std::vector<Frame> RecordsOfKind(SessionFixture& f, uint8_t kind) {
    std::vector<Frame> out;
    for (Frame& fr : f.Records(722, 2)) {
        Bytes p = fr.RequestParam();
        // More than four bytes are required, so a bare header with nothing after it is passed
        // over, and a caller may read the byte at index 4, as ServiceCount does.
        if (p.size() > 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == kind)
            out.push_back(std::move(fr));
    }
    return out;
}

// GoogleTest builds a new object for each test, so log counts, connection numbers and pids start
// afresh each time.
class Router : public ::testing::Test {
  protected:
    void SetUp() override { f.StartWithSession({"debug"}); }

    // Returns after waiting for the daemon to log the pid, so that the next command meets a slave
    // the daemon already knows. The clients are held by pointer: a reference handed out earlier
    // stays valid when a later call makes the vector grow. A failed handshake is recorded but does
    // not stop the test.
    SlaveClient& Slave(int pid) {
        slaves.push_back(std::make_unique<SlaveClient>(f.socketPath));
        EXPECT_TRUE(slaves.back()->Handshake(pid));
        EXPECT_TRUE(f.daemon->WaitForLog("slave connected(pid: " + std::to_string(pid) + ")"));
        return *slaves.back();
    }

    std::string Param(const Frame& frame) { return Hex(frame.RequestParam()); }

    SessionFixture f;
    // Declared after f and therefore destroyed before it, so the clients go before the fixture
    // whose socket path they were given.
    std::vector<std::unique_ptr<SlaveClient>> slaves;
};

TEST_F(Router, RecordTextSendsTheTextRecordEveryTime) {
    auto& slave = Slave(7);
    ASSERT_TRUE(slave.Send("record_text", R"({"type":4,"text":"abc"})"));
    ASSERT_TRUE(slave.Send("record_text", R"({"type":4,"text":"abc"})"));
    // The predicate ignores the frame it is handed and looks at all records so far, since one
    // frame cannot show that the repeat was sent too. In the bytes, 61 62 63 is "abc", 03 its
    // length and 35 24 41 C2 its CRC-32.
    ASSERT_TRUE(f.server.WaitForFrame(0, [&](const Frame&) {
        return f.Records(722, 1).size() >= 2 &&
               Param(f.Records(722, 1).back()) == Norm("01 2E 04 35 24 41 C2 00 03 61 62 63");
    }));
    auto texts = f.WaitForRecord(722, 1, "01 2E");
    ASSERT_TRUE(texts);
    EXPECT_EQ(Param(*texts), Norm("01 2E 04 35 24 41 C2 00 03 61 62 63"));
}

TEST_F(Router, RecordMetricSendsTheGcRecordsAndKeepsTheCounts) {
    auto& slave = Slave(8);
    ASSERT_TRUE(
        slave.Send("record_metric",
                   R"({"gc_time":5,"gc_count":2,"gc_gen_time":[1,2,3],"db_connection":[10,3]})"));
    // The 13 record is the last of the three, so once it has come the 11 and 12 records are in as
    // well and an exact count makes sense.
    auto generations = f.WaitForRecord(722, 2, "00 00 00 13");
    ASSERT_TRUE(generations);
    std::vector<std::string> gc;
    for (const Frame& fr : f.Records(722, 2)) {
        std::string p = Param(fr);
        // The prefix ends halfway through the fourth byte and so takes any kind from 10 to 1F: an
        // extra record of a neighbouring kind would break the count of three.
        if (p.rfind("00 00 00 1", 0) == 0) gc.push_back(p);
    }
    ASSERT_EQ(gc.size(), 3u);
    EXPECT_EQ(gc[0], Norm("00 00 00 11 05"));
    EXPECT_EQ(gc[1], Norm("00 00 00 12 02"));
    // Three entries in no defined order: each a Pack of String "Generation i" and Number.
    EXPECT_EQ(gc[2].substr(0, Norm("00 00 00 13 03").size()), Norm("00 00 00 13 03"));
    // 0C is the length 12 of the name, 30 to 32 are the digits 0 to 2, and the last two bytes are
    // a length and a value: 01 03 is the third time, 3.
    for (const char* entry : {"10 02 0C 47 65 6E 65 72 61 74 69 6F 6E 20 30 01 01",
                              "10 02 0C 47 65 6E 65 72 61 74 69 6F 6E 20 31 01 02",
                              "10 02 0C 47 65 6E 65 72 61 74 69 6F 6E 20 32 01 03"})
        EXPECT_NE(gc[2].find(Norm(entry)), std::string::npos) << entry;
    // The counts reach the next DB connection record: instance 1, total 10, active 3.
    EXPECT_TRUE(f.WaitForRecord(722, 1, "00 CE 03 00 00 00 01 07 00 00 0A 07 00 00 03"));
}

TEST_F(Router, CommandsWhoseParameterDoesNotBindAreSkippedWhole) {
    // Nothing of such a command is sent (no GC records before the missing figures are found, no
    // empty text for a parameter that is not one JSON value), and the slave's link is kept.
    struct Case {
        std::string command, param, logged;
    } cases[] = {
        {"record_metric", R"({"gc_time":5,"gc_count":2,"db_connection":[10]})",
         "record_metric skipped: db_connection holds fewer than two figures (pid: 30)"},
        {"record_metric", R"({"gc_time":5,"gc_count":2,"gc_gen_time":[1]})",
         "record_metric skipped: db_connection holds fewer than two figures (pid: 31)"},
        {"record_metric", R"({"gc_time":5,"db_connection":[10,3])",
         "record_metric skipped: malformed parameter (pid: 32)"},
        {"record_text", R"({"type":4,"text":"abc"} {})",
         "record_text skipped: malformed parameter (pid: 33)"},
        {"record_text", "", "record_text skipped: malformed parameter (pid: 34)"},
    };
    // Pids are handed out from 30 in table order and must match those in the logged texts, so a
    // case put in the middle shifts the pid of every case after it.
    int pid = 30;
    for (const auto& c : cases) {
        auto& slave = Slave(pid++);
        ASSERT_TRUE(slave.Send(c.command, c.param));
        EXPECT_TRUE(f.daemon->WaitForLog(c.logged)) << c.param << "\n" << f.daemon->Log();
        // The same link carries the next command. Commands go out in order: once it has arrived,
        // nothing of the skipped one is still on its way.
        const std::string next = "next-" + std::to_string(pid);
        // pid has already moved on, so the first case sends next-31 and the last next-35. A marker
        // of its own for each case keeps a text from an earlier round from ending the wait.
        EXPECT_TRUE(slave.Send("record_text", R"({"type":4,"text":")" + next + R"("})"));
        EXPECT_TRUE(f.server.WaitForFrame(0,
                                          [&](const Frame& fr) {
                                              return fr.IsRequest() && fr.Category() == 722 &&
                                                     Param(fr).find(HexOf(next)) !=
                                                         std::string::npos;
                                          }))
            << c.param << "\n"
            << f.daemon->Log();
    }
    EXPECT_EQ(f.daemon->CountInLog("error to router slave request"), 0u) << f.daemon->Log();
    // The only texts sent are the five that followed.
    size_t texts = 0;
    // rfind with position 0 tests for a prefix, and the comparison adds 1 or 0. An empty text sent
    // for a skipped command would raise the sum to six or more.
    for (const Frame& fr : f.Records(722, 1)) texts += Param(fr).rfind(Norm("01 2E"), 0) == 0;
    EXPECT_EQ(texts, std::size(cases));
    for (uint8_t kind : {0x11, 0x12, 0x13}) EXPECT_TRUE(RecordsOfKind(f, kind).empty()) << kind;
}

TEST_F(Router, ActiveDetailAnswersThePendingRequest) {
    auto& slave = Slave(10);
    // Both commands use one link, so an answer to request id 0 would go out ahead of the one to id
    // 9: the first response would carry the wrong id and the count at the end would be two.
    ASSERT_TRUE(slave.Send("active_detail", R"({"request_id":0,"txid":1})"));
    ASSERT_TRUE(slave.Send("active_detail",
                           R"({"request_id":9,"thread_id":-5,"txid":77,"service_name":"svc"})"));
    auto response = f.server.WaitForFrame(0, [](const Frame& fr) { return fr.IsResponse(); });
    ASSERT_TRUE(response);
    EXPECT_EQ(response->RequestId(), 9u);
    EXPECT_EQ(response->Status(), 1);
    Bytes param = response->ResponseParam();
    const uint8_t* p = param.data();
    size_t n = param.size();
    auto value = base::Decode(p, n);
    auto* map = dynamic_cast<base::Map*>(value.get());
    ASSERT_TRUE(map);
    // Fifteen entries come back although the command named four fields, so the daemon fills in the
    // others itself. One of them is threadSuspended, which must be a Byte of 0.
    EXPECT_EQ(map->Data.size(), 15u);
    auto* thread = map->Get<base::String>("threadName");
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->Data, "-5");
    auto* suspended = map->Get<base::Byte>("threadSuspended");
    ASSERT_TRUE(suspended);
    EXPECT_EQ(suspended->Data, 0);
    // The cast checks the type on the wire as well as the value: a txid that came as another
    // number type would give null here.
    auto* txid = dynamic_cast<const base::Int64*>(map->Get("txid"));
    ASSERT_TRUE(txid);
    EXPECT_EQ(txid->Data, 77);
    int responses = 0;
    for (const Frame& fr : f.server.Frames(0)) responses += fr.IsResponse();
    EXPECT_EQ(responses, 1);
}

TEST_F(Router, ActiveServicesOfAllSlavesGoInOneRecordAndDetailIsRelayed) {
    auto& first = Slave(11);
    auto& second = Slave(12);
    ASSERT_TRUE(first.Send(
        "active_service",
        R"({"active_services":[{"service_hash":1,"txid":7},{"service_hash":2,"txid":8}]})"));
    ASSERT_TRUE(second.Send(
        "active_service",
        R"({"active_services":[{"service_hash":3,"txid":7},{"service_hash":4},{"service_hash":5,"txid":7,"ELAPSED":1500}]})"));
    // The first 05 is the kind and the second the count: two services from the first slave and
    // three from the second. A record sent between the two commands holds a count of 2 and does
    // not match.
    auto record = f.WaitForRecord(722, 2, "00 00 00 05 05");
    ASSERT_TRUE(record) << f.daemon->Log();
    std::string hex = Param(*record);
    // Each search starts where the last hash was found, so the hashes must stand in slave order
    // and, within a slave, in list order. The last pattern runs on into the elapsed time: 02 05 DC
    // is a length of two and 0x05DC = 1500, which was sent under the key ELAPSED.
    size_t last = 0;
    for (const char* hash : {"04 00 00 00 01", "04 00 00 00 02", "04 00 00 00 03", "04 00 00 00 04",
                             "04 00 00 00 05 02 05 DC"}) {
        size_t at = hex.find(Norm(hash), last);
        ASSERT_NE(at, std::string::npos) << hash << " in " << hex;
        last = at;
    }

    // The server asks for txid 7: the first slave once, the second twice.
    ASSERT_TRUE(f.server.Send(0, RequestFrame(33, 500, 20,
                                              Unhex("32 00 00 00 01 04" + HexOf("txid") +
                                                    "04 00 00 00 00 00 00 00 07"))));
    const std::string request = R"({"txid":7,"request_id":33})";
    // The second slave has txid 7 in two services and gets a message for each. Reading them all
    // here also leaves the first link empty for the silence check that follows.
    for (auto* slave : {&first, &second, &second}) {
        auto message = slave->Receive();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->first, "active_detail");
        EXPECT_EQ(message->second, request);
    }
    // An Int where an Int64 is due is ignored.
    ASSERT_TRUE(f.server.Send(
        0,
        RequestFrame(34, 500, 20, Unhex("32 00 00 00 01 04" + HexOf("txid") + "03 00 00 00 07"))));
    EXPECT_FALSE(first.Receive(1500ms));

    // An empty list empties the slave's services.
    ASSERT_TRUE(first.Send("active_service", R"({"active_services":[]})"));
    // The record joins the lists of both slaves, so the count reaches 0 once both are cleared.
    // With the first list alone gone it would still be 3.
    ASSERT_TRUE(second.Send("active_service", R"({"active_services":[]})"));
    EXPECT_TRUE(f.WaitForRecord(722, 2, "00 00 00 05 00"));
}

// The count at the head of an ActiveServices record (00 00 00 05, then the size: one byte below
// 128, else the byte -n and n bytes of count).
size_t ServiceCount(const Bytes& p) {
    // p must reach past index 4, which RecordsOfKind ensures. A plain byte such as 64 is the count
    // 100 itself. FF means 256 - 255 = 1 byte of count, so FF 96 reads as 0x96 = 150.
    if (p[4] < 0x80) return p[4];
    size_t count = 0;
    for (size_t i = 0; i < 256u - p[4]; ++i) count = count << 8 | p[5 + i];
    return count;
}

TEST_F(Router, ActiveServicesOverTheRequestLimitSendTheLongestRunning) {
    auto& slave = Slave(20);
    // 200 services, each with a hash of its own; the later in the list, the longer it has run.
    std::string list;
    for (int i = 0; i < 200; ++i) {
        if (i > 0) list += ",";
        // The hash 0x10000 + i is sent as 00 01 00 and i, so the last byte tells the services
        // apart as long as i stays below 256. The elapsed times run from 100000 to 299000.
        list += R"({"service_hash":)" + std::to_string(0x10000 + i) + R"(,"txid":)" +
                std::to_string(i + 1) + R"(,"elapsed":)" + std::to_string(100000 + 1000 * i) + "}";
    }
    ASSERT_TRUE(slave.Send("active_service", R"({"active_services":[)" + list + "]}"));
    ASSERT_TRUE(f.daemon->WaitForLog("active services trimmed to fit the request limit: "))
        << f.daemon->Log();
    auto services = [&] { return RecordsOfKind(f, 0x05); };
    auto rates = [&] {
        size_t n = 0;
        for (const Frame& fr : f.Records(722, 1))
            n += Hex(fr.RequestParam()).find(Norm("02 59 05")) != std::string::npos;
        return n;
    };
    // Both counts are taken after the trim was logged, and three more records of each sort must
    // follow. This shows that sending goes on while the list is too long, and it leaves time for a
    // second trim line, which the count of 1 further down rules out.
    const size_t servicesBefore = services().size();
    const size_t ratesBefore = rates();
    ASSERT_TRUE(f.server.WaitForFrame(
        0,
        [&](const Frame&) {
            return services().size() >= servicesBefore + 3 && rates() >= ratesBefore + 3;
        },
        15s))
        << f.daemon->Log();

    const Bytes record = services().back().RequestParam();
    const size_t kept = ServiceCount(record);
    EXPECT_GT(kept, 100u);
    EXPECT_LT(kept, 200u);
    EXPECT_LE(record.size() + 12, 8192u);
    EXPECT_NE(f.daemon->Log().find("active services trimmed to fit the request limit: " +
                                   std::to_string(kept) + " of 200 sent"),
              std::string::npos)
        << f.daemon->Log();
    // The longest-running first, down to the kept-th; none of the others.
    const std::string hex = Hex(record);
    size_t last = 0;
    for (int i = 199; i >= 0; --i) {
        const std::string hash = Norm(fmt::format("04 00 01 00 {:02X}", i));
        const size_t at = hex.find(hash);
        // With 150 kept, i from 199 down to 50 must be present and 49 down to 0 absent. The search
        // covers the whole record, so a hash that stands too early gives a position not above
        // `last` and fails.
        if (i >= 200 - static_cast<int>(kept)) {
            ASSERT_NE(at, std::string::npos) << i;
            EXPECT_GT(at, last) << i;
            last = at;
        } else {
            EXPECT_EQ(at, std::string::npos) << i;
        }
    }
    EXPECT_EQ(f.daemon->CountInLog("active services trimmed"), 1u);

    // Back under the limit: all of them, in their order, and one line.
    ASSERT_TRUE(slave.Send("active_service",
                           R"({"active_services":[{"service_hash":1},{"service_hash":2}]})"));
    EXPECT_TRUE(f.WaitForRecord(722, 2, "00 00 00 05 02"));
    EXPECT_TRUE(f.daemon->WaitForLog("active services fit the request limit again: 2 sent"));
    EXPECT_EQ(f.daemon->CountInLog("active services trimmed"), 1u);
}

TEST_F(Router, StartTransactionsGiveTheArrivalRate) {
    auto& slave = Slave(13);
    // Wait for a cycle to pass, then six starts in one write land between two cycles.
    size_t before = f.Records(722, 1).size();
    ASSERT_TRUE(
        f.server.WaitForFrame(0, [&](const Frame&) { return f.Records(722, 1).size() > before; }));
    std::string six;
    // The parameters differ in shape and one is empty. A start counts whatever its parameter
    // holds, or the sum would fall below six.
    for (const char* p : {"{}", "[]", "1", "", "\"x\"", "{\"a\":1}"})
        six += Message("start_transaction", p);
    ASSERT_TRUE(slave.SendRaw(six));
    // The arrival-rate metric: 00 67, 8 bytes of time, 01, oid, one entry, key 601 (02 59).
    const std::string two = Norm("00 01 02 59 05 40 00 00 00");
    // 40 00 00 00 is the float 2.0. Six starts give 2 in three records running and 0 in the
    // fourth, as six spread over three cycles would: 6 / 3 = 2.
    const std::string zero = Norm("00 01 02 59 05 00 00 00 00");
    std::vector<std::string> rates;
    // The list is rebuilt at each call. The wait ends when the first 2.0 has three more rates
    // after it, so first[1] to first[3] below stay inside the vector. With no 2.0 yet, the
    // distance is 0.
    ASSERT_TRUE(f.server.WaitForFrame(
        0,
        [&](const Frame&) {
            rates.clear();
            for (const Frame& fr : f.Records(722, 1)) {
                std::string p = Param(fr);
                // The tail kept is as long as `two`, which drops the time in front of it: that
                // changes between records and would defeat the comparison.
                if (p.find(Norm("02 59 05")) != std::string::npos)
                    rates.push_back(p.substr(p.size() - two.size()));
            }
            auto first = std::find(rates.begin(), rates.end(), two);
            return rates.end() - first >= 4;
        },
        15s));
    auto first = std::find(rates.begin(), rates.end(), two);
    EXPECT_EQ(first[1], two);
    EXPECT_EQ(first[2], two);
    EXPECT_EQ(first[3], zero);
}

// A profile with one DB-execute entry (parameters bound from a list) and one method entry.
const char* kEndTransaction = R"({
 "transaction": {"txid":1,"elapsed":100,"elapsed_cpu":20,"end_time":1500000000000,"sql_count":2,
                 "sql_time":30,"external_call_count":1,"external_call_time":40,
                 "client_address":"10.0.0.1","service_hash":891568578,"guid":""},
 "profiler": {"txid":1,"service_hash":2,"profiles":[
   {"type":16,"index":0,"parent_index":-1,"start_time":1000,"start_cpu":5,"elapsed_time":20,
    "elapsed_cpu":3,"name_hash":-123456,"error_hash":0}]}})";

TEST_F(Router, EndTransactionSendsTextsThenProfileThenTransaction) {
    auto& slave = Slave(14);
    std::string withSql = kEndTransaction;
    // The searched text is 12 characters long, so the position falls just behind the opening
    // bracket. Replacing 0 characters inserts, and the trailing comma joins the new entry to the
    // one already there.
    withSql.replace(withSql.find("\"profiles\":[") + 12, 0,
                    R"({"type":48,"index":1,"parent_index":0,"start_time":1,"start_cpu":2,
                        "elapsed_time":3,"elapsed_cpu":4,"query":"abc","format":"format",
                        "db":24,"host":"db","port":3306,"method":1,"error_hash":0},)");
    ASSERT_TRUE(slave.Send("end_transaction", withSql));
    // Numbers in this record are a length and then the big-endian value: the elapsed 100 is 01 64,
    // and the end time 1500000000000 is 06 01 5D 3E F7 98 00. The service hash 891568578 is the
    // plain four bytes 35 24 41 C2.
    auto transaction = f.WaitForRecord(722, 2, "00 00 00 06");
    ASSERT_TRUE(transaction) << f.daemon->Log();
    // From the worked example of the transaction record.
    EXPECT_EQ(Param(*transaction),
              Norm("00 00 00 06 16 01 05 06 01 5D 3E F7 98 00 01 64 01 14 01 02 01 1E 01 01 01 28 "
                   "01 00 01 00 08 00 00 00 00 00 00 00 01 05 01 0A 00 00 01 01 00 01 00 01 01 01 "
                   "00 02 00 00 00 04 35 24 41 C2 00 01 00 01 00"));
    // The transaction goes last, so the text and the profile are already among the frames once it
    // has been seen. Exactly three entries also means that none of them was sent twice.
    std::vector<std::string> order;
    for (const Frame& fr : f.server.Frames(0)) {
        if (!fr.IsRequest() || fr.Category() != 722) continue;
        std::string p = Param(fr);
        if (p.rfind(Norm("01 2E 02"), 0) == 0) order.push_back("text " + p);
        if (p.rfind(Norm("00 00 00 07"), 0) == 0) order.push_back("profile");
        if (p.rfind(Norm("00 00 00 06"), 0) == 0) order.push_back("transaction");
    }
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], "text " + Norm("01 2E 02 35 24 41 C2 00 00 00 03 61 62 63"));
    EXPECT_EQ(order[1], "profile");
    EXPECT_EQ(order[2], "transaction");
}

TEST_F(Router, EndTransactionWithTheWorkedProfile) {
    auto& slave = Slave(15);
    ASSERT_TRUE(slave.Send("end_transaction", kEndTransaction));
    auto profile = f.WaitForRecord(722, 2, "00 00 00 07");
    ASSERT_TRUE(profile);
    // Signed values take as few bytes as they need: parent_index -1 is 01 FF, start_time 1000 is
    // 02 03 E8 and name_hash -123456 is 03 FE 1D C0. The byte 1E ahead of them is the length, 30,
    // of everything that follows it.
    EXPECT_EQ(Param(*profile),
              Norm("00 00 00 07 03 08 00 00 00 00 00 00 00 01 04 00 00 00 02 1E 01 1C 03 01 10 05 "
                   "02 01 00 01 FF 12 07 02 03 E8 01 05 01 14 01 03 03 FE 1D C0 01 00 01 00"));
}

TEST_F(Router, FailedCommandsEndTheLink) {
    struct Case {
        std::string bytes, logged;
    } cases[] = {
        {Message("end_transaction",
                 R"({"profiler":{"profiles":[{"type":7,"index":0,"parent_index":0,"start_time":0,)"
                 R"("start_cpu":0,"elapsed_time":0,"elapsed_cpu":0}]}})"),
         "error to router slave request: unknown profile type: 7"},
        {Message("START_TRANSACTION", "{}"), "error to decode command type from slave(pid: 16)"},
        {Message("nothing", ""), "error to decode command type from slave(pid: 16)"},
        {std::string("\x0brecord_text\x00\x00", 13), "error to router slave request: "},
    };
    // Two cases expect the same line with the same pid, so the second must wait for its second
    // occurrence. Without the count, the line left by the first would satisfy it at once.
    std::map<std::string, size_t> seen;
    for (const auto& c : cases) {
        auto& slave = Slave(16);
        ASSERT_TRUE(slave.SendRaw(c.bytes));
        // These 13 bytes are the length 0B, the 11 letters of record_text and one zero byte, so
        // the command is cut short. The daemon has nothing to reject until the slave closes its
        // end, which is why the test closes it.
        if (c.bytes.size() == 13) {
            slave.Close();
        } else {
            EXPECT_TRUE(slave.WaitClosed()) << c.logged;
        }
        EXPECT_TRUE(f.daemon->WaitForLog(c.logged, 10s, ++seen[c.logged])) << f.daemon->Log();
    }
    EXPECT_FALSE(f.WaitForRecord(722, 2, "00 00 00 06", 0, 100ms));
}

// A transaction whose profile holds `entries` method entries, each with a hash of its own.
std::string TransactionWithEntries(int txid, int entries) {
    // One such entry takes about 30 bytes in the profile record, so 400 of them come to some
    // 12000, well over the limit of 8192. A hash of its own for each entry makes a dropped or
    // swapped one show in the bytes.
    std::string json = R"({"transaction":{"txid":)" + std::to_string(txid) +
                       R"(,"elapsed":100},"profiler":{"txid":)" + std::to_string(txid) +
                       R"(,"service_hash":2,"profiles":[)";
    for (int i = 0; i < entries; ++i) {
        if (i > 0) json += ",";
        json += R"({"type":16,"index":)" + std::to_string(i) + R"(,"parent_index":)" +
                std::to_string(i - 1) +
                R"(,"start_time":1000,"start_cpu":5,"elapsed_time":20,"elapsed_cpu":3,)"
                R"("name_hash":)" +
                std::to_string(-123456 - i) + R"(,"error_hash":0})";
    }
    return json + "]}}";
}

TEST_F(Router, ProfileOverTheRequestLimitIsTrimmedAndTheLinkKept) {
    auto& slave = Slave(18);
    // The long profile and thirty ordinary transactions behind it, in one burst.
    std::string burst = Message("end_transaction", TransactionWithEntries(1, 400));
    for (int txid = 2; txid <= 31; ++txid)
        burst += Message("end_transaction", TransactionWithEntries(txid, 1));
    ASSERT_TRUE(slave.SendRaw(burst));
    // 31 is the long transaction plus the thirty with txid 2 to 31: trimming the first must not
    // cost any of those behind it.
    ASSERT_TRUE(f.server.WaitForFrame(0, [&](const Frame&) {
        return RecordsOfKind(f, 0x06).size() >= 31;
    })) << f.daemon->Log();
    EXPECT_EQ(RecordsOfKind(f, 0x07).size(), 31u);

    // The one line names how many entries went.
    ASSERT_TRUE(f.daemon->WaitForLog("profile of transaction 1 trimmed to ")) << f.daemon->Log();
    const std::string log = f.daemon->Log();
    // 36 is the length of the searched text, so `at` points to the first digit, and stoi stops at
    // the blank after the number.
    const size_t at = log.find("profile of transaction 1 trimmed to ") + 36;
    const int kept = std::stoi(log.substr(at));
    EXPECT_NE(log.find(std::to_string(kept) + " of 400 entries (pid: 18)"), std::string::npos);
    EXPECT_GT(kept, 100);
    EXPECT_LT(kept, 400);
    EXPECT_EQ(f.daemon->CountInLog("trimmed"), 1u);
    EXPECT_EQ(log.find("error to router slave request"), std::string::npos) << log;

    // What went is the first `kept` entries in order: the same profile sent with exactly those
    // entries is not trimmed and comes out byte for byte the same, and fills the request.
    const Bytes trimmed = RecordsOfKind(f, 0x07).front().RequestParam();
    EXPECT_LE(trimmed.size() + 12, 8192u);  // 12: the request's own header
    // The room left is under 40 bytes, about one entry, so the trimming did not stop much too
    // early.
    EXPECT_GT(trimmed.size() + 12 + 40, 8192u);
    ASSERT_TRUE(slave.Send("end_transaction", TransactionWithEntries(1, kept)));
    ASSERT_TRUE(f.server.WaitForFrame(
        0, [&](const Frame&) { return RecordsOfKind(f, 0x07).size() >= 32; }));
    EXPECT_EQ(Hex(RecordsOfKind(f, 0x07).back().RequestParam()), Hex(trimmed));
    // One entry more is cut back to `kept` again, which shows that `kept` is the most that fits.
    ASSERT_TRUE(slave.Send("end_transaction", TransactionWithEntries(1, kept + 1)));
    EXPECT_TRUE(f.daemon->WaitForLog("trimmed to " + std::to_string(kept) + " of " +
                                     std::to_string(kept + 1)));

    // An entry that alone is over the limit leaves an empty profile; the transaction still goes.
    ASSERT_TRUE(slave.Send(
        "end_transaction",
        std::string(R"({"transaction":{"txid":77},"profiler":{"txid":77,"profiles":[{"type":80,)"
                    R"("index":0,"parent_index":0,"start_time":0,"start_cpu":0,"elapsed_time":0,)"
                    R"("elapsed_cpu":0,"message":")") +
            std::string(9000, 'm') + "\"}]}}"));
    EXPECT_TRUE(f.daemon->WaitForLog("profile of transaction 77 trimmed to 0 of 1 entries"));
    // 34 is the 31 of the burst, the two resent profiles and this one.
    ASSERT_TRUE(f.server.WaitForFrame(0, [&](const Frame&) {
        return RecordsOfKind(f, 0x06).size() >= 34;
    })) << f.daemon->Log();
    EXPECT_FALSE(slave.WaitClosed(100ms));
}

TEST_F(Router, MalformedEndTransactionIsSkippedAndTheLinkKept) {
    auto& slave = Slave(19);
    const std::string good = TransactionWithEntries(5, 1);
    for (const std::string& bad :
         {good.substr(0, good.size() - 1), std::string("{]"), std::string(""), good + "}"}) {
        ASSERT_TRUE(slave.Send("end_transaction", bad));
    }
    ASSERT_TRUE(slave.Send("end_transaction", good));
    // The good command is sent last on the same link, so anything sent for the four bad ones would
    // have arrived before its transaction record.
    ASSERT_TRUE(f.server.WaitForFrame(0, [&](const Frame&) {
        return !RecordsOfKind(f, 0x06).empty();
    })) << f.daemon->Log();
    // Only the good one went: no transaction or profile of all zeros before it.
    EXPECT_EQ(RecordsOfKind(f, 0x06).size(), 1u);
    EXPECT_EQ(RecordsOfKind(f, 0x07).size(), 1u);
    // The log comes through a pipe the test reads on its own thread: it may lag the frames.
    EXPECT_TRUE(
        f.daemon->WaitForLog("end_transaction skipped: malformed parameter (pid: 19)", 10s, 4));
    EXPECT_EQ(f.daemon->CountInLog("end_transaction skipped: malformed parameter (pid: 19)"), 4u)
        << f.daemon->Log();
    EXPECT_FALSE(slave.WaitClosed(100ms));
}

TEST_F(Router, CommandsDuringABreakWaitForTheNextSession) {
    auto& slave = Slave(17);
    f.server.Close(0);
    // Without this wait the text could still be taken up by the session that is ending, and
    // nothing would be held over.
    ASSERT_TRUE(f.daemon->WaitForLog("failed to read data server"));
    // Handed over while there is no session: kept, and sent first on the next one.
    ASSERT_TRUE(slave.Send("record_text", R"({"type":4,"text":"abc"})"));
    ASSERT_TRUE(f.server.WaitForConnections(2));
    f.AcceptSession(1);
    ASSERT_TRUE(f.daemon->WaitForLog("data server session created", 10s, 2));
    // Sent after the second session is logged, so the text held over has its chance to go first.
    ASSERT_TRUE(slave.Send("record_text", R"({"type":4,"text":"again"})"));
    ASSERT_TRUE(f.WaitForRecord(722, 1, "01 2E 04", 1));
    auto again = f.server.WaitForFrame(1, [](const Frame& fr) {
        return IsRecord(fr, 722, 1) &&
               Hex(fr.RequestParam()).find(HexOf("again")) != std::string::npos;
    });
    ASSERT_TRUE(again);
    std::vector<Frame> texts;
    for (Frame& fr : f.Records(722, 1, 1))
        if (Hex(fr.RequestParam()).rfind(Norm("01 2E"), 0) == 0) texts.push_back(std::move(fr));
    // Two texts in all: the one held over arrives once, neither lost nor repeated, and stands
    // ahead of the later one.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(Hex(texts[0].RequestParam()).find(HexOf("abc")), std::string::npos);
    EXPECT_EQ(f.server.Connections(), 2u);
    EXPECT_EQ(f.daemon->Log().find("error to router slave request"), std::string::npos);
}

}  // namespace
}  // namespace tolvaren::testing
