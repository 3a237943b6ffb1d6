// SIGHUP: the configuration file is read again, and a changed data server or identity moves the
// link there the way a broken link is replaced.

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "e2e/session_fixture.h"

namespace tolvaren::testing {
namespace {

std::string ConfigWith(uint16_t port, int domainId, int instId = 1) {
    return "[TOLVAREN]\nserver_address = 127.0.0.1\nserver_port = " + std::to_string(port) +
           "\ndomain_id = " + std::to_string(domainId) + "\ninst_id = " + std::to_string(instId) +
           "\n";
}

// Whether the session request on `connection` carries the domain id `sid`.
bool SessionRequestFor(FakeDataServer& server, size_t connection, uint8_t sid) {
    auto request =
        server.WaitForFrame(connection, [](const Frame& fr) { return IsRecord(fr, 1, 1); });
    if (!request) return false;
    const std::string want = Norm("03" + HexOf("sid") + "02 00" + Hex({sid}));
    return Hex(request->RequestParam()).find(want) != std::string::npos;
}

bool TextArrives(FakeDataServer& server, std::string_view text) {
    const std::string hex = HexOf(text);
    return server
        .WaitForFrame(0,
                      [&](const Frame& fr) {
                          return IsRecord(fr, 722, 1) &&
                                 Hex(fr.RequestParam()).find(hex) != std::string::npos;
                      })
        .has_value();
}

TEST(Reload, ChangedDataServerIsMovedToAndQueuedCommandsFollow) {
    SessionFixture f;
    f.StartWithSession({"debug"});
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake(51));
    ASSERT_TRUE(f.daemon->WaitForLog("slave connected(pid: 51)"));

