// Hostile peers against the real daemon: lengths at and past the bounds, deep nesting, bursts of
// connections, a slave that trickles, a data server that stops reading. After each the daemon must
// still run, serve other slaves, and have stayed within a small amount of memory.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/intake/listener.h"
#include "e2e/memory_bound.h"
#include "e2e/session_fixture.h"
#include "support/text_records.h"
#include "utils/bounds.h"

namespace tolvaren::testing {
namespace {

std::string Be32(uint32_t v) {
    std::string out;
    protocol::AppendU32(out, v);
    return out;
}

// Lets this process hold as many descriptors as it may.
size_t RaiseDescriptorLimit() {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    return files.rlim_cur;
}

class Hostile : public ::testing::Test {
  protected:
    void SetUp() override { f.StartWithSession({"debug"}); }

    void TearDown() override {
        if (!f.daemon) return;
        const long peak = PeakResidentKiB(f.daemon->Pid());
        RecordProperty("daemon_peak_rss_kib", std::to_string(peak));
        std::printf("daemon peak resident memory: %ld KiB\n", peak);
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, kMemoryBoundKiB);
        EXPECT_TRUE(f.daemon->Running());
    }

    std::unique_ptr<SlaveClient> Connect(int pid) {
        auto slave = std::make_unique<SlaveClient>(f.socketPath);
        EXPECT_TRUE(slave->Handshake(pid));
        EXPECT_TRUE(f.daemon->WaitForLog("slave connected(pid: " + std::to_string(pid) + ")"))
            << f.daemon->Log();
        return slave;
    }

    // Waits for the text record of `text` on a data-server connection.
    bool TextArrives(std::string_view text, size_t connection = 0) {
        const std::string hex = HexOf(text);
        return f.server
            .WaitForFrame(connection,
                          [&](const Frame& fr) {
                              return IsRecord(fr, 722, 1) &&
                                     Hex(fr.RequestParam()).find(hex) != std::string::npos;
                          })
            .has_value();
    }

    // A new slave's record still reaches the data server.
    void ExpectOthersServed(size_t connection = 0) {
        const int pid = 9000 + static_cast<int>(++served);
        auto slave = Connect(pid);
        const std::string text = "served-" + std::to_string(pid);
        ASSERT_TRUE(slave->Send("record_text", RecordText(text)));
        EXPECT_TRUE(TextArrives(text, connection)) << f.daemon->Log();
    }

    // A connection whose reading task ended is replaced at once: the next session is accepted.
    void ReplaceSession() {
        ASSERT_TRUE(f.server.WaitForConnections(2)) << f.daemon->Log();
        f.AcceptSession(1);
        ASSERT_TRUE(f.daemon->WaitForLog("data server session created", kGenerousWait, 2));
    }

