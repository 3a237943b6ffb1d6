/*
 * Runs the daemon against a scripted data server and checks the session handshake through the
 * frames sent, the log and the configuration file. The usual path is to start the daemon, wait for
 * its 1-1 request, answer with a result map under the same request id, then look at what follows.
 * A reconnection shows up as connection index 1. Where a test shows that something did not happen,
 * it first waits for keep-alives or for the answer to a later request, since an immediate look
 * would pass too early. Each test builds its own fixture and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "e2e/session_fixture.h"

namespace tolvaren::testing {
namespace {

// Gives an empty string on a match and a message with both hex texts otherwise, so comparing the
// result with "" prints the whole parameter when a check fails.
std::string Contains(const Bytes& haystack, std::string_view hex) {
    std::string h = Hex(haystack), n = Norm(hex);
    return h.find(n) != std::string::npos ? "" : "missing " + n + " in " + h;
}

TEST(Session, RequestCarriesTheIdentity) {
    SessionFixture f;
    f.Start();
    auto request = f.server.WaitForFrame(0, [](const Frame& fr) { return IsRecord(fr, 1, 1); });
    ASSERT_TRUE(request) << f.daemon->Log();
    EXPECT_TRUE(f.daemon->WaitForLog("data server connected"));
    Bytes param = request->RequestParam();
    // The map tag 32 and a four-byte entry count, here 15, laid out as SessionResult writes them.
    EXPECT_EQ(Hex(Bytes(param.begin(), param.begin() + 5)), Norm("32 00 00 00 0F"));
    // An entry is the key's length, the key, a type byte and the value: 03 for the three letters
    // of "sid", then 02 and 00 0C, which is the domain_id 12 from ConfigFor.
    EXPECT_EQ(Contains(param, "03" + HexOf("sid") + "02 00 0C"), "");
    EXPECT_EQ(Contains(param, "07" + HexOf("inst_id") + "02 00 01"), "");
    EXPECT_EQ(Contains(param, "02" + HexOf("os") + "13 00 00 00 05" + HexOf("linux")), "");
    EXPECT_EQ(Contains(param, "0D" + HexOf("language_type") + "01 03"), "");
    EXPECT_EQ(Contains(param,
                       "13" + HexOf("agentLocalIpAddress") + "13 00 00 00 09" + HexOf("127.0.0.1")),
              "");
    // The path's length goes into the last byte of a four-byte field whose other bytes are fixed
    // at zero, so this check holds only for paths shorter than 256 bytes.
    EXPECT_EQ(
        Contains(param, "0C" + HexOf("confFilePath") + "13 00 00 00" +
                            Hex({static_cast<uint8_t>(f.configPath.size())}) + HexOf(f.configPath)),
        "");
}

TEST(Session, ServerRequestsAreAnsweredExactly) {
    SessionFixture f;
    auto& daemon = f.StartWithSession();
    struct Case {
        const char* request;
        const char* answer;  // the response frame after its stream id
    } cases[] = {
        // 120-71, from stream 99, request id 9, no parameter.
        {"00 00 00 11 00 00 00 00 63 00 00 00 00 09 00 00 0F A0 00 78 47",
         "01 00 00 00 09 01 2C 00 00"},
        {"00 00 00 11 00 00 00 00 64 00 00 00 00 0A 00 00 0F A0 00 78 6B",
         "01 00 00 00 0A 01 2C 00 00"},
        {"00 00 00 11 00 00 00 00 65 00 00 00 00 0B 00 00 0F A0 00 78 69",
         "01 00 00 00 0B 01 32 00 00 00 00"},
        {"00 00 00 11 00 00 00 00 66 00 00 00 00 0C 00 00 0F A0 00 AA 1E",
         "01 00 00 00 0C 01 01 00"},
        {"00 00 00 11 00 00 00 00 67 00 00 00 00 0D 00 00 0F A0 02 D1 01", "01 00 00 00 0D 01 00"},
    };
    // Every case has its own request id, 9 to 13, so an earlier answer still in the frame list
    // cannot be taken for this one. Byte 4 of the answer is the low byte of that id, which is
    // enough while ids stay below 256.
    for (const auto& c : cases) {
        ASSERT_TRUE(f.server.Send(0, Unhex(c.request)));
        Bytes want = Unhex(c.answer);
        auto answer = f.server.WaitForFrame(0, [&](const Frame& fr) {
            return fr.IsResponse() && fr.RequestId() == Unhex(c.answer)[4];
        });
        ASSERT_TRUE(answer) << c.request;
        // The length counts the 5 bytes ahead of the response but not its own four: the first
        // answer has 9 bytes, so it is 14. The next check therefore skips 9 bytes, and with them
        // the stream id.
        EXPECT_EQ(answer->Length(), 5 + want.size());
        EXPECT_EQ(Hex(Bytes(answer->bytes.begin() + 9, answer->bytes.end())), Norm(c.answer));
    }
    // No handler: logged, and not answered.
    ASSERT_TRUE(f.server.Send(0, RequestFrame(20, 999, 1)));
    EXPECT_TRUE(daemon.WaitForLog("data server request unsupport method(999-1)"));
    // A request that does get an answer is sent after the unknown one. Once 21 has been answered,
    // the scan below has a point in time at which to look for an answer to 20.
    ASSERT_TRUE(f.server.Send(0, RequestFrame(21, 120, 107)));
    ASSERT_TRUE(f.server.WaitForFrame(
        0, [](const Frame& fr) { return fr.IsResponse() && fr.RequestId() == 21; }));
    for (const Frame& fr : f.server.Frames(0))
        EXPECT_FALSE(fr.IsResponse() && fr.RequestId() == 20);
}

TEST(Session, AssignedInstanceIdIsStoredButNotUsedUntilRestart) {
    SessionFixture f;
    f.configPath =
        f.dir.Write("tolvaren.ini",
                    "; keep me\n[TOLVAREN]\nserver_address = 127.0.0.1\n"
                    "server_port = " +
                        std::to_string(f.server.Port()) + "\ninst_id = 1\n\n[OTHER]\nx = y\n");
    f.Start();
    // 12 is the key length, 18, and 02 00 2A is the value 42 expected in the file below. The entry
    // count passed with it must be 1, so that the map announces two entries.
    Bytes assigned = Unhex("12" + HexOf("assignedInstanceId") + "02 00 2A");
    f.AcceptSession(0, SessionResult("OK", 1, assigned));
    ASSERT_TRUE(f.daemon->WaitForLog("data server session created"));
    // Records keep the instance id read at start: oid 65537, DB connection instance 1.
    EXPECT_TRUE(f.WaitForRecord(722, 1, "00 CE 03 00 00 00 01"));
    // Comparing the whole text shows that the comment, the blank line and the other section
    // survive, and that only the inst_id value changes.
    EXPECT_EQ(ReadFile(f.configPath),
              "; keep me\n[TOLVAREN]\nserver_address = 127.0.0.1\nserver_port = " +
                  std::to_string(f.server.Port()) + "\ninst_id = 42\n\n[OTHER]\nx = y\n");
}

TEST(Session, AssignedInstanceIdThatCannotBeSavedIsLogged) {
    SessionFixture f;
    const std::string moved = f.dir.File("moved");
    ASSERT_EQ(::mkdir(f.dir.File("conf").c_str(), 0755), 0);
    f.configPath = f.dir.Write("conf/tolvaren.ini", ConfigFor(f.server.Port()));
    f.Start();
    // The rename must wait until the daemon is connected, which shows that it has already read its
    // configuration from the old path.
    ASSERT_TRUE(f.daemon->WaitForLog("data server connected"));
    // The directory is gone by the time the id comes: the file cannot be rewritten.
    ASSERT_EQ(::rename(f.dir.File("conf").c_str(), moved.c_str()), 0);
    f.AcceptSession(0,
                    SessionResult("OK", 1, Unhex("12" + HexOf("assignedInstanceId") + "02 00 2A")));
    ASSERT_TRUE(f.daemon->WaitForLog("failed to save the assigned instance id 42 to " +
                                     f.configPath +
                                     ": it is kept in memory only and is lost when the daemon "
                                     "stops: open " +
                                     f.dir.File("conf") + ": No such file or directory\n"))
        << f.daemon->Log();
    // Failing to save the id does not stop the session from being created.
    EXPECT_TRUE(f.daemon->WaitForLog("data server session created"));
}

TEST(Session, RefusedSessionSendsNothingAndIsNotRetried) {
    SessionFixture f;
    f.periods = ShortPeriods();
    f.Start();
    Bytes reason = Unhex("06" + HexOf("reason") + "12 00 04" + HexOf("nope"));
    // The response status is still 1, as in an accepted session; the refusal lies only in the
    // map's "result" entry.
    f.AcceptSession(0, SessionResult("FAIL", 1, reason));
    ASSERT_TRUE(f.daemon->WaitForLog("failed to create session: nope"));
    // Ten keep-alive periods: the loops would have sent ten times and the link retried five.
    ASSERT_TRUE(f.WaitForKeepAlives(10)) << f.daemon->Log();
    EXPECT_TRUE(f.Records(722, 1).empty());
    EXPECT_TRUE(f.Records(722, 2).empty());
    EXPECT_EQ(f.server.Connections(), 1u);
    EXPECT_EQ(f.daemon->Log().find("data server session created"), std::string::npos);
}

TEST(Session, MalformedSessionResponseLeavesNoSession) {
    SessionFixture f;
    f.periods = ShortPeriods();
    f.Start();
    // The parameter does not start with the map tag 32, so no result can be read from it, although
    // the response status is 1.
    f.AcceptSession(0, Unhex("01 05"));
    ASSERT_TRUE(f.WaitForKeepAlives(10)) << f.daemon->Log();
    EXPECT_TRUE(f.Records(722, 1).empty());
    EXPECT_EQ(f.server.Connections(), 1u);
}

TEST(Session, ServerDownAtStartIsRetriedAfterTheDelay) {
    uint16_t port;
    {
        // Binding and releasing a port gives a number that nothing listens on now and that the
        // real server can take later. SessionFixture would not do here, as its server listens from
        // construction.
        FakeDataServer probe;
        port = probe.Port();
    }
    DaemonFixture f(ConfigFor(port));
    f.periods = ShortPeriods();
    const auto started = std::chrono::steady_clock::now();
    auto& daemon = f.Start();
    ASSERT_TRUE(daemon.WaitForLog("data server connection error"));
    ASSERT_TRUE(daemon.WaitForLog("retry to connect data server after 10 sec"));
    // Each attempt waits the whole delay after the one before (timers never fire early).
    ASSERT_TRUE(daemon.WaitForLog("data server connection error", kGenerousWait, 3));
    // Three errors have two delays between them. The clock was read before the daemon started, so
    // start-up time can only lengthen the measured span.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * f.periods->retryDelay);
    FakeDataServer server(PrefaceMode::Whole, port);
    auto request = server.WaitForFrame(0, [](const Frame& fr) { return IsRecord(fr, 1, 1); });
    ASSERT_TRUE(request) << daemon.Log();
    ASSERT_TRUE(server.Send(0, ResponseFrame(request->RequestId(), 1, SessionResult("OK"))));
    ASSERT_TRUE(daemon.WaitForLog("data server session created"));
    EXPECT_TRUE(server.WaitForFrame(0, [](const Frame& fr) { return IsRecord(fr, 722, 2); }));
    EXPECT_EQ(server.Connections(), 1u);
}

TEST(Session, BrokenLinkIsReplacedByExactlyOneReconnection) {
    SessionFixture f;
    f.periods = ShortPeriods();
    auto& daemon = f.StartWithSession();
    // Seeing a record first proves that the sending loop was running on the old connection before
    // it is closed.
    ASSERT_TRUE(f.WaitForRecord(722, 2, "00 00 00 05"));
    f.server.Close(0);
    // The reading task finds the break and the link is replaced at once.
    ASSERT_TRUE(daemon.WaitForLog("failed to read data server"));
    ASSERT_TRUE(f.server.WaitForConnections(2));
    f.AcceptSession(1);
    // Waits for the second occurrence, because the first session left the same line in this
    // daemon's log.
    ASSERT_TRUE(daemon.WaitForLog("data server session created", 10s, 2));
    // Both loops go on on the new session.
    EXPECT_TRUE(f.WaitForRecord(722, 2, "00 00 00 05", 1));
    EXPECT_TRUE(f.WaitForRecord(722, 2, "00 00 00 0C", 1));
    // Ten keep-alive periods on the new session: five retry delays, and no further connection.
    ASSERT_TRUE(f.WaitForKeepAlives(10, 1)) << daemon.Log();
    EXPECT_EQ(f.server.Connections(), 2u) << daemon.Log();
}

}  // namespace
}  // namespace tolvaren::testing
