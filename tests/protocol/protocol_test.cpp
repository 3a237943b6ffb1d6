/*
 * Runs client connections against a fake data server on loopback and checks the bytes, log lines
 * and handler calls that come of it. Each test gets a fresh fixture with one io_context, one
 * server and one record queue. Nothing on the io_context moves until a test drives it, so a test
 * queues its work, then runs the loop until the server has received enough or a handler was
 * called. The server numbers connections in the order they are made, and a test uses that number
 * to pick the bytes it compares. Stream ids and request ids start at 1 on each connection, which
 * is why the expected frames can be written out in full.
 */
#include "protocol/protocol.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "support/fake_data_server.h"
#include "support/hex.h"
#include "support/io.h"
#include "support/protocol_requests.h"
#include "utils/bounds.h"
#include "utils/failure.h"
#include "utils/stats.h"

namespace tolvaren::protocol {
namespace {

using testing::AppendRequest;
using testing::FakeDataServer;
using testing::Frame;
using testing::Hex;
using testing::PrefaceMode;
using testing::Request;
using testing::RunTask;
using testing::RunUntil;
using testing::Unhex;
using testing::WriteFrame;

// Catches only utils::Failure. Any other exception leaves the helper and fails the calling test.
std::string FailureOf(std::function<void()> action) {
    try {
        action();
    } catch (const utils::Failure& failure) {
        return failure.what();
    }
    return "";
}

// Counts this process's descriptors from the entries in /proc/self/fd, leaving out "." and "..".
// The descriptor that opendir holds while reading is in each count, so it cancels out when two
// counts are compared.
size_t OpenDescriptors() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

// Bytes written as they are, as the raw form of a record.
struct RawBytes final : base::RawType {
    explicit RawBytes(base::Buffer b) : bytes(std::move(b)) {}
    // Appends without a tag or a length, so the parameter takes exactly bytes.size() bytes in the
    // frame. The tests on size limits and on frame order rely on that.
    void WriteRaw(base::Buffer& out) const override {
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    base::Buffer bytes;
};

// Records what reached a handler.
struct Seen {
    int calls = 0;
    uint32_t requestId = 0;
    bool hadParam = false;
    // Stays -1 until a Byte arrives. A later call with another kind of parameter leaves the
    // earlier value standing.
    int byteValue = -1;  // the parameter's value when it was a Byte

    // The handler keeps a plain pointer to this object, so the object must stay in place for as
    // long as a response may still reach the handler.
    ZerazHandler Handler() {
        return [this](std::shared_ptr<ZerazProtocol>, uint32_t id,
                      const base::Type* param) -> asio::awaitable<void> {
            ++calls;
            requestId = id;
            hadParam = param != nullptr;
            // A null param needs no check of its own, since dynamic_cast of a null pointer gives
            // null.
            if (auto byte = dynamic_cast<const base::Byte*>(param)) byteValue = byte->Data;
            co_return;
        };
    }
};

class ZerazProtocolTest : public ::testing::Test {
  protected:
    // Makes the TCP connection only; the preface and the session request belong to Connect. A test
    // that sends after Dial alone finds its own frame at the first byte the server received.
    std::shared_ptr<ZerazProtocol> Dial() {
        return RunTask(io, ZerazProtocol::New("127.0.0.1", server.Port(), stats, &records));
    }

    // Gives a connection whose session request has already used request id 1 and stream id 1, so a
    // test's own requests start at 2.
    std::shared_ptr<ZerazProtocol> Connected(ZerazHandler sessionHandler = {}) {
        // Read before dialling: the count so far is the index the new connection will get.
        const size_t connection = server.Connections();
        auto protocol = Dial();
        RunTask(io, protocol->Connect(base::Null(), std::move(sessionHandler)));
        // The session request is on its way before the test goes on.
        EXPECT_TRUE(RunUntil(io, [&] { return !server.Frames(connection).empty(); }));
        return protocol;
    }