    SessionFixture f;
    size_t served = 0;
};

TEST_F(Hostile, SlaveParameterLengthsAtAndPastTheBound) {
    const uint32_t bound = static_cast<uint32_t>(utils::kMaxSlaveParamLength);
    // Exactly the bound is read whole (a start_transaction's parameter is any JSON value) and the
    // link goes on; the command after it is routed.
    {
        auto slave = Connect(101);
        std::string param = "{}" + std::string(bound - 2, ' ');
        ASSERT_TRUE(slave->Send("start_transaction", param));
        ASSERT_TRUE(slave->Send("record_text", RecordText("after-the-bound")));
        EXPECT_TRUE(TextArrives("after-the-bound")) << f.daemon->Log();
    }
    // One byte more, or a length of 4 GiB, ends the link with one log line; the announced body
    // is never sent, so nothing of it can have been waited for or reserved.
    struct Case {
        uint32_t length;
        std::string logged;
    } cases[] = {
        {bound + 1,
         "error to router slave request: slave parameter of 16777217 bytes is over the "
         "limit of 16777216"},
        {0xFFFFFFFFu,
         "error to router slave request: slave parameter of 4294967295 bytes is over "
         "the limit of 16777216"},
    };
    int pid = 102;
    for (const auto& c : cases) {
        auto slave = Connect(pid++);
        ASSERT_TRUE(slave->SendRaw(std::string("\x0b") + "record_text" + Be32(c.length) + "{"));
        EXPECT_TRUE(slave->WaitClosed()) << c.length;
        EXPECT_TRUE(f.daemon->WaitForLog(c.logged)) << f.daemon->Log();
        EXPECT_EQ(f.daemon->CountInLog(c.logged), 1u);
    }
    // In the handshake the same length refuses the slave.
    SlaveClient refused(f.socketPath);
    ASSERT_TRUE(refused.SendRaw(std::string("\x08") + "tolvaren" + Be32(0xFFFFFFFFu)));
    EXPECT_TRUE(refused.WaitClosed());
    EXPECT_TRUE(f.daemon->WaitForLog("slave occur error in handshake"));
    ExpectOthersServed();
}

TEST_F(Hostile, AnnouncedParametersReserveOnlyWhatArrives) {
    // Slaves that announce the longest parameter allowed, send a byte of it and stall: each holds
    // what it sent, not what it announced.
    const uint32_t bound = static_cast<uint32_t>(utils::kMaxSlaveParamLength);
    std::vector<std::unique_ptr<SlaveClient>> stalled;
    for (int pid = 601; pid <= 608; ++pid) {
        stalled.push_back(Connect(pid));
        ASSERT_TRUE(
            stalled.back()->SendRaw(std::string("\x0b") + "record_text" + Be32(bound) + "{"));
    }
    ExpectOthersServed();
    // One of them completes its parameter after all and is served.
    const std::string body = R"("type":4,"text":"completed")";
    ASSERT_TRUE(stalled[0]->SendRaw(body + std::string(bound - 2 - body.size(), ' ') + "}"));
    EXPECT_TRUE(TextArrives("completed")) << f.daemon->Log();
}

TEST_F(Hostile, ParameterCutShortByTheEndOfTheStreamEndsTheLink) {
    // The command is carried out with every field zero (a record_text, whose parameter is then not
    // one JSON value, is skipped), and the read after it sees the end of the stream: the slave's
    // task ends and its socket is closed.
    struct Case {
        int pid;
        std::string bytes;
    } cases[] = {
        {801, Message("record_text", RecordText("whole")) + std::string("\x0b") + "record_text" +
                  Be32(100) + R"({"type")"},
        {802, std::string("\x0b") + "record_text" + Be32(100000) + std::string(5000, ' ')},
        {803, std::string("\x11") + "start_transaction" + Be32(10) + "{"},
    };
    for (const auto& c : cases) {
        auto slave = Connect(c.pid);
        ASSERT_TRUE(slave->SendRaw(c.bytes));
        slave->Close();
        EXPECT_TRUE(f.daemon->WaitForLog("slave disconnected(pid: " + std::to_string(c.pid) + ")"))
            << f.daemon->Log();
    }
    ExpectOthersServed();
}

TEST_F(Hostile, EndTransactionWithoutAProfileIsCarriedOut) {
    // Whatever a well-formed parameter lacks reads as zero: the profile has no entries, and the
    // profile and the transaction are sent as for any other end_transaction. (A malformed one is
    // skipped: see the router's tests.)
    const std::string cases[] = {
        "{}",
        R"({"transaction":{"txid":5}})",
        R"({"transaction":{"txid":5},"profiler":{"txid":5}})",
        R"({"transaction":{"txid":5},"profiler":{"txid":5,"profiles":null}})",
    };
    auto slave = Connect(701);
    auto profiles = [&] {
        size_t n = 0;
        for (const Frame& fr : f.Records(722, 2))
            n += Hex(fr.RequestParam()).rfind(Norm("00 00 00 07"), 0) == 0;
        return n;
    };
    size_t sent = 0;
    for (const std::string& param : cases) {
        ASSERT_TRUE(slave->Send("end_transaction", param));
        ++sent;
        EXPECT_TRUE(f.server.WaitForFrame(0, [&](const Frame&) { return profiles() >= sent; }))
            << param << "\n"
            << f.daemon->Log();
        ASSERT_TRUE(f.daemon->Running()) << param << "\n" << f.daemon->Log();
    }
    ASSERT_TRUE(slave->Send("record_text", RecordText("after-empty-profiles")));
    EXPECT_TRUE(TextArrives("after-empty-profiles"));
}

TEST_F(Hostile, LongArraysInSlaveParametersAreRefused) {
    // Two bytes of "0," would each become a whole record: an array longer than the bound binds as
    // an empty list, like a value out of range. 1 MiB of them took the daemon past 350 MiB.
    std::string zeros = "[0";
    while (zeros.size() < 1024 * 1024) zeros += ",0";
    zeros += "]";
    auto slave = Connect(901);
    ASSERT_TRUE(slave->Send("active_service", R"({"active_services":)" + zeros + "}"));
    ASSERT_TRUE(
        slave->Send("record_metric", R"({"gc_gen_time":)" + zeros + R"(,"db_connection":[1,2]})"));
    // The GC records go out with no generation: the last of them is 00 00 00 13 and no entries.
    EXPECT_TRUE(f.WaitForRecord(722, 2, "00 00 00 13 00")) << f.daemon->Log();
    ASSERT_TRUE(slave->Send("record_text", RecordText("after-long-arrays")));
    EXPECT_TRUE(TextArrives("after-long-arrays"));
    ExpectOthersServed();
}

TEST_F(Hostile, ServerFrameClaimingFourGiBEndsTheReadingTask) {
    auto slave = Connect(201);
    ASSERT_TRUE(f.server.Send(0, Unhex("FF FF FF FF 00 00 00 00 01")));
    EXPECT_TRUE(f.daemon->WaitForLog("failed to read data server")) << f.daemon->Log();
    // Like a read failure: the link is replaced, and what was sent meanwhile goes on the next.
    ASSERT_TRUE(slave->Send("record_text", RecordText("after-the-claim")));
    ReplaceSession();
    EXPECT_TRUE(TextArrives("after-the-claim", 1));
    ExpectOthersServed(1);
    EXPECT_EQ(f.server.Connections(), 2u);
}

TEST_F(Hostile, ServerFrameFullOfSmallValuesIsRefusedEarly) {
    // A frame just under the bound holding one-byte values, each of which would cost some dozens of
    // bytes decoded: the decode stops at its bound of values and ends the reading task.
    Bytes param = Unhex("31 7F FF FF FF");
    param.reserve(utils::kMaxServerFrameLength);
    while (param.size() + 17 + 2 < utils::kMaxServerFrameLength) {
        param.push_back(0x01);
        param.push_back(0x07);
    }
    ASSERT_TRUE(f.server.Send(0, RequestFrame(7, 120, 102, param)));
    EXPECT_TRUE(f.daemon->WaitForLog("error to decode zeraz protocol packet (more than"))
        << f.daemon->Log();
    ReplaceSession();
    ExpectOthersServed(1);
}

TEST_F(Hostile, NestingOneHundredThousandDeep) {
    constexpr size_t kDepth = 100000;
    // In a slave's JSON parameter: not a document the parser takes, so the command is skipped as
    // malformed (or, for a command that sends nothing, goes on with every field zero).
    auto slave = Connect(301);
    const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
    ASSERT_TRUE(slave->Send("record_text", R"({"type":4,"text":"x","more":)" + deep + "}"));
    ASSERT_TRUE(slave->Send(
        "end_transaction",
        R"({"transaction":{"txid":1},"profiler":{"txid":1,"profiles":[{"type":48,"params":)" +
            deep + "}]}}"));
    ASSERT_TRUE(slave->Send("record_text", RecordText("after-deep-json")));
    EXPECT_TRUE(TextArrives("after-deep-json")) << f.daemon->Log();

    // In a data-server typed value: Maps and Lists inside each other. The decode fails at the
    // nesting bound and ends the reading task, like any decode failure.
    std::string nested;
    for (size_t i = 0; i < kDepth; ++i)
        nested += i % 2 ? "31 00 00 00 01 " : "32 00 00 00 01 01 6B ";
    ASSERT_TRUE(f.server.Send(0, RequestFrame(5, 120, 102, Unhex(nested + "01 07"))));
    EXPECT_TRUE(f.daemon->WaitForLog("error to decode zeraz protocol packet (nesting deeper than"))
        << f.daemon->Log().substr(0, 4000);
    ReplaceSession();
    ExpectOthersServed(1);
}

TEST_F(Hostile, TenThousandSlavesOpenedAndClosedInABurst) {
    const size_t limit = RaiseDescriptorLimit();
    const size_t count = std::min<size_t>(10000, limit > 200 ? limit - 200 : 0);
    ASSERT_GE(count, 1000u) << "descriptor limit too low: " << limit;
    std::vector<std::unique_ptr<SlaveClient>> burst;
    burst.reserve(count);
    // Half of them handshake as they connect; the others stay silent, and beyond the bound on
    // handshakes the oldest of those are closed meanwhile.
    for (size_t i = 0; i < count; ++i) {
        burst.push_back(std::make_unique<SlaveClient>(f.socketPath));
        ASSERT_TRUE(burst.back()->Connected()) << i;
        // Past the bound of one user's connections the daemon closes them at once, so a
        // handshake may find the connection closed.
        if (i % 2 == 0) burst.back()->Handshake(static_cast<int>(i));
    }
    burst.clear();
    ExpectOthersServed();
    ExpectOthersServed();
    RecordProperty("slaves", std::to_string(count));
}

// An agent of another user, in a child process: connects, handshakes, sends one text record (its
// parameter followed by `padding` spaces), and holds its connection until `release` is closed
// (exit status 0) or the daemon closes it (status 5). Returns the child's pid.
pid_t AgentOfUser(const passwd& user, const std::string& socketPath, const std::string& text,
                  const int (&release)[2], size_t padding = 0) {
    const std::string bytes = Message("tolvaren", R"({"version":1,"pid":77})") +
                              Message("record_text", RecordText(text) + std::string(padding, ' '));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    const pid_t child = ::fork();
    if (child != 0) return child;
    // Only async-signal-safe calls from here on.
    // Holds no copy of the test's own connections: its release end becomes standard input.
    ::dup2(release[0], 0);
    ::close_range(3, ~0U, 0);
    if (::setgid(user.pw_gid) != 0 || ::setuid(user.pw_uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) ::_exit(5);
    pollfd watched[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    char byte;
    for (;;) {
        if (::poll(watched, 2, -1) <= 0) continue;
        if (watched[0].revents != 0 && ::read(fd, &byte, 1) <= 0) ::_exit(5);
        if (watched[1].revents != 0 && ::read(0, &byte, 1) <= 0) ::_exit(0);
    }
}

// The child's exit status, or nullopt when it has not ended within the timeout.
std::optional<int> ChildStatus(pid_t child, std::chrono::milliseconds timeout = kGenerousWait) {
    std::optional<int> result;
    WaitUntil(
        [&] {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) != child) return false;
            result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        },
        timeout);
    return result;
}

// Past the bound of all agent connections, or of one peer user's, a new connection is closed at
// once and counted; an agent of another user still gets in and is served, and a place that frees
// up is taken again. The test build lowers the bounds to reach them with a few connections.
TEST(SlaveBounds, PastTheBoundsConnectionsAreClosedAndAnotherUsersAgentIsServed) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::getuid(), 0u) << "needs root to run an agent as another user";
    SessionFixture f;
    f.periods = ShortPeriods();
    ASSERT_EQ(::chmod(f.dir.Path().c_str(), 0755), 0);
    DaemonProcess::Options options;
    options.env = {
        {kTestSlaveLimitsVariable, FormatSlaveLimits({.total = 6, .perUser = 4, .memory = {}})}};
    auto& daemon = f.StartWithSession({"debug"}, options);

    std::vector<std::unique_ptr<SlaveClient>> mine;
    for (int i = 0; i < 4; ++i) {
        mine.push_back(std::make_unique<SlaveClient>(f.socketPath));
        ASSERT_TRUE(mine.back()->Handshake(100 + i));
    }
    ASSERT_TRUE(daemon.WaitForLog("slave connected(pid: 103)")) << daemon.Log();
    SlaveClient pastMyShare(f.socketPath);
    EXPECT_TRUE(pastMyShare.WaitClosed(5s));
    EXPECT_TRUE(daemon.WaitForLog(
        "slave connections refused: 1 since the last report (4 connected, at most 6; user 0 has "
        "4, at most 4)"))
        << daemon.Log();

    // Another user's agents still get in, up to the bound of all connections.
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    std::vector<pid_t> theirs;
    for (int i = 0; i < 2; ++i) {
        const std::string text = "served-" + std::to_string(i);
        theirs.push_back(AgentOfUser(*nobody, f.socketPath, text, release));
        const std::string hex = HexOf(text);
        EXPECT_TRUE(f.server.WaitForFrame(0, [&](const Frame& fr) {
            return IsRecord(fr, 722, 1) && Hex(fr.RequestParam()).find(hex) != std::string::npos;
        })) << daemon.Log();
    }
    const pid_t pastTheTotal = AgentOfUser(*nobody, f.socketPath, "past-the-total", release);
    EXPECT_EQ(ChildStatus(pastTheTotal), 5) << "closed by the daemon";

    // A place freed is taken again.
    mine.front()->Close();
    const bool servedAgain = WaitUntil([&] {
        SlaveClient again(f.socketPath);
        if (!again.Handshake(200) || !again.Send("record_text", RecordText("again"))) return false;
        return !again.WaitClosed(500ms);
    });
    EXPECT_TRUE(servedAgain) << daemon.Log();
    EXPECT_EQ(daemon.CountInLog("slave connections refused"), 1u) << "at most once a minute";

    ::close(release[1]);
    ::close(release[0]);
    for (pid_t child : theirs) EXPECT_EQ(ChildStatus(child), 0) << "served until released";
    EXPECT_TRUE(daemon.Running());
}

