// The data-server link on real faults: a server that accepts and stays silent, one that never
// answers the session request, an outage while slaves keep sending, a queue that overflows, and a
// peer that stops acknowledging. Slaves are never held up by any of it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <numeric>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "e2e/session_fixture.h"
#include "load/workload.h"
#include "support/test_transaction.h"
#include "support/text_records.h"

namespace tolvaren::testing {
namespace {

std::string ConfigWith(uint16_t port, std::string_view extra) {
    return ConfigFor(port) + std::string(extra);
}

// A slave that sends numbered text records from a thread of its own until stopped, and keeps the
// numbers it sent while `outage` was set.
class SendingSlave {
  public:
    SendingSlave(const std::string& socketPath, int number, const std::atomic<bool>& serverDown)
        : client(socketPath), id(number), outage(serverDown) {
        EXPECT_TRUE(client.Handshake(1000 + number));
        thread = std::thread([this] { run(); });
    }
    ~SendingSlave() { Stop(); }

    void Stop() {
        stop = true;
        if (thread.joinable()) thread.join();
    }

    static std::string Mark(int id, int seq) { return fmt::format("s{:02}-{:06}", id, seq); }

    SlaveClient client;
    const int id;
    std::vector<int> sentInOutage;
    int sent = 0;

  private:
    void run() {
        while (!stop) {
            const bool down = outage;
            if (!client.Send("record_text", RecordText(Mark(id, sent)))) return;
            if (down) sentInOutage.push_back(sent);
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    const std::atomic<bool>& outage;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Watches how long each slave's socket holds bytes the daemon has not read.
class UnreadWatch {
  public:
    explicit UnreadWatch(std::vector<std::unique_ptr<SendingSlave>>& watched) : slaves(watched) {
        thread = std::thread([this] { run(); });
    }
    ~UnreadWatch() {
        stop = true;
        thread.join();
    }
    std::chrono::milliseconds Longest() const { return longest; }

  private:
    void run() {
        using Clock = std::chrono::steady_clock;
        std::vector<std::optional<Clock::time_point>> since(slaves.size());
        while (!stop) {
            const auto now = Clock::now();
            for (size_t i = 0; i < slaves.size(); ++i) {
                if (slaves[i]->client.Unread() == 0) {
                    since[i].reset();
                } else if (!since[i]) {
                    since[i] = now;
                } else {
                    longest = std::max(
                        longest.load(),
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - *since[i]));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::vector<std::unique_ptr<SendingSlave>>& slaves;
    std::atomic<bool> stop{false};
    std::atomic<std::chrono::milliseconds> longest{std::chrono::milliseconds(0)};
    std::thread thread;
};

bool IsSessionRequest(const Frame& f) {
    return IsRecord(f, 1, 1);
}

// A daemon with a session on a data server that a test can take away and bring back on its port.
struct OutageFixture {
    std::unique_ptr<FakeDataServer> server = std::make_unique<FakeDataServer>();
    const uint16_t port = server->Port();
    DaemonFixture f;

    explicit OutageFixture(std::string_view extraConfig = "") : f(ConfigWith(port, extraConfig)) {
        f.Start({"debug"});
        Accept(SessionRequest(), 1);
    }

    // The session request on the server's first connection.
    Frame SessionRequest(std::chrono::milliseconds timeout = 15s) {
        auto request = server->WaitForFrame(0, IsSessionRequest, timeout);
        EXPECT_TRUE(request) << f.daemon->Log();
        return request.value_or(Frame{});
    }
    // Accepts it; `sessions` counts the sessions created so far, this one included.
    void Accept(const Frame& request, size_t sessions) {
        ASSERT_TRUE(server->Send(0, ResponseFrame(request.RequestId(), 1, SessionResult("OK"))));
        ASSERT_TRUE(f.daemon->WaitForLog("data server session created", kGenerousWait, sessions));
    }
    void TakeAway() { server.reset(); }
    void BringBack() { server = std::make_unique<FakeDataServer>(PrefaceMode::Whole, port); }
};

TEST(Link, ServerThatNeverSendsThePrefaceIsGivenUpAndRetried) {
    FakeDataServer server(PrefaceMode::None);
    DaemonFixture f(ConfigFor(server.Port()));
    f.Start({"debug"});
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake(5));
    ASSERT_TRUE(slave.Send("record_text", RecordText("while-silent")));
    const std::string timedOut =
        fmt::format("data server preface timed out after 10 sec (127.0.0.1:{})", server.Port());
    ASSERT_TRUE(f.daemon->WaitForLog(timedOut, 15s)) << f.daemon->Log();
    ASSERT_TRUE(f.daemon->WaitForLog("retry to connect data server after 10 sec"));
    EXPECT_TRUE(server.WaitForClosed(0));
    EXPECT_EQ(slave.Unread(), 0u);  // served throughout

    server.SetPrefaceMode(PrefaceMode::Whole);
    auto request = server.WaitForFrame(
        1, [](const Frame& fr) { return IsRecord(fr, 1, 1); }, 15s);
    ASSERT_TRUE(request) << f.daemon->Log();
    ASSERT_TRUE(server.Send(1, ResponseFrame(request->RequestId(), 1, SessionResult("OK"))));
    ASSERT_TRUE(f.daemon->WaitForLog("data server session created"));
    ASSERT_TRUE(WaitForText(server, 1, "while-silent"));
    EXPECT_EQ(server.Connections(), 2u);
}

TEST(Link, SessionRequestNeverAnsweredIsGivenUpAndRetried) {
    SessionFixture f;
    f.periods = ShortPeriods();
    f.Start({"debug"});
    ASSERT_TRUE(f.server.WaitForFrame(0, [](const Frame& fr) { return IsRecord(fr, 1, 1); }));
    const std::string timedOut = fmt::format(
        "data server session response timed out after 15 sec (127.0.0.1:{})", f.server.Port());
    ASSERT_TRUE(f.daemon->WaitForLog(timedOut, 20s)) << f.daemon->Log();
    EXPECT_TRUE(f.server.WaitForClosed(0));
    ASSERT_TRUE(f.server.WaitForConnections(2));
    f.AcceptSession(1);
    ASSERT_TRUE(f.daemon->WaitForLog("data server session created")) << f.daemon->Log();
    EXPECT_TRUE(f.WaitForRecord(722, 2, "00 00 00 05", 1));
    // Nothing was sent before the session: no record on the connection that was given up.
    EXPECT_TRUE(f.Records(722, 1, 0).empty());
    EXPECT_TRUE(f.Records(722, 2, 0).empty());
}

// Twenty slaves send all along while the data server is away for 15 seconds. None is held up;
// one new session carries everything sent during the outage, in order, before anything newer.
TEST(Link, OutageLosesNothingAndHoldsNoSlaveUp) {
    OutageFixture o;
    DaemonFixture& f = o.f;
    std::atomic<bool> outage{false};
    std::vector<std::unique_ptr<SendingSlave>> slaves;
    for (int i = 0; i < 20; ++i)
        slaves.push_back(std::make_unique<SendingSlave>(f.socketPath, i, outage));
    UnreadWatch watch(slaves);
    std::this_thread::sleep_for(1s);

    o.TakeAway();
    ASSERT_TRUE(f.daemon->WaitForLog("failed to read data server"));
    outage = true;
    std::this_thread::sleep_for(15s);
    o.BringBack();
    const Frame request = o.SessionRequest();
    outage = false;
    o.Accept(request, 2);
    std::this_thread::sleep_for(1s);
    FakeDataServer* server = o.server.get();
    for (auto& slave : slaves) slave->Stop();

    // Everything sent has arrived once the last mark of each slave is there.
    for (auto& slave : slaves) {
        const std::string last = SendingSlave::Mark(slave->id, slave->sent - 1);
        ASSERT_TRUE(WaitForText(*server, 0, last)) << last;
    }
    std::map<int, std::vector<int>> received;  // per slave, in the order received
    for (const std::string& text : Texts(server->Frames(0))) {
        int id = 0, seq = 0;
        if (std::sscanf(text.c_str(), "s%d-%d", &id, &seq) == 2) received[id].push_back(seq);
    }
    for (auto& slave : slaves) {
        SCOPED_TRACE(slave->id);
        const std::vector<int>& got = received[slave->id];
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
        ASSERT_FALSE(slave->sentInOutage.empty());
        for (int seq : slave->sentInOutage)
            EXPECT_TRUE(std::binary_search(got.begin(), got.end(), seq)) << seq;
        // Everything newer too, without a gap.
        for (int seq = slave->sentInOutage.front(); seq < slave->sent; ++seq)
            ASSERT_TRUE(std::binary_search(got.begin(), got.end(), seq)) << seq;
    }
    EXPECT_EQ(server->Connections(), 1u);
    EXPECT_EQ(f.daemon->CountInLog("data server connected"), 2u) << f.daemon->Log();
    RecordProperty("longest_unread_ms", std::to_string(watch.Longest().count()));
    std::printf("longest time a slave's bytes waited unread: %lld ms\n",
                static_cast<long long>(watch.Longest().count()));
    // A daemon that held slaves up for the link would leave bytes unread for the outage's length;
    // a loaded machine can delay any read by a few hundred milliseconds.
    EXPECT_LT(watch.Longest(), 3s);
}

// Slaves that send standard transactions as fast as they can to a server that keeps up: the daemon
// must not read faster than its own writer gets to write, or the queue fills and drops what a
// healthy link could carry. The flood's records (about 37 MB) are well over the queue's bound, so
// a writer that did not get its turn would drop many; the bound is raised a little over the
// default so that a test server that falls behind for a moment on a busy machine drops none.
TEST(Link, AFloodOfSlavesIsCarriedWholeByAServerThatKeepsUp) {
    SessionFixture f;
    f.configPath =
        f.dir.Write("tolvaren.ini", ConfigFor(f.server.Port()) + "outage_buffer_kib = 24576\n");
    f.StartWithSession({"debug"});
    constexpr int kSlaves = 10;
    constexpr size_t kTransactions = 2000;
    const load::TransactionTemplate transaction;
    std::vector<std::thread> senders;
    for (int id = 0; id < kSlaves; ++id) {
        senders.emplace_back([&, id] {
            SlaveClient slave(f.socketPath);
            if (!slave.Handshake(2000 + id)) return;
            std::string burst = transaction.Repeat(kTransactions);
            for (size_t i = 0; i < kTransactions; ++i)
                transaction.Stamp(burst, i, load::MakeTxid(0, static_cast<uint64_t>(id), i));
            slave.SendRaw(burst);
            slave.WaitClosed(120s);  // keeps the link until the test ends
        });
    }
    // Counted as the frames come, so that the test's own reading does not slow the server down:
    // the flood is meant to meet a server that keeps up.
    size_t seen = 0;
    size_t offset = protocol::Preface.size();
    auto countNew = [&] {
        const Bytes bytes = f.server.ReceivedFrom(0, offset);
        size_t at = 0;
        while (const size_t whole =
                   protocol::WholeFrameSize(bytes.data() + at, bytes.size() - at)) {
            const Frame fr{Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(at + whole))};
            const Bytes p = fr.RequestParam();
            seen += IsRecord(fr, 722, 2) && p.size() > 4 && p[3] == 0x06 && p[2] == 0;
            at += whole;
        }
        offset += at;
    };
    for (auto until = std::chrono::steady_clock::now() + 90s;
         seen < kSlaves * kTransactions && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(200ms);
        countNew();
    }
    f.daemon->Signal(SIGTERM);
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(seen, kSlaves * kTransactions);
}

// With the queue off, what is sent while there is no session is dropped, as without a queue.
TEST(Link, WithoutTheQueueAnOutageDropsWhatWasSent) {
    OutageFixture o("outage_buffer_kib = 0\n");
    DaemonFixture& f = o.f;
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake(9));

    o.TakeAway();
    ASSERT_TRUE(f.daemon->WaitForLog("retry to connect data server after 10 sec"));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(slave.Send("record_text", RecordText(fmt::format("down-{}", i))));
    o.BringBack();
    o.Accept(o.SessionRequest(), 2);
    FakeDataServer* server = o.server.get();
    ASSERT_TRUE(slave.Send("record_text", RecordText("up-again")));
    ASSERT_TRUE(WaitForText(*server, 0, "up-again"));
    EXPECT_EQ(Texts(server->Frames(0)), std::vector<std::string>{"up-again"});
    EXPECT_EQ(f.daemon->Log().find("record queue full"), std::string::npos);
}

// A queue too small for the outage keeps whole commands (three GC records each) and counts what it
// dropped in one line when the session returns.
TEST(Link, OverflowDropsWholeCommandsAndCountsThem) {
    OutageFixture o("outage_buffer_kib = 2\n");
    DaemonFixture& f = o.f;
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake(9));

    o.TakeAway();
    ASSERT_TRUE(f.daemon->WaitForLog("retry to connect data server after 10 sec"));
    constexpr int kCommands = 100;
    for (int i = 0; i < kCommands; ++i) {
        ASSERT_TRUE(slave.Send("record_metric",
                               fmt::format(R"({{"gc_time":{},"gc_count":{},"gc_gen_time":[1,2],)"
                                           R"("db_connection":[3,1]}})",
                                           1000 + i, 1000 + i)));
    }
    ASSERT_TRUE(slave.Send("record_text", RecordText("last")));  // read once the rest is
    o.BringBack();
    o.Accept(o.SessionRequest(), 2);
    FakeDataServer* server = o.server.get();
    ASSERT_TRUE(f.daemon->WaitForLog("record queue full: ")) << f.daemon->Log();
    // The loops' first records go behind what was kept.
    ASSERT_TRUE(server->WaitForFrame(0, [](const Frame& fr) {
        Bytes p = fr.RequestParam();
        return IsRecord(fr, 722, 2) && p.size() > 4 && p[3] == 0x05;
    }));

    // GC time (kind 17), count (18) and generation times (19), in that order for each command.
    std::vector<uint32_t> kinds;
    for (const Frame& fr : server->Frames(0)) {
        if (!IsRecord(fr, 722, 2)) continue;
        Bytes p = fr.RequestParam();
        const uint32_t kind = protocol::LoadU32(p.data());
        if (kind >= 17 && kind <= 19) kinds.push_back(kind);
    }
    ASSERT_FALSE(kinds.empty());
    ASSERT_EQ(kinds.size() % 3, 0u);
    for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(kinds[i], 17 + i % 3) << i;
    const size_t kept = kinds.size() / 3;
    EXPECT_LT(kept, size_t{kCommands});
    const std::vector<std::string> texts = Texts(server->Frames(0));
    const size_t lastKept = std::count(texts.begin(), texts.end(), "last");
    std::smatch counted;
    const std::string log = f.daemon->Log();
    ASSERT_TRUE(
        std::regex_search(log, counted, std::regex(R"(record queue full: (\d+) commands)")));
    EXPECT_EQ(std::stoul(counted[1]) + kept + lastKept, size_t{kCommands} + 1) << log;
}

// A data server that stops reading in the middle of a session: once the queue and the socket
// buffers are full, the commands that do not fit are dropped, and that is told while it goes on,
// with counts, not only when a next session begins.
TEST(Link, DropsDuringALiveSessionAreToldWhileTheyHappen) {
    FakeDataServer server;
    DaemonFixture f(ConfigWith(server.Port(), "outage_buffer_kib = 64\n"));
    f.periods = agent::Periods{};
    f.periods->lossReport = 500ms;
    f.Start({"debug"});
    auto request = server.WaitForFrame(0, IsSessionRequest);
    ASSERT_TRUE(request) << f.daemon->Log();
    ASSERT_TRUE(server.Send(0, ResponseFrame(request->RequestId(), 1, SessionResult("OK"))));
    ASSERT_TRUE(f.daemon->WaitForLog("data server session created"));
    server.StopReading();

    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake(9));
    const std::string text = RecordText(std::string(4000, 'x'));
    // The queue's bound while a session is up plus what the kernel buffers on both ends.
    const auto until = std::chrono::steady_clock::now() + kGenerousWait * 2;
    int sent = 0;
    while (f.daemon->CountInLog("dropped in the last") == 0 &&
           std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 100; ++i, ++sent) ASSERT_TRUE(slave.Send("record_text", text));
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(f.daemon->WaitForLog("dropped in the last 0.5 sec")) << sent << "\n"
                                                                     << f.daemon->Log();
    EXPECT_TRUE(std::regex_search(
        f.daemon->Log(), std::regex(R"(record queue full: [1-9]\d* commands \(\d+ bytes\))")));
    // Once the slave stops sending the spell ends with its totals.
    ASSERT_TRUE(f.daemon->WaitForLog("record queue takes commands again: ")) << f.daemon->Log();
    EXPECT_EQ(f.daemon->CountInLog("dropped while the data server was away"), 0u)
        << f.daemon->Log();
}

// Resident memory of a process, in bytes (0 when it cannot be read).
size_t ResidentBytes(pid_t pid) {
    const std::string status = ReadFile(fmt::format("/proc/{}/status", pid));
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

// The queue swells over an outage; once the next session drained it, its memory goes back to the
// system rather than staying with the daemon for good.
TEST(Link, ADrainedBacklogGivesItsMemoryBack) {
#ifdef TOLVAREN_SANITIZED
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
#endif
    OutageFixture o;
    DaemonFixture& f = o.f;
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake(9));
    ASSERT_TRUE(slave.Send("record_text", RecordText("before")));
    ASSERT_TRUE(WaitForText(*o.server, 0, "before"));
    const size_t idle = ResidentBytes(f.daemon->Pid());
    ASSERT_GT(idle, 0u);

    o.TakeAway();
    ASSERT_TRUE(f.daemon->WaitForLog("retry to connect data server after 10 sec"));
    constexpr int kCommands = 60000;  // about 12 MiB queued
    for (int i = 0; i < kCommands; ++i) {
        ASSERT_TRUE(slave.Send("record_metric",
                               fmt::format(R"({{"gc_time":{},"gc_count":{},"gc_gen_time":[1,2],)"
                                           R"("db_connection":[3,1]}})",
                                           i, i)));
    }
    ASSERT_TRUE(slave.Send("record_text", RecordText("last")));
    ASSERT_TRUE(WaitUntil([&] { return slave.Unread() == 0; }, kGenerousWait));
    const size_t peak = ResidentBytes(f.daemon->Pid());
    o.BringBack();
    o.Accept(o.SessionRequest(), 2);
    ASSERT_TRUE(WaitForText(*o.server, 0, "last", kGenerousWait * 2)) << f.daemon->Log();
    constexpr size_t kSlack = 4 * 1024 * 1024;
    EXPECT_TRUE(WaitUntil([&] { return ResidentBytes(f.daemon->Pid()) < idle + kSlack; }))
        << "idle " << idle << ", peak " << peak << ", now " << ResidentBytes(f.daemon->Pid());
    std::printf("resident: idle %zu KiB, peak %zu KiB, drained %zu KiB\n", idle / 1024, peak / 1024,
                ResidentBytes(f.daemon->Pid()) / 1024);
}

// ---- A peer that stops acknowledging ----

// A network namespace of the test's own, with the loopback up; the daemon and the data server run
// inside it, and a packet filter there stands for a server host that has gone away.
class NetworkNamespace {
  public:
    NetworkNamespace() : name(fmt::format("tlv-test-{}", ::getpid())) {
        if (::geteuid() != 0 ||
            std::system("command -v ip >/dev/null && command -v nft >/dev/null") != 0)
            return;
        std::system(("ip netns del " + name + " 2>/dev/null").c_str());
        if (Run("ip netns add " + name) && Run("ip netns exec " + name + " ip link set lo up") &&
            Exec("nft add table inet tlvtest") &&
            Exec("nft add chain inet tlvtest out '{ type filter hook output priority 0; }'")) {
            fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        }
    }
    ~NetworkNamespace() {
        if (fd >= 0) ::close(fd);
        std::system(("ip netns del " + name + " 2>/dev/null").c_str());
    }
    bool Usable() const { return fd >= 0; }