    // Sends bytes to the daemon and runs it until `condition` holds.
    bool Deliver(const std::string& hex, const std::function<bool()>& condition) {
        // Writes to connection 0, so this helper fits tests that dial once.
        server.Send(0, Unhex(hex));
        return RunUntil(io, condition);
    }

    utils::Stats stats;  // outlives the connections and their tasks
    asio::io_context io;
    FakeDataServer server;
    // The record queue the connections are made with.
    OutgoingQueue records;
};

// ---- Connection and preface ----

TEST_F(ZerazProtocolTest, AcceptsThePrefaceWholeOrInPiecesAndSendsTheSessionRequest) {
    for (PrefaceMode mode : {PrefaceMode::Whole, PrefaceMode::Split}) {
        SCOPED_TRACE(static_cast<int>(mode));
        size_t connection = server.Connections();
        server.SetPrefaceMode(mode);
        auto protocol = Connected();
        // The preface is 17 bytes. The session request is 22: a 4-byte length and the 18 bytes it
        // announces.
        ASSERT_TRUE(RunUntil(io, [&] { return server.Received(connection).size() >= 17 + 22; }));
        // After the preface come length 0x12, frame type 0, stream id 1, then 0 for a request,
        // request id 1, 0x0FA0 for 4000 ms, the command 1, the method 1 and a last 00 for the Null
        // parameter.
        EXPECT_EQ(Hex(server.Received(connection)),
                  testing::HexOf("Tolvaren5Protocol") + " " +
                      testing::Norm("00 00 00 12 00 00 00 00 01 00 00 00 00 01 00 00 0F A0 00 01 "
                                    "01 00"));
        protocol->Dispose();
    }
}

TEST_F(ZerazProtocolTest, RefusesABadPrefaceWithoutWritingAnything) {
    struct Case {
        PrefaceMode mode;
        std::string failure;
    } cases[] = {
        {PrefaceMode::Wrong, "failed to check data server preface"},
        {PrefaceMode::CutShort, "failed to read data server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        size_t connection = server.Connections();
        server.SetPrefaceMode(c.mode);
        // Dialling succeeds even with a bad preface, because the check is made in Connect.
        auto protocol = Dial();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(FailureOf([&] { RunTask(io, protocol->Connect(base::Null(), {})); }), c.failure);
        // Logged by whoever catches it.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // Dropping the last reference is enough to close the socket, which shows that the failed
        // Connect left no task holding the connection.
        protocol.reset();  // the given-up connection is closed
        ASSERT_TRUE(server.WaitForClosed(connection));
        // The client's own preface is missing too, so the server's preface has to be checked
        // before anything is written.
        EXPECT_TRUE(server.Received(connection).empty());
    }
}

// The failure carries the address and the reason; the one who catches it logs it.
TEST_F(ZerazProtocolTest, ConnectionFailuresAreReported) {
    // Port 0 lets the system pick a free port. Closing the acceptor then leaves a port where
    // nobody listens, so connecting to it is refused.
    asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    // Must be read before close, since a closed acceptor has no local endpoint.
    auto refusedPort = closed.local_endpoint().port();
    closed.close();
    const std::string refused = fmt::format("127.0.0.1:{}: Connection refused", refusedPort);
    // The ports are 64 bits wide so that bad values arrive unchanged. Cut to 16 bits, 70000 would
    // become 4464 and look like a real port.
    for (auto [port, reason] : {std::pair{int64_t{refusedPort}, refused},
                                {int64_t{-1}, "127.0.0.1:-1: no such port"},
                                {int64_t{70000}, "127.0.0.1:70000: no such port"}}) {
        SCOPED_TRACE(port);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(FailureOf([&] { RunTask(io, ZerazProtocol::New("127.0.0.1", port, stats)); }),
                  "data server connection error (" + reason + ")");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(ZerazProtocolTest, ConnectsToIpv6LiteralsAndToEveryAddressOfAName) {
    std::error_code ec;
    asio::ip::tcp::acceptor v6(io);
    v6.open(asio::ip::tcp::v6(), ec);
    // Each step runs only if the one before succeeded, so ec still holds the first error when the
    // test decides whether to skip.
    if (!ec) v6.bind({asio::ip::make_address("::1"), 0}, ec);
    if (!ec) v6.listen(8, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here";
    for (std::string host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        // No accept is needed: the system completes the handshake for a listening socket, and the
        // two connections fit in the backlog of 8.
        auto protocol = RunTask(io, ZerazProtocol::New(host, v6.local_endpoint().port(), stats));
        EXPECT_TRUE(protocol->localAddr.address().is_v6());
    }
    // "localhost" may resolve to ::1 first, where nothing listens on the server's port.
    auto protocol = RunTask(io, ZerazProtocol::New("localhost", server.Port(), stats));
    // The local address shows which of the name's addresses was used in the end.
    EXPECT_EQ(protocol->localAddr.address().to_string(), "127.0.0.1");
}

// ---- Bytes on the wire ----

TEST_F(ZerazProtocolTest, FirstFrameOfAConnection) {
    struct Case {
        std::string name;
        std::function<void(ZerazProtocol&)> send;
        std::string wire;
    } cases[] = {
        {"request with Null and no handler",
         [](ZerazProtocol& p) {
             // Length 0x12 is 18: 5 bytes of frame type and stream id, 12 of request header, and
             // one 00 for Null. In the header, 02 D2 is the command 722 and 01 the method.
             Request(p, CommandAgentData, CommandMethodPutRecord, base::Null());
         },
         "00 00 00 12 00 00 00 00 01 00 00 00 00 01 00 00 0F A0 02 D2 01 00"},
        {"response with empty Strings",
         [](ZerazProtocol& p) { p.Response(7, ResponseStatusOk, base::Strings()); },
         "00 00 00 0E 00 00 00 00 01 01 00 00 00 07 01 2C 00 00"},
        {"frame with one byte", [](ZerazProtocol& p) { WriteFrame(p, 1, {0xAA}); },
         "00 00 00 06 00 00 00 00 01 AA"},
        {"frame with nothing", [](ZerazProtocol& p) { WriteFrame(p, 1, {}); },
         "00 00 00 05 00 00 00 00 01"},
        {"request with a value both tagged and raw goes tagged",
         [](ZerazProtocol& p) {
             // The parameter is 01 07, the tag and then the value. The tagged form wins even
             // though the method is the one for raw records.
             Request(p, CommandAgentData, CommandMethodPutRawRecord, base::Byte(7));
         },
         "00 00 00 13 00 00 00 00 01 00 00 00 00 01 00 00 0F A0 02 D2 02 01 07"},
        {"request with a raw value goes raw",
         [](ZerazProtocol& p) {
             // There is no tag here: 02 is the length of the number and 00 80 its two bytes, so
             // the frame length is 5 + 12 + 3 = 20, or 0x14.
             Request(p, CommandAgentData, CommandMethodPutRawRecord, base::Number(128));
         },
         "00 00 00 14 00 00 00 00 01 00 00 00 00 01 00 00 0F A0 02 D2 02 02 00 80"},
    };
    // Each round dials once, so i is both the case and the index of its connection at the server.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto protocol = Dial();
        cases[i].send(*protocol);
        ASSERT_TRUE(
            RunUntil(io, [&] { return server.Received(i).size() >= Unhex(cases[i].wire).size(); }));
        // The whole of what arrived is compared, so a preface or a stray byte in front of the
        // frame would show.
        EXPECT_EQ(Hex(server.Received(i)), testing::Norm(cases[i].wire));
    }
}

TEST_F(ZerazProtocolTest, RequestsUpToTheMessageLimitAreSent) {
    auto protocol = Dial();
    // The message is the 12-byte header and the parameter.
    Request(*protocol, CommandAgentData, CommandMethodPutRawRecord,
            RawBytes(base::Buffer(8180, 1)));
    ::testing::internal::CaptureStderr();
    // One byte more than the request above: 12 + 8180 = 8192 is still taken, 12 + 8181 = 8193 is
    // refused.
    EXPECT_EQ(FailureOf([&] {
                  Request(*protocol, CommandAgentData, CommandMethodPutRawRecord,
                          RawBytes(base::Buffer(8181, 2)));
              }),
              "not implemented to request over-sized data");
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("over-sized"), std::string::npos);
    // A refused request sends nothing and takes no id: ids are given as frames are written.
    Request(*protocol, CommandAgentData, CommandMethodPutRecord, base::Null());
    // The first frame takes 4 bytes of length and then 5 + 12 + 8180 = 8197 bytes, which is the 00
    // 00 20 05 checked below. The next request starts right behind it.
    size_t first = 4 + 8197;
    ASSERT_TRUE(RunUntil(io, [&] { return server.Received(0).size() >= first + 22; }));
    base::Buffer received = server.Received(0);
    EXPECT_EQ(Hex(base::Buffer(received.begin(), received.begin() + 13)),
              testing::Norm("00 00 20 05 00 00 00 00 01 00 00 00 00"));
    // Stream id and request id are both 2, so the refused request in between used up neither.
    EXPECT_EQ(Hex(base::Buffer(received.begin() + first, received.end())),
              testing::Norm("00 00 00 12 00 00 00 00 02 00 00 00 00 02 00 00 0F A0 02 D2 01 00"));
}

TEST_F(ZerazProtocolTest, QueuedRecordsLeaveTogetherEachWithAnIdOfItsOwn) {
    auto protocol = Dial();
    base::Buffer frames;
    AppendRequest(frames, CommandAgentData, CommandMethodPutRecord, base::Null());
    AppendRequest(frames, CommandAgentData, CommandMethodPutRawRecord, base::Number(128));
    // A copy of the first two frames. It is compared after the refused append and later queued as
    // an entry of its own.
    const base::Buffer before = frames;
    EXPECT_EQ(FailureOf([&] {
                  AppendRequest(frames, CommandAgentData, CommandMethodPutRecord,
                                base::String(std::string(8200, 'x')));
              }),
              "not implemented to request over-sized data");
    // A refused append must leave the buffer as it was, or the frames already collected in it
    // would be followed by half a record.
    EXPECT_EQ(frames, before);
    AppendRequest(frames, CommandAgentData, CommandMethodPutRecord, base::Null());
    // Two entries; a response of the connection's own goes ahead of them.
    ASSERT_TRUE(records.Push(Outgoing(frames, true), 1 << 20));
    ASSERT_TRUE(records.Push(Outgoing(before, true), 1 << 20));
    protocol->Response(9, ResponseStatusOk, base::Null());
    protocol->Serve(true);
    // The response takes stream id 1, and the five requests take 2 to 6 as stream id and request
    // id alike. The second entry repeats the bytes of the first one's start, yet gets ids 5 and 6,
    // because ids are filled in when the frames are sent and not when they are built.
    const std::string wire =
        "00 00 00 0C 00 00 00 00 01 01 00 00 00 09 01 00 "
        "00 00 00 12 00 00 00 00 02 00 00 00 00 02 00 00 0F A0 02 D2 01 00 "
        "00 00 00 14 00 00 00 00 03 00 00 00 00 03 00 00 0F A0 02 D2 02 02 00 80 "
        "00 00 00 12 00 00 00 00 04 00 00 00 00 04 00 00 0F A0 02 D2 01 00 "
        "00 00 00 12 00 00 00 00 05 00 00 00 00 05 00 00 0F A0 02 D2 01 00 "
        "00 00 00 14 00 00 00 00 06 00 00 00 00 06 00 00 0F A0 02 D2 02 02 00 80";
    ASSERT_TRUE(RunUntil(io, [&] { return server.Received(0).size() >= Unhex(wire).size(); }));
    EXPECT_EQ(Hex(server.Received(0)), testing::Norm(wire));
    EXPECT_TRUE(records.Empty());
}

// ---- Server messages ----

TEST_F(ZerazProtocolTest, AnswersAServerRequestThroughItsHandler) {
    auto protocol = Dial();
    protocol->SetRequestHandler(CommandAgentConfig,
                                CommandMethodSetApplyPendingTargetGuidExtractionSetting,
                                [](std::shared_ptr<ZerazProtocol> p, uint32_t id,
                                   const base::Type*) -> asio::awaitable<void> {
                                    p->Response(id, ResponseStatusOk, base::Strings());
                                    co_return;
                                });
    RunTask(io, protocol->Connect(base::Null(), {}));
    // Length 0x11 is 17, the 5 and 12 header bytes alone, so the request has no parameter. 00 78
    // and 47 are the command 120 and the method 71, which select the handler set above. The stream
    // id is 0x63 and the request id 9.
    server.Send(0, Unhex("00 00 00 11 00 00 00 00 63 00 00 00 00 09 00 00 0F A0 00 78 47"));
    ASSERT_TRUE(RunUntil(io, [&] { return server.Frames(0).size() == 2; }));
    // The answer carries the request's id 9 but the connection's own next stream id, 2, and not
    // the 0x63 the server used.
    EXPECT_EQ(Hex(server.Frames(0)[1].bytes),
              testing::Norm("00 00 00 0E 00 00 00 00 02 01 00 00 00 09 01 2C 00 00"));
}

TEST_F(ZerazProtocolTest, SkipsKeepAliveFramesAndLeavesUnsupportedRequestsUnanswered) {
    auto protocol = Dial();
    protocol->SetRequestHandler(CommandAgentInfo, CommandMethodIsPendingAdvancedAgentOptions,
                                [](std::shared_ptr<ZerazProtocol> p, uint32_t id,
                                   const base::Type*) -> asio::awaitable<void> {
                                    p->Response(id, ResponseStatusOk, base::Byte(0));
                                    co_return;
                                });
    RunTask(io, protocol->Connect(base::Null(), {}));
    ::testing::internal::CaptureStderr();
    server.Send(0, Unhex("00 00 00 01 01   00 00 00 01 07"
                         "00 00 00 11 00 00 00 00 05 00 00 00 00 05 00 00 0F A0 03 E7 01"
                         "00 00 00 11 00 00 00 00 06 00 00 00 00 06 00 00 0F A0 00 AA 1E"));
    // Two frames are the session request and one answer. Request 6 stands behind the unsupported
    // request 5, so an answer to 5 would have come first and taken its place.
    ASSERT_TRUE(RunUntil(io, [&] { return server.Frames(0).size() == 2; }));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "data server request unsupport method(999-1)"),
              std::string::npos);
    EXPECT_EQ(server.Frames(0)[1].RequestId(), 6u);
    EXPECT_FALSE(protocol->Broken());  // still reading
}

TEST_F(ZerazProtocolTest, DispatchesResponsesOnceAndOnlyToWaitingHandlers) {
    Seen session, other;
    auto protocol = Connected(session.Handler());  // request 1
    // Request ids follow the order of the calls, and the response frames below name them as
    // literal bytes. Adding or moving a request here means changing those bytes too.
    Request(*protocol, CommandAgentData, CommandMethodPutRecord, base::Null(),
            other.Handler());                                                    // 2
    Request(*protocol, CommandAgentData, CommandMethodPutRecord, base::Null());  // 3
    ASSERT_TRUE(RunUntil(io, [&] { return server.Frames(0).size() == 3; }));

    // A response to a request without handler and one to an id never used are dropped.
    ASSERT_TRUE(
        Deliver("00 00 00 0D 00 00 00 00 07 01 00 00 00 03 01 01 05"
                "00 00 00 0D 00 00 00 00 08 01 00 00 00 63 01 01 05"
                "00 00 00 0D 00 00 00 00 09 01 00 00 00 01 01 01 05",
                [&] { return session.calls == 1; }));
    // The response to request 1 came last in that batch, so the two before it had already been
    // read and dropped when session was called.
    EXPECT_EQ(other.calls, 0);
    EXPECT_EQ(session.requestId, 1u);
    // The frame ends in 01 01 05: status 1, the tag of a Byte and its value 5.
    EXPECT_EQ(session.byteValue, 5);

    // Status 2 hides the parameter behind it; a second response to the same id is dropped.
    ASSERT_TRUE(
        Deliver("00 00 00 0D 00 00 00 00 0A 01 00 00 00 02 02 01 05"
                "00 00 00 0D 00 00 00 00 0B 01 00 00 00 02 01 01 05"
                "00 00 00 0D 00 00 00 00 0C 01 00 00 00 01 01 01 06",
                [&] { return other.calls == 1; }));
    EXPECT_FALSE(other.hadParam);
    // The frames behind are consumed once a later response has come through.
    Seen probe;
    Request(*protocol, CommandAgentData, CommandMethodPutRecord, base::Null(),
            probe.Handler());  // 4
    ASSERT_TRUE(Deliver("00 00 00 0D 00 00 00 00 0D 01 00 00 00 04 01 01 07",
                        [&] { return probe.calls == 1; }));
    // Frames are handled in order, so once probe has been called the repeated responses to
    // requests 2 and 1 have been read as well, and neither handler ran again.
    EXPECT_EQ(other.calls, 1);
    EXPECT_EQ(session.calls, 1);
}

TEST_F(ZerazProtocolTest, FramesThatEndTheReadingTask) {
    struct Case {
        std::string name, frames, log;
    } cases[] = {
        {"empty frame", "00 00 00 00", "zeraz protocol receive empty frame"},
        {"frame over the bound", "01 00 00 01 00", "failed to read data server"},
        {"list with an absent element",
         "00 00 00 19 00 00 00 00 05 00 00 00 00 05 00 00 0F A0 00 78 47 31 00 00 00 02 01 01 00",
         ""},
        {"unknown tag", "00 00 00 12 00 00 00 00 05 00 00 00 00 05 00 00 0F A0 00 78 47 05",
         "error to decode zeraz protocol packet (type: 5)"},
    };
    // Ties the literal 01 00 00 01 in the second case, one more than the bound, to the constant.
    // If the bound changes, the build stops here until the case is adapted.
    static_assert(utils::kMaxServerFrameLength == 0x01000000);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        Seen answered;
        auto protocol = Dial();
        // The last two cases address this handler, so a call count of zero shows that a parameter
        // that fails to decode ends the task before any handler runs.
        protocol->SetRequestHandler(CommandAgentConfig,
                                    CommandMethodSetApplyPendingTargetGuidExtractionSetting,
                                    answered.Handler());
        RunTask(io, protocol->Connect(base::Null(), {}));
        ::testing::internal::CaptureStderr();
        server.Send(i, Unhex(cases[i].frames));
        // The reading task ended, and the connection with it.
        ASSERT_TRUE(RunUntil(io, [&] { return protocol->Broken(); }));
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(cases[i].log), std::string::npos) << log;
        // That line belongs to a reading task ended by Dispose. Here the frame itself must have
        // ended it.
        EXPECT_EQ(log.find("dispose process server message"), std::string::npos);
        EXPECT_EQ(answered.calls, 0);
        protocol->Dispose();
    }
}

// ---- Writing ----

TEST_F(ZerazProtocolTest, FramesArriveWholeInTheOrderQueued) {
    auto protocol = Connected();
    constexpr int kRequests = 300;
    for (int i = 0; i < kRequests; ++i) {
        // Sizes vary so that frames cross the boundaries of every write.
        Request(*protocol, CommandAgentData, CommandMethodPutRawRecord,
                RawBytes(
                    base::Buffer(static_cast<size_t>(1 + i * 37 % 8000), static_cast<uint8_t>(i))));
    }
    // One more than the loop sent, for the session request that Connected has already put at index
    // 0.
    ASSERT_TRUE(RunUntil(io, [&] { return server.Frames(0).size() == kRequests + 1; }));
    auto frames = server.Frames(0);
    for (int i = 0; i < kRequests; ++i) {
        const Frame& frame = frames[i + 1];
        // Frame i + 1 has id i + 2, since ids start at 1 and the session request used the first.
        ASSERT_EQ(frame.RequestId(), uint32_t(i + 2));
        ASSERT_EQ(frame.StreamId(), uint32_t(i + 2));
        // Size and fill must follow the same formula as the sending loop: i = 217 gives 8029 %
        // 8000 + 1 = 30 bytes. The fill byte wraps after 255, so the ids checked above tell apart
        // frames with equal fill.
        ASSERT_EQ(frame.RequestParam(),
                  base::Buffer(static_cast<size_t>(1 + i * 37 % 8000), static_cast<uint8_t>(i)));
    }
}

// A write that fails breaks the connection once: its broken handler runs, the durable records it
// had not written go back to the head of their queue, and nothing more is written.
TEST_F(ZerazProtocolTest, ABrokenLinkIsReportedOnceAndGivesItsUnwrittenRecordsBack) {
    // No reading task: the writer is the one to find the break.
    auto protocol = Dial();
    // The server has to have accepted the connection before it can close it.
    ASSERT_TRUE(RunUntil(io, [&] { return server.Connections() > 0; }));
    int broken = 0;
    protocol->SetBrokenHandler([&](ZerazProtocol&) { ++broken; });
    protocol->Serve(true);
    server.Close(0);
    ASSERT_TRUE(server.WaitForClosed(0));
    ::testing::internal::CaptureStderr();
    // The first writes may still be taken by the system; a later one fails.
    uint8_t mark = 0;
    // The condition also does work: each time it is evaluated it queues one more record and wakes
    // the writer, until a write fails.
    ASSERT_TRUE(RunUntil(io, [&] {
        // Queueing stops at the break, so mark remains the value of the last record that went into
        // the queue.
        if (broken == 0) {
            base::Buffer frames;
            // The Byte's value is the last byte of its frame, which lets the checks below read a
            // record's number with frames.back().
            AppendRequest(frames, CommandAgentData, CommandMethodPutRecord, base::Byte(++mark));
            records.Push(Outgoing(std::move(frames), true), 1 << 20);
            protocol->Kick();
        }
        return broken > 0;
    }));
    // Runs whatever is still ready, so that a second report would be counted before the check.
    io.poll();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("failed to write data server"),
              std::string::npos);
    EXPECT_EQ(broken, 1);
    ASSERT_FALSE(records.Empty());
    // What went back is the newest records, in order, ending with the last one queued.
    std::vector<Outgoing> back;
    records.Take(back, 1 << 20);
    // Each record must be one above the record before it. The cast makes 255 be followed by 0, as
    // mark itself wraps.
    for (size_t i = 1; i < back.size(); ++i)
        EXPECT_EQ(back[i].frames.back(), static_cast<uint8_t>(back[i - 1].frames.back() + 1));
    EXPECT_EQ(back.back().frames.back(), mark);
    // Nothing more is taken from the queue.
    records.PutBack(back.begin(), back.end());
    // Waking the writer of a broken connection must leave the queue alone, so the size stays what
    // was put back.
    protocol->Kick();
    io.poll();
    EXPECT_EQ(records.Size(), back.size());
}