long ResidentKiB(pid_t pid) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// One sample of the metrics endpoint on a Unix socket, or -1.
double MetricSample(const std::string& socketPath, const std::string& sample) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, request.data(), request.size()) == ssize_t(request.size())) {
        char chunk[4096];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) answer.append(chunk, size_t(n));
    }
    ::close(fd);
    const size_t at = answer.find("\n" + sample + " ");
    return at == std::string::npos ? -1 : std::stod(answer.substr(at + sample.size() + 2));
}

// A local user's attack on the daemon's memory: connections that each send `held` bytes of a
// parameter announced as `announced` bytes, and stall; or, when `held` is all of it, send the
// whole parameter and stay idle.
struct MemoryAttack {
    size_t connections;
    size_t held;
    size_t announced;
};

std::vector<std::unique_ptr<SlaveClient>> Hold(const std::string& socketPath,
                                               const MemoryAttack& attack, int firstPid) {
    std::vector<std::unique_ptr<SlaveClient>> holding;
    const std::string body = attack.held < attack.announced
                                 ? "{" + std::string(attack.held, ' ')
                                 : "{" + std::string(attack.announced - 2, ' ') + "}";
    for (size_t i = 0; i < attack.connections; ++i) {
        holding.push_back(std::make_unique<SlaveClient>(socketPath));
        // The daemon may close a connection while it sends: that is what it is for.
        if (holding.back()->Handshake(firstPid + static_cast<int>(i)))
            holding.back()->SendRaw(std::string("\x0b") + "record_text" +
                                    Be32(static_cast<uint32_t>(attack.announced)) + body);
    }
    return holding;
}