    FakeDataServer next;
    f.dir.Write("tolvaren.ini", ConfigWith(next.Port(), 13));
    f.daemon->Signal(SIGHUP);
    EXPECT_TRUE(f.daemon->WaitForLog("config reloaded: server_port " +
                                     std::to_string(f.server.Port()) + " -> " +
                                     std::to_string(next.Port()) + ", domain_id 12 -> 13"))
        << f.daemon->Log();
    // The old connection is left, the new one asks for a session in the new domain.
    EXPECT_TRUE(f.server.WaitForClosed(0));
    ASSERT_TRUE(SessionRequestFor(next, 0, 13)) << f.daemon->Log();
    // Handed over before the new session exists: kept, and sent on it.
    ASSERT_TRUE(slave.Send("record_text", R"({"type":4,"text":"moved"})"));
    auto request = next.WaitForFrame(0, [](const Frame& fr) { return IsRecord(fr, 1, 1); });
    ASSERT_TRUE(next.Send(0, ResponseFrame(request->RequestId(), 1, SessionResult("OK"))));
    EXPECT_TRUE(f.daemon->WaitForLog("data server session created", 10s, 2));
    EXPECT_TRUE(TextArrives(next, "moved")) << f.daemon->Log();
    EXPECT_EQ(f.server.Connections(), 1u);
    EXPECT_TRUE(f.daemon->Running());
}

TEST(Reload, UnchangedOrUnreadableConfigurationKeepsTheSession) {
    SessionFixture f;
    f.StartWithSession({"debug"});
    // Other keys may change; the link is not touched for them.
    f.dir.Write("tolvaren.ini", ConfigFor(f.server.Port()) + "; a comment\n");
    f.daemon->Signal(SIGHUP);
    EXPECT_TRUE(f.daemon->WaitForLog("config reloaded: nothing changed")) << f.daemon->Log();
    ::unlink(f.configPath.c_str());
    f.daemon->Signal(SIGHUP);
    EXPECT_TRUE(f.daemon->WaitForLog("failed to reload config file: ")) << f.daemon->Log();
    EXPECT_TRUE(f.daemon->WaitForLog("configuration unchanged"));
    // Still the one session, still carrying records.
    const size_t before = f.Records(722, 2).size();
    EXPECT_TRUE(
        f.server.WaitForFrame(0, [&](const Frame&) { return f.Records(722, 2).size() > before; }));
    EXPECT_EQ(f.server.Connections(), 1u);
    EXPECT_TRUE(f.daemon->Running());
    EXPECT_EQ(f.daemon->CountInLog("data server session created"), 1u);
}

TEST(Reload, RefusedSessionOrRetryWaitIsLeftForTheNewServer) {
    enum class Before { Refused, Unreachable };
    for (Before before : {Before::Refused, Before::Unreachable}) {
        SCOPED_TRACE(before == Before::Refused ? "refused" : "unreachable");
        SessionFixture f;
        if (before == Before::Refused) {
            f.Start({"debug"});
            Bytes reason = Unhex("06" + HexOf("reason") + "12 00 04" + HexOf("nope"));
            f.AcceptSession(0, SessionResult("FAIL", 1, reason));
            ASSERT_TRUE(f.daemon->WaitForLog("failed to create session: nope"));
        } else {
            f.dir.Write("tolvaren.ini", ConfigWith(1, 12));
            f.Start({"debug"});
            ASSERT_TRUE(f.daemon->WaitForLog("retry to connect data server after 10 sec"));
        }
        FakeDataServer next;
        f.dir.Write("tolvaren.ini", ConfigWith(next.Port(), 12, 7));
        f.daemon->Signal(SIGHUP);
        ASSERT_TRUE(f.daemon->WaitForLog("config reloaded: ")) << f.daemon->Log();
        EXPECT_NE(f.daemon->Log().find("inst_id 1 -> 7"), std::string::npos) << f.daemon->Log();
        // Well within the 10 seconds of a retry.
        auto request = next.WaitForFrame(
            0, [](const Frame& fr) { return IsRecord(fr, 1, 1); }, 5s);
        ASSERT_TRUE(request) << f.daemon->Log();
        ASSERT_TRUE(next.Send(0, ResponseFrame(request->RequestId(), 1, SessionResult("OK"))));
        EXPECT_TRUE(f.daemon->WaitForLog("data server session created"));
        // The records carry the new instance id: a metric's 00 67, its time, 01, then the
        // object id 65536 + 7.
        auto metric = next.WaitForFrame(0, [](const Frame& fr) { return IsRecord(fr, 722, 1); });
        ASSERT_TRUE(metric);
        Bytes p = metric->RequestParam();
        ASSERT_GT(p.size(), 15u);
        EXPECT_EQ(Hex(Bytes(p.begin() + 10, p.begin() + 15)), Norm("01 00 01 00 07"));
    }
}

// Keys a reload does not apply are named, not passed over as "nothing changed".
TEST(Reload, KeysThatWaitForARestartAreNamed) {
    SessionFixture f;
    f.StartWithSession({"debug"});
    f.dir.Write("tolvaren.ini", ConfigFor(f.server.Port()) +
                                    "outage_buffer_kib = 64\nmetrics_listen = 127.0.0.1:9464\n");
    f.daemon->Signal(SIGHUP);
    EXPECT_TRUE(f.daemon->WaitForLog(
        "config reloaded: outage_buffer_kib, metrics_listen changed and take effect at restart"))
        << f.daemon->Log();
    // With a change a reload applies, both are said.
    FakeDataServer next;
    f.dir.Write("tolvaren.ini", ConfigWith(next.Port(), 12) + "outage_buffer_kib = 64\n");
    f.daemon->Signal(SIGHUP);
    EXPECT_TRUE(f.daemon->WaitForLog("config reloaded: server_port " +
                                     std::to_string(f.server.Port()) + " -> " +
                                     std::to_string(next.Port())))
        << f.daemon->Log();
    EXPECT_TRUE(f.daemon->WaitForLog(
        "config reloaded: outage_buffer_kib changed and takes effect at restart"))
        << f.daemon->Log();
    EXPECT_TRUE(SessionRequestFor(next, 0, 12)) << f.daemon->Log();
    EXPECT_EQ(f.daemon->CountInLog("nothing changed"), 0u) << f.daemon->Log();
}

}  // namespace
}  // namespace tolvaren::testing
