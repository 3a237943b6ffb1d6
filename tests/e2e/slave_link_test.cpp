/*
 * Plays the slave's side of the local socket while the daemon has no data server, and judges by
 * the daemon's log and by whether the socket gets closed. A link begins with a handshake message,
 * then carries commands, and ends with an empty command or a close. Each test gets a daemon of its
 * own, so counts and absences in the log concern that test alone.
 */
#include <gtest/gtest.h>

#include "e2e/daemon_fixture.h"

namespace tolvaren::testing {
namespace {

// Without a data server, and with the outage queue off: commands are read and skipped.
class SlaveLink : public ::testing::Test {
  protected:
    void SetUp() override { f.Start(); }
    DaemonFixture f{
        "[TOLVAREN]\nserver_address = 127.0.0.1\nserver_port = 1\ndomain_id = 1\n"
        "inst_id = 1\noutage_buffer_kib = 0\n"};
    // Usable only after SetUp, since Start is what launches the daemon.
    DaemonProcess& daemon() { return *f.daemon; }
};

TEST_F(SlaveLink, HandshakeIsAccepted) {
    struct Case {
        std::string param, logged;
    } cases[] = {
        {R"({"version":1,"pid":4242})", "slave connected(pid: 4242)\n"},
        {R"({"Version":1,"PID":7})", "slave connected(pid: 7)\n"},
        {R"({"version":1})", "slave connected(pid: 0)\n"},
    };
    // The cases show that key names match in either case and that a missing pid is logged as 0.
    for (const auto& c : cases) {
        SlaveClient slave(f.socketPath);
        ASSERT_TRUE(slave.Send("tolvaren", c.param));
        EXPECT_TRUE(daemon().WaitForLog(c.logged)) << c.param << "\n" << daemon().Log();
    }
}

TEST_F(SlaveLink, RefusedHandshakeClosesTheSocket) {
    struct Case {
        std::string bytes;
    } cases[] = {
        {Message("tolvaren", R"({"version":2,"pid":4242})")},
        {Message("tolvaren", R"({"version":"1","pid":4242})")},
        {Message("Tolvaren", R"({"version":1,"pid":4242})")},
        {Message("tolvaren", "")},
        {std::string("\x08tolvaren\x00\x00", 10)},  // closed inside the length
        {""},                                       // closed at once
    };
    size_t refused = 0;
    for (const auto& c : cases) {
        SlaveClient slave(f.socketPath);
        ASSERT_TRUE(slave.SendRaw(c.bytes));
        // Picks the two unfinished inputs: 1 + 8 + 1 = 10 bytes, and none. They need the close to
        // end the handshake; the others are complete and must be closed by the daemon.
        if (c.bytes.size() <= 10) slave.Close();
        ++refused;
        // The log keeps earlier refusals, so the third case, for instance, waits for the third
        // such line.
        ASSERT_TRUE(daemon().WaitForLog("slave occur error in handshake", 10s, refused))
            << daemon().Log();
        if (slave.Connected()) {
            EXPECT_TRUE(slave.WaitClosed());
        }
    }
    EXPECT_EQ(daemon().Log().find("slave connected"), std::string::npos);
    EXPECT_TRUE(daemon().Running());
}

TEST_F(SlaveLink, CommandsWithoutSessionAreReadAndSkipped) {
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake(31));
    ASSERT_TRUE(daemon().WaitForLog("slave connected(pid: 31)"));

    // Whatever arrives in pieces, or is longer than a read buffer, is framed exactly.
    std::string stream = Message("record_text", R"({"type":4,"text":"abc"})") +
                         Message("end_transaction", std::string(10000, 'x')) +
                         Message("start_transaction", "") + Message("no_such_command", "{}");
    // One byte per send lets a read end at any point, even inside a length.
    for (char byte : stream) ASSERT_TRUE(slave.SendRaw(std::string(1, byte)));

    // Another slave is served meanwhile.
    SlaveClient other(f.socketPath);
    ASSERT_TRUE(other.Handshake(32));
    ASSERT_TRUE(daemon().WaitForLog("slave connected(pid: 32)"));

    // Read as an empty command only if the four messages before it were framed to the byte, so the
    // disconnect line below proves the framing too.
    ASSERT_TRUE(slave.SendRaw(std::string(1, '\0')));  // an empty command ends the link
    EXPECT_TRUE(daemon().WaitForLog("slave disconnected(pid: 31)"));
    EXPECT_TRUE(slave.WaitClosed());
    other.Close();
    EXPECT_TRUE(daemon().WaitForLog("slave disconnected(pid: 32)"));
}

TEST_F(SlaveLink, ParameterLengthCutShortWithoutSessionEndsQuietly) {
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake(40));
    ASSERT_TRUE(daemon().WaitForLog("slave connected(pid: 40)"));
    // The literal is split because "\x03abc" would be read as one long hex escape. The size is
    // explicit because of the zero bytes: 1 + 3 + 2 = 6, which stops inside the parameter length.
    ASSERT_TRUE(
        slave.SendRaw(std::string("\x03"
                                  "abc"
                                  "\x00\x00",
                                  6)));
    slave.Close();
    // A second slave shows that the daemon still serves, and its log line gives a point from which
    // to check that slave 40 left no disconnect line.
    SlaveClient next(f.socketPath);
    ASSERT_TRUE(next.Handshake(41));
    ASSERT_TRUE(daemon().WaitForLog("slave connected(pid: 41)"));
    EXPECT_EQ(daemon().Log().find("slave disconnected(pid: 40)"), std::string::npos);
}

}  // namespace
}  // namespace tolvaren::testing