// What the agents' connections hold together is bounded; the test build lowers the budget and
// the share so that a few dozen connections reach them. The attacks are those of a local user
// (many connections each holding most of a long parameter; many holding a little each), each
// trying several times the budget.
struct SlaveMemory : ::testing::Test {
    static constexpr size_t kMiB = 1024 * 1024;

    void StartWith(intake::MemoryBounds bounds) {
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(::getuid(), 0u) << "needs root to run an agent as another user";
        ASSERT_EQ(::chmod(f.dir.Path().c_str(), 0755), 0);
        f.periods = agent::Periods{};  // the test build, which takes the bounds
        f.configPath = f.dir.Write(
            "tolvaren.ini", ConfigFor(f.server.Port()) + "metrics_listen = " + metricsPath + "\n");
        DaemonProcess::Options options;
        options.env = {{kTestSlaveLimitsVariable,
                        FormatSlaveLimits({.total = intake::kMaxSlaveConnections,
                                           .perUser = intake::kMaxSlaveConnectionsPerUser,
                                           .memory = bounds})}};
        f.StartWithSession({"debug"}, options);
        ASSERT_EQ(::pipe(release), 0);
    }
    void TearDown() override {
        if (release[1] >= 0) ::close(release[1]);
        if (release[0] >= 0) ::close(release[0]);
    }