// ---- Tasks and their end ----

TEST_F(ZerazProtocolTest, SendsKeepAliveFramesEveryFourSeconds) {
    auto protocol = Connected();
    auto connected = std::chrono::steady_clock::now();
    // The limit of 10 seconds leaves room for the first keep-alive, due after four.
    ASSERT_TRUE(RunUntil(
        io, [&] { return server.Frames(0).size() >= 2; }, std::chrono::seconds(10)));
    auto elapsed = std::chrono::steady_clock::now() - connected;
    // The clock is read after Connect has returned, when the timer may already be running, so the
    // lower bound lies under four seconds. The upper one allows for a slow machine.
    EXPECT_GE(elapsed, std::chrono::seconds(3));
    EXPECT_LE(elapsed, std::chrono::seconds(8));
    // A keep-alive is a length of 1 and the frame type 1, with no stream id.
    EXPECT_EQ(Hex(server.Frames(0)[1].bytes), "00 00 00 01 01");
    EXPECT_TRUE(server.Frames(0)[0].IsRequest());
}

TEST_F(ZerazProtocolTest, DisposeEndsEveryTaskAndClosesTheConnection) {
    auto protocol = Connected();
    // Watches the connection without keeping it alive; it expires once the tasks have let go of
    // their references too.
    std::weak_ptr<ZerazProtocol> alive = protocol;
    io.poll();  // the reading task starts and waits for a frame
    ::testing::internal::CaptureStderr();
    protocol->Dispose();
    bool joined = false;
    // Join is called while the test still holds its reference, and finishes later, when the loop
    // runs and the tasks have ended.
    asio::co_spawn(io, protocol->Join(), [&](std::exception_ptr) { joined = true; });
    protocol.reset();
    ASSERT_TRUE(RunUntil(io, [&] { return alive.expired() && joined; }));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("dispose keep alive"), std::string::npos);
    EXPECT_NE(log.find("dispose process server message"), std::string::npos);
    // A read cut off by Dispose is a normal end and must not be logged as a failure.
    EXPECT_EQ(log.find("failed to read data server"), std::string::npos);
    ASSERT_TRUE(server.WaitForClosed(0));
    EXPECT_EQ(server.Frames(0).size(), 1u);  // the session request, no keep-alive
}