    // Runs `make` with this thread inside the namespace: sockets it opens and processes it forks
    // belong to the namespace.
    template <typename Make>
    auto Inside(Make make) {
        const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::setns(fd, CLONE_NEWNET), 0);
        auto made = make();
        EXPECT_EQ(::setns(home, CLONE_NEWNET), 0);
        ::close(home);
        return made;
    }

    bool Exec(const std::string& command) { return Run("ip netns exec " + name + " " + command); }

  private:
    static bool Run(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }

    std::string name;
    int fd = -1;
};

// Per mark "sNN-SSSSSS", the sequence numbers in the order the server received them.
std::map<int, std::vector<int>> MarksReceived(const FakeDataServer& server) {
    std::map<int, std::vector<int>> received;
    for (const std::string& text : Texts(server.Frames(0))) {
        int id = 0, seq = 0;
        if (std::sscanf(text.c_str(), "s%d-%d", &id, &seq) == 2) received[id].push_back(seq);
    }
    return received;
}

// Waits until the daemon has read everything the slave sent.
bool ReadWhole(const SlaveClient& slave) {
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (slave.Unread() > 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One agent floods during an outage and fills the queue; a quiet agent's transactions, sent while
// it is full, push the flooder's newest out instead of being dropped. `padding` makes each flood
// record's text that long, with `noise` its characters do not repeat (so that a spool's
// compression does not make the flood small).
void FloodDuringAnOutage(std::string_view config, int padding, bool noise) {
    OutageFixture o(config);
    DaemonFixture& f = o.f;
    SlaveClient flooder(f.socketPath);
    ASSERT_TRUE(flooder.Handshake(7));
    SlaveClient quiet(f.socketPath);
    ASSERT_TRUE(quiet.Handshake(8));

    o.TakeAway();
    ASSERT_TRUE(f.daemon->WaitForLog("retry to connect data server after 10 sec"));
    int flooded = 0;
    uint64_t state = 0x9E3779B97F4A7C15;
    const auto text = [&] {
        std::string t = fmt::format("flood-{:06}-", flooded);
        static constexpr std::string_view kDigits =
            "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        for (int i = 0; i < padding; ++i) {
            state = state * 6364136223846793005 + 1442695040888963407;
            t += noise ? kDigits[(state >> 33) % kDigits.size()] : '-';
        }
        return t;
    };
    const auto flood = [&](int commands) {
        for (int i = 0; i < commands; ++i, ++flooded) {
            // Texts the daemon has not seen, so that each one is a record to keep.
            if (!flooder.Send("record_text", RecordText(text()))) return false;
        }
        return ReadWhole(flooder);
    };
    ASSERT_TRUE(flood(3000));  // several times what the queue holds
    constexpr size_t kTransactions = 100;
    for (size_t i = 0; i < kTransactions; ++i) {
        ASSERT_TRUE(quiet.Send("end_transaction", kTestTransaction));
        if (i % 10 == 9) {
            ASSERT_TRUE(flood(100));
        }
    }
    ASSERT_TRUE(ReadWhole(quiet));
    // The flooder goes on; by the time the daemon has read all of that, it has long carried out
    // what the quiet agent sent before.
    ASSERT_TRUE(flood(3000));

    o.BringBack();
    o.Accept(o.SessionRequest(), 2);
    FakeDataServer* server = o.server.get();
    ASSERT_TRUE(f.daemon->WaitForLog("record queue full: ")) << f.daemon->Log();
    ASSERT_TRUE(quiet.Send("record_text", RecordText("quiet-last")));
    ASSERT_TRUE(WaitForText(*server, 0, "quiet-last"));
    size_t transactions = 0;
    for (const Frame& fr : server->Frames(0)) {
        const Bytes p = fr.RequestParam();
        if (IsRecord(fr, 722, 2) && p.size() >= 4 && protocol::LoadU32(p.data()) == 6)
            ++transactions;
    }
    EXPECT_EQ(transactions, kTransactions) << f.daemon->Log();
}

TEST(Link, AFloodDuringAnOutageLeavesAQuietAgentsTransactionsWhole) {
    FloodDuringAnOutage("outage_buffer_kib = 256\n", 200, false);
}

// The same with a spool: the flood fills memory and the spool, and the flooder gives way in both.
TEST(Link, AFloodDuringAnOutageLeavesAQuietAgentsTransactionsWholeWithASpool) {
    TempDir spool;
    FloodDuringAnOutage(
        fmt::format("outage_buffer_kib = 64\nspool_dir = {}/spool\nspool_max_mib = 1\n",
                    spool.Path()),
        1000, true);
}

std::string SpoolConfig(const TempDir& spool) {
    return fmt::format("outage_buffer_kib = 4\nspool_dir = {}/spool\n", spool.Path());
}

// Far more than the 4 KiB memory queue holds: without the spool most would be dropped.
constexpr int kSpooledCommands = 600;

TEST(Link, OutageBeyondTheMemoryQueueIsCarriedWholeThroughTheSpool) {
    TempDir spool;
    OutageFixture o(SpoolConfig(spool));
    DaemonFixture& f = o.f;
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake(9));

    o.TakeAway();
    ASSERT_TRUE(f.daemon->WaitForLog("retry to connect data server after 10 sec"));
    for (int i = 0; i < kSpooledCommands; ++i)
        ASSERT_TRUE(slave.Send("record_text", RecordText(SendingSlave::Mark(1, i))));
    o.BringBack();
    o.Accept(o.SessionRequest(), 2);
    ASSERT_TRUE(slave.Send("record_text", RecordText(SendingSlave::Mark(1, kSpooledCommands))));
    FakeDataServer& server = *o.server;
    ASSERT_TRUE(WaitForText(server, 0, SendingSlave::Mark(1, kSpooledCommands))) << f.daemon->Log();

    std::vector<int> expected(kSpooledCommands + 1);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(MarksReceived(server)[1], expected);
    EXPECT_EQ(f.daemon->CountInLog("record queue full"), 0u) << f.daemon->Log();
}

TEST(Link, StopDuringAnOutageKeepsTheQueueForTheNextStart) {
    TempDir spool;
    std::vector<int> expected;
    {
        OutageFixture o(SpoolConfig(spool));
        DaemonFixture& f = o.f;
        SlaveClient slave(f.socketPath);
        ASSERT_TRUE(slave.Handshake(9));
        o.TakeAway();
        ASSERT_TRUE(f.daemon->WaitForLog("retry to connect data server after 10 sec"));
        for (int i = 0; i < kSpooledCommands; ++i) {
            ASSERT_TRUE(slave.Send("record_text", RecordText(SendingSlave::Mark(1, i))));
            expected.push_back(i);
        }
        // At once: what the agent handed over is kept, taken by the daemon or not yet.
        f.daemon->Signal(SIGTERM);
        ASSERT_EQ(f.daemon->WaitExit(kGenerousWait), std::optional<int>(0)) << f.daemon->Log();
        EXPECT_EQ(f.daemon->CountInLog("in the spool"), 1u) << f.daemon->Log();
    }
    OutageFixture o(SpoolConfig(spool));
    DaemonFixture& f = o.f;
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake(9));
    ASSERT_TRUE(slave.Send("record_text", RecordText(SendingSlave::Mark(1, kSpooledCommands))));
    expected.push_back(kSpooledCommands);
    FakeDataServer& server = *o.server;
    ASSERT_TRUE(WaitForText(server, 0, SendingSlave::Mark(1, kSpooledCommands))) << f.daemon->Log();
    EXPECT_EQ(MarksReceived(server)[1], expected);
}

TEST(Link, PeerThatStopsAcknowledgingIsFoundWithinTheUserTimeout) {
    NetworkNamespace ns;
    if (!ns.Usable()) GTEST_SKIP() << "needs root, ip and nft to make a network namespace";
    auto server = ns.Inside([] { return std::make_unique<FakeDataServer>(); });
    DaemonFixture f(ConfigFor(server->Port()));
    ns.Inside([&] { return &f.Start({"debug"}); });
    auto request = server->WaitForFrame(0, [](const Frame& fr) { return IsRecord(fr, 1, 1); });
    ASSERT_TRUE(request) << f.daemon->Log();
    ASSERT_TRUE(server->Send(0, ResponseFrame(request->RequestId(), 1, SessionResult("OK"))));
    ASSERT_TRUE(f.daemon->WaitForLog("data server session created"));
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake(9));