    bool TextArrives(const std::string& text) {
        const std::string hex = HexOf(text);
        return f.server
            .WaitForFrame(0,
                          [&](const Frame& fr) {
                              return IsRecord(fr, 722, 1) &&
                                     Hex(fr.RequestParam()).find(hex) != std::string::npos;
                          })
            .has_value();
    }

    // Each attack stays within the budget plus the record queue's bound, and once its
    // connections are gone the daemon is back within a few MiB of its idle size.
    void ExpectBoundedAndGivenBack(const MemoryAttack& attack, size_t budget, int firstPid) {
        const long idle = ResidentKiB(f.daemon->Pid());
        auto holding = Hold(f.socketPath, attack, firstPid);
        // Once a record sent after them has arrived, the daemon has read what they sent.
        SlaveClient marker(f.socketPath);
        const std::string text = "read-" + std::to_string(firstPid);
        ASSERT_TRUE(marker.Handshake(firstPid - 1) && marker.Send("record_text", RecordText(text)));
        ASSERT_TRUE(TextArrives(text)) << f.daemon->Log().substr(0, 4000);
        const long peak = PeakResidentKiB(f.daemon->Pid());
        holding.clear();
#ifdef TOLVAREN_SANITIZED
        // The sanitizer's shadow memory and quarantine (which holds freed memory on purpose) come
        // on top: only unbounded growth is caught.
        EXPECT_LT(peak, kMemoryBoundKiB);
        const long after = 0;
        (void)budget;
#else
        const long bound = idle + long((budget + utils::kMaxQueuedWriteBytes) / 1024);
        EXPECT_LT(peak, bound) << attack.connections << " x " << attack.held;
        long after = 0;
        EXPECT_TRUE(WaitUntil([&] {
            after = ResidentKiB(f.daemon->Pid());
            return after < idle + 4 * 1024;
        })) << "idle "
            << idle << " KiB, after " << after << " KiB";
#endif
        std::printf(
            "%zu connections holding %zu bytes each: idle %ld KiB, peak %ld KiB, after %ld "
            "KiB\n",
            attack.connections, attack.held, idle, peak, after);
    }