TEST_F(ZerazProtocolTest, ConnectionsLeaveNoDescriptorBehind) {
    auto cycle = [&](int i) {
        // Odd rounds fail in Connect and even ones connect and are disposed, so both ways of
        // ending a connection are checked for leaks.
        server.SetPrefaceMode(i % 2 ? PrefaceMode::Wrong : PrefaceMode::Whole);
        auto protocol = Dial();
        std::weak_ptr<ZerazProtocol> alive = protocol;
        try {
            RunTask(io, protocol->Connect(base::Null(), {}));
            protocol->Dispose();
        } catch (const utils::Failure&) {
        }
        protocol.reset();
        // Waits until the connection is destroyed, so rounds do not overlap. A failed ASSERT
        // returns from this lambda only, and the loop around it goes on.
        ASSERT_TRUE(RunUntil(io, [&] { return alive.expired(); }));
    };
    ::testing::internal::CaptureStderr();
    cycle(0);  // the first connection may set up things of its own (the resolver)
    // Sockets the server still holds would be in the count as well, so both counts wait until it
    // has none open.
    ASSERT_TRUE(server.WaitForOpenConnections(0));
    size_t before = OpenDescriptors();
    for (int i = 1; i <= 500; ++i) cycle(i);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(server.WaitForOpenConnections(0));
    // The warm-up round and the 500 in the loop. It shows that the rounds with a bad preface
    // reached the server too.
    EXPECT_EQ(server.Connections(), 501u);
    EXPECT_LE(OpenDescriptors(), before);
}

}  // namespace
}  // namespace tolvaren::protocol