    // Nothing from the server reaches the daemon any more, acknowledgements included.
    const auto cut = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        ns.Exec(fmt::format("nft add rule inet tlvtest out tcp sport {} drop", server->Port())));
    ASSERT_TRUE(slave.Send("record_text", RecordText("into-the-void")));
    ASSERT_TRUE(f.daemon->WaitForLog("failed to read data server", 60s)) << f.daemon->Log();
    const auto found = std::chrono::steady_clock::now() - cut;
    std::printf("half-open link found broken after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(found).count()));
    EXPECT_LT(found, 40s);
    ASSERT_TRUE(slave.Send("record_text", RecordText("after-the-break")));

    // The next attempt cannot connect until the filter goes; then the new session carries it.
    ASSERT_TRUE(f.daemon->WaitForLog("timed out after 10 sec", 20s)) << f.daemon->Log();
    ASSERT_TRUE(ns.Exec("nft flush chain inet tlvtest out"));
    // Connections the daemon gave up on may reach the server late; the next session request is on
    // whichever comes after the first.
    std::optional<size_t> next;
    for (auto until = std::chrono::steady_clock::now() + 25s;
         !next && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
        for (size_t i = 1; i < server->Connections(); ++i) {
            for (const Frame& fr : server->Frames(i)) {
                if (IsRecord(fr, 1, 1)) {
                    next = i;
                    request = fr;
                }
            }
        }
    }
    ASSERT_TRUE(next) << f.daemon->Log();
    ASSERT_TRUE(server->Send(*next, ResponseFrame(request->RequestId(), 1, SessionResult("OK"))));
    ASSERT_TRUE(f.daemon->WaitForLog("data server session created", 10s, 2));
    EXPECT_TRUE(WaitForText(*server, *next, "after-the-break")) << f.daemon->Log();
}

}  // namespace
}  // namespace tolvaren::testing