    const passwd* nobody = ::getpwnam("nobody");
    SessionFixture f;
    std::string metricsPath = f.dir.File("metrics.sock");
    int release[2] = {-1, -1};
};

TEST_F(SlaveMemory, PastItsShareAUsersLargestHolderIsClosedAndAnotherUsersAgentStays) {
    constexpr size_t kBudget = 32 * kMiB, kShare = 8 * kMiB;
    StartWith({.total = kBudget, .perUser = kShare});
    // Another user's agent, connected before the flood, keeps its connection through it.
    const pid_t honest = AgentOfUser(*nobody, f.socketPath, "honest-before", release);
    ASSERT_TRUE(TextArrives("honest-before")) << f.daemon->Log();

    const MemoryAttack attacks[] = {
        {24, 3 * kMiB, 4 * kMiB}, {200, 256 * 1024, kMiB}, {24, 4 * kMiB, 4 * kMiB}};
    int pid = 1000;
    for (const MemoryAttack& attack : attacks) {
        ExpectBoundedAndGivenBack(attack, kBudget, pid);
        pid += 1000;
    }
    const std::string logged = fmt::format(
        "slave connections of user 0 hold more than their share of {} bytes: closed the one "
        "holding the most (",
        kShare);
    EXPECT_TRUE(f.daemon->WaitForLog(logged)) << f.daemon->Log().substr(0, 4000);
    EXPECT_EQ(f.daemon->CountInLog("closed for memory since the last report"), 1u)
        << "at most once a minute";
    EXPECT_GE(
        MetricSample(metricsPath, R"(tolvaren_slaves_closed_for_memory_total{bound="share"})"),
        double(attacks[0].connections - kShare / (4 * kMiB)));
    EXPECT_EQ(
        MetricSample(metricsPath, R"(tolvaren_slaves_closed_for_memory_total{bound="budget"})"),
        0.0);

    // The other user's agent is still served, with a parameter far past what an idle one keeps.
    EXPECT_FALSE(ChildStatus(honest, 100ms)) << "closed by the daemon";
    const pid_t second = AgentOfUser(*nobody, f.socketPath, "honest-large", release, 2 * kMiB);
    EXPECT_TRUE(TextArrives("honest-large")) << f.daemon->Log().substr(0, 4000);
    ::close(release[1]);
    release[1] = -1;
    EXPECT_EQ(ChildStatus(honest), 0) << "served until released";
    EXPECT_EQ(ChildStatus(second), 0);
    EXPECT_TRUE(f.daemon->Running());
}

TEST_F(SlaveMemory, PastTheBudgetTheConnectionHoldingTheMostIsClosed) {
    // One user's share below the budget, the two users' holdings together past it.
    constexpr size_t kBudget = 16 * kMiB, kShare = 12 * kMiB;
    StartWith({.total = kBudget, .perUser = kShare});
    auto holding = Hold(f.socketPath, {8, 3 * kMiB, 4 * kMiB}, 100);
    // The other user's agent sends a parameter that needs what the flood holds past its share.
    const pid_t agent = AgentOfUser(*nobody, f.socketPath, "past-the-budget", release, 6 * kMiB);
    EXPECT_TRUE(TextArrives("past-the-budget")) << f.daemon->Log().substr(0, 4000);
    EXPECT_TRUE(f.daemon->WaitForLog(
        fmt::format("past the budget of {}: closed the one holding the most (", kBudget)))
        << f.daemon->Log().substr(0, 4000);
    EXPECT_TRUE(f.daemon->WaitForLog("bytes, user 0, pid: 10")) << "the flood's, not the agent's";
    EXPECT_GE(
        MetricSample(metricsPath, R"(tolvaren_slaves_closed_for_memory_total{bound="budget"})"),
        1.0);
#ifndef TOLVAREN_SANITIZED  // its shadow memory and quarantine come on top
    EXPECT_LT(PeakResidentKiB(f.daemon->Pid()),
              ResidentKiB(f.daemon->Pid()) + long((kBudget + utils::kMaxQueuedWriteBytes) / 1024));
#endif
    ::close(release[1]);
    release[1] = -1;
    EXPECT_EQ(ChildStatus(agent), 0) << "served until released";
    EXPECT_TRUE(f.daemon->Running());
}

// Agent connections stop short of the descriptor limit: what is left stays for the data-server
// link and the proc files of the host figures, which go on while agents keep connecting.
TEST(SlaveBounds, AgentConnectionsLeaveDescriptorsForTheRest) {
    RaiseDescriptorLimit();
    constexpr size_t kLimit = 300;
    SessionFixture f;
    DaemonProcess::Options options;
    options.binary = "/usr/bin/prlimit";
    options.args = {"--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit),
                    TOLVAREN_MASTER_BIN, f.configPath, f.socketPath, "debug"};
    f.daemon = std::make_unique<DaemonProcess>(std::move(options));
    f.AcceptSession();
    auto& daemon = *f.daemon;
    ASSERT_TRUE(daemon.WaitForLog("data server session created")) << daemon.Log();

    auto hostFigures = [&] {
        size_t n = 0;
        for (const Frame& fr : f.server.Frames(0)) {
            const Bytes p = fr.RequestParam();
            n += IsRecord(fr, 722, 2) && p.size() >= 4 && protocol::LoadU32(p.data()) == 12;
        }
        return n;
    };
    std::vector<std::unique_ptr<SlaveClient>> agents;
    for (size_t i = 0; i < kLimit + 100; ++i) {
        agents.push_back(std::make_unique<SlaveClient>(f.socketPath));
        agents.back()->Handshake(static_cast<int>(i + 1));
    }
    const size_t before = hostFigures();
    EXPECT_TRUE(WaitUntil([&] { return hostFigures() >= before + 3; }, kGenerousWait))
        << daemon.Log();
    const size_t bound = kLimit - intake::kReservedDescriptors;
    EXPECT_TRUE(daemon.WaitForLog(fmt::format("connected, at most {};", bound))) << daemon.Log();
    EXPECT_EQ(daemon.CountInLog("Too many open files"), 0u) << daemon.Log();
    EXPECT_EQ(daemon.CountInLog("failed to read host figures"), 0u) << daemon.Log();
    EXPECT_TRUE(daemon.Running());
}

size_t OpenDescriptors(pid_t pid) {
    size_t n = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

TEST_F(Hostile, ConnectionsThatNeverHandshakeAreBoundedAndClosed) {
    RaiseDescriptorLimit();
    constexpr size_t bound = utils::kMaxHandshakingSlaves;
    constexpr size_t over = 100;
    std::vector<std::unique_ptr<SlaveClient>> silent;
    for (size_t i = 0; i < bound + over; ++i) {
        silent.push_back(std::make_unique<SlaveClient>(f.socketPath));
        ASSERT_TRUE(silent.back()->Connected()) << i;
    }
    // Past the bound the oldest are closed at once, long before their deadline.
    for (size_t i : {size_t{0}, over / 2, over - 1})
        ASSERT_TRUE(silent[i]->WaitClosed(5s)) << i << "\n" << f.daemon->Log();
    EXPECT_FALSE(silent[over]->WaitClosed(100ms));
    EXPECT_TRUE(f.daemon->WaitForLog(
        fmt::format("more than {} slave connections in handshake: closing the oldest", bound)));
    // The daemon holds about a descriptor per connection within the bound, none for the rest.
    EXPECT_LT(OpenDescriptors(f.daemon->Pid()), bound + 30);
    // An agent that handshakes at once gets through all the same (and closes one more).
    ExpectOthersServed();

    // At the deadline every silent connection is closed, and the count is told once.
    for (size_t i = 0; i < silent.size(); ++i)
        ASSERT_TRUE(silent[i]->WaitClosed(utils::kSlaveHandshakeTimeout + 15s)) << i;
    EXPECT_TRUE(f.daemon->WaitForLog(fmt::format("slave handshake timed out after {} sec",
                                                 utils::kSlaveHandshakeTimeout.count())));
    EXPECT_TRUE(f.daemon->WaitForLog(
        fmt::format("closed {} slave connections still in handshake", over + 1)))
        << f.daemon->Log();
    EXPECT_EQ(f.daemon->CountInLog("more than"), 1u);
    EXPECT_EQ(f.daemon->CountInLog("slave occur error in handshake"), 0u);
    ExpectOthersServed();
}

TEST_F(Hostile, TricklingSlaveDoesNotHoldOthersUp) {
    auto slow = std::make_unique<SlaveClient>(f.socketPath);
    auto fast = Connect(401);
    const std::string stream = Message("tolvaren", R"({"version":1,"pid":400})") +
                               Message("record_text", RecordText("slow-one"));
    // One byte at a time, and between any two of them another slave is served at once: the
    // daemon never waits on the slow slave's next byte.
    for (size_t i = 0; i < stream.size(); ++i) {
        ASSERT_TRUE(slow->SendRaw(stream.substr(i, 1)));
        const std::string text = "fast-" + std::to_string(i);
        ASSERT_TRUE(fast->Send("record_text", RecordText(text)));
        ASSERT_TRUE(TextArrives(text)) << "after byte " << i << "\n" << f.daemon->Log();
    }
    EXPECT_TRUE(TextArrives("slow-one"));
}

// A data server that greets, takes the session request, accepts the session and then reads
// nothing more. Accepts further connections on request.
class StallingServer {
  public:
    StallingServer() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A small receive buffer leaves less for the kernel to absorb before the daemon queues.
        int small = 4096;
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~StallingServer() {
        for (int fd : connections) ::close(fd);
        ::close(listener);
    }

    // Accepts one connection and opens its session; false when that fails within the timeout.
    bool AcceptSession(std::chrono::milliseconds timeout = kGenerousWait) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return false;
        connections.push_back(fd);
        return tools::AcceptSessionOn(fd, timeout);
    }

    // Reads from connection `index` until `needle` has been seen, the stream ends or the timeout
    // passes; returns what it read.
    std::string ReadUntil(size_t index, std::string_view needle,
                          std::chrono::milliseconds timeout = kGenerousWait) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string seen;
        char chunk[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{connections[index], POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            ssize_t n = ::read(connections[index], chunk, sizeof chunk);
            if (n <= 0) break;
            seen.append(chunk, static_cast<size_t>(n));
            if (seen.find(needle, seen.size() - n >= needle.size() ? seen.size() - n - needle.size()
                                                                   : 0) != std::string::npos)
                break;
        }
        return seen;
    }

    size_t Accepted() const { return connections.size(); }

    uint16_t port = 0;

  private:
    int listener = -1;
    std::vector<int> connections;
};

// The numbers of the "n00042-" marks in a byte stream, in the order they appear.
std::vector<int> Marks(const std::string& bytes) {
    std::vector<int> marks;
    for (size_t at = bytes.find("n"); at != std::string::npos; at = bytes.find("n", at + 1)) {
        if (at + 7 > bytes.size() || bytes[at + 6] != '-') continue;
        const std::string digits = bytes.substr(at + 1, 5);
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        marks.push_back(std::stoi(digits));
    }
    return marks;
}

// A data server that stops reading without closing: no slave waits, the write deadline gives the
// link up, and what the kernel had not taken goes out on the next session, in order.
TEST(HostileDataServer, ServerThatStopsReadingIsReplacedAndNothingUnwrittenIsLost) {
    StallingServer server;
    DaemonFixture f(ConfigFor(server.port));
    f.Start({"debug"});
    ASSERT_TRUE(server.AcceptSession());
    ASSERT_TRUE(f.daemon->WaitForLog("data server session created")) << f.daemon->Log();

    // About 12 MB of numbered records: more than the kernel's buffers take, less than the queue.
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake(77));
    const std::string filler(7900, 'q');
    constexpr int kRecords = 1500;
    for (int i = 0; i < kRecords; ++i) {
        ASSERT_TRUE(slave.Send("record_text", RecordText(fmt::format("n{:05}-{}", i, filler))));
    }
    // The daemon has read all of it although the server reads nothing.
    const auto readBy = std::chrono::steady_clock::now() + kGenerousWait;
    while (slave.Unread() > 0 && std::chrono::steady_clock::now() < readBy)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(slave.Unread(), 0u);

    // The write deadline or TCP's own timeout of a zero window, both 30 s, whichever is first.
    ASSERT_TRUE(f.daemon->WaitForLog("failed to write data server", 60s))
        << f.daemon->Log().substr(0, 2000);
    ASSERT_TRUE(server.AcceptSession()) << f.daemon->Log().substr(0, 2000);
    ASSERT_TRUE(f.daemon->WaitForLog("data server session created", kGenerousWait, 2));
    const std::string last = fmt::format("n{:05}-", kRecords - 1);
    const std::string before = server.ReadUntil(0, "\xff\xff");  // what the kernel took
    const std::string after = server.ReadUntil(1, last);
    ASSERT_NE(after.find(last), std::string::npos) << f.daemon->Log().substr(0, 2000);

    const std::vector<int> taken = Marks(before);
    const std::vector<int> resent = Marks(after);
    ASSERT_FALSE(resent.empty());
    EXPECT_TRUE(std::is_sorted(resent.begin(), resent.end()));
    // Every record is on one connection or the other; at most the one cut short is on both.
    std::vector<bool> seen(kRecords);
    for (int mark : taken) seen[mark] = true;
    for (int mark : resent) seen[mark] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
    EXPECT_TRUE(taken.empty() || resent.front() >= taken.back());

    const long peak = PeakResidentKiB(f.daemon->Pid());
    std::printf("daemon peak resident memory: %ld KiB; %zu records taken by the kernel\n", peak,
                taken.size());
    EXPECT_LT(peak, kMemoryBoundKiB);
    EXPECT_TRUE(f.daemon->Running());
}

}  // namespace
}  // namespace tolvaren::testing
