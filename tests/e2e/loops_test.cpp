#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "e2e/session_fixture.h"

namespace tolvaren::testing {
namespace {

// A proc tree for HOST_PROC: a host with the figures of the worked examples and two processes,
// 4242 (150 MiB resident, 25 s of CPU in its 100 s of life) and 4243 (50.5 MiB, idle).
struct FakeProc {
    TempDir root;
    const std::chrono::steady_clock::time_point made = std::chrono::steady_clock::now();

    FakeProc() {
        const long page = ::sysconf(_SC_PAGESIZE);
        const long boot = static_cast<long>(std::time(nullptr)) - 1000;
        root.Write("loadavg", "0.50 0.40 0.30 1/100 1234\n");
        root.Write("meminfo",
                   "MemTotal:        8388608 kB\nMemFree:         2097152 kB\n"
                   "Buffers:          524288 kB\nCached:          1048576 kB\n");
        root.Write("stat", "cpu  600 0 300 9000 100 0 0\ncpu0 600 0 300 9000 100 0 0\nbtime " +
                               std::to_string(boot) + "\n");
        ::mkdir(root.File("self").c_str(), 0755);
        root.Write("self/cgroup", "0::/user.slice\n");
        Process(4242, 2000, 500, 90000, 150L * 1048576 / page);
        Process(4243, 0, 0, 1000, 52953088L / page);
    }

    void Process(int pid, long utime, long stime, long starttime, long residentPages) {
        std::string dir = std::to_string(pid);
        ::mkdir(root.File(dir).c_str(), 0755);
        root.Write(dir + "/stat", std::to_string(pid) + " (python app) S 1 1 1 0 -1 0 0 0 0 0 " +
                                      std::to_string(utime) + " " + std::to_string(stime) +
                                      " 0 0 20 0 1 0 " + std::to_string(starttime) +
                                      " 1000 100 0 0 0 0\n");
        root.Write(dir + "/statm", "1000 " + std::to_string(residentPages) + " 10 10 0 100 0\n");
    }
};

float FloatAt(const Bytes& b, size_t at) {
    uint32_t bits =
        uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

TEST(AgentLoop, SendsHostAndProcessFiguresEachSecond) {
    FakeProc proc;
    SessionFixture f;
    DaemonProcess::Options options;
    options.env = {{"HOST_PROC", proc.root.Path()}};
    f.StartWithSession({}, options);
    SlaveClient a(f.socketPath), b(f.socketPath), gone(f.socketPath);
    ASSERT_TRUE(a.Handshake(4242) && b.Handshake(4243) && gone.Handshake(9999));
    ASSERT_TRUE(a.Send("record_metric", R"({"db_connection":[3,1]})"));
    ASSERT_TRUE(b.Send("record_metric", R"({"db_connection":[4,2]})"));
    ASSERT_TRUE(gone.Send("record_metric", R"({"db_connection":[100,100]})"));

    auto connections = f.WaitForRecord(722, 1, "00 CE 03 00 00 00 01 07 00 00 07 07 00 00 03");
    ASSERT_TRUE(connections) << f.daemon->Log();
    // The process has lived 100 s and the part of a second the boot time was cut to when the tree
    // was made, and as long again as the cycle took to come.
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - proc.made).count();
    // The records of that cycle, in order: CPU shares, the five metrics, the connections (the
    // other loop's records may stand between them).
    std::vector<Frame> frames = f.server.Frames(0);
    size_t at = 0;
    while (frames[at].bytes != connections->bytes) ++at;
    auto before = [&](size_t from, auto match) {
        while (from > 0 && !match(frames[from - 1].RequestParam())) --from;
        EXPECT_GT(from, 0u);
        return from > 0 ? from - 1 : 0;
    };
    size_t metricAt = before(at, [](const Bytes& p) { return p.size() == 17 + 5 * 7; });
    size_t cpuAt = before(metricAt, [](const Bytes& p) { return p.size() == 25; });
    EXPECT_EQ(Hex(frames[cpuAt].RequestParam()),
              Norm("00 00 00 0C 04 04 3C 23 D7 0A 04 00 00 00 00 04 3D 75 C2 8F 04 3C F5 C2 8F"));
    Bytes metric = frames[metricAt].RequestParam();
    ASSERT_EQ(metric.size(), 17u + 5 * 7);
    EXPECT_EQ(Hex(Bytes(metric.begin(), metric.begin() + 2)), Norm("00 67"));
    EXPECT_EQ(Hex(Bytes(metric.begin() + 10, metric.begin() + 17)), Norm("01 00 01 00 01 00 05"));
    EXPECT_EQ(Hex(Bytes(metric.begin() + 17, metric.begin() + 20)), Norm("01 91 05"));
    EXPECT_LE(FloatAt(metric, 20), 25.0f);  // 25 s of CPU in 100 s and a moment
    EXPECT_GE(FloatAt(metric, 20), 2500.0 / (100.0 + 1.0 + waited));
    EXPECT_EQ(Hex(Bytes(metric.begin() + 24, metric.end())),
              Norm("01 92 05 3F 00 00 00  01 A8 05 43 48 80 00  01 A6 05 45 90 00 00 "
                   "01 A7 05 42 61 00 00"));
    EXPECT_EQ(f.daemon->Log().find("failed to"), std::string::npos) << f.daemon->Log();
}

TEST(AgentLoop, ProcessFiguresFollowThePeerWhenTheHandshakeNamesAnotherId) {
    // An agent in a container reports the id it has in its pod (here 777, unknown to the proc
    // tree); the kernel names the connecting process, this test, by its id here.
    FakeProc proc;
    const long page = ::sysconf(_SC_PAGESIZE);
    proc.Process(::getpid(), 0, 0, 1000, 52953088L / page);  // 50.5 MiB
    SessionFixture f;
    DaemonProcess::Options options;
    options.env = {{"HOST_PROC", proc.root.Path()}};
    f.StartWithSession({}, options);
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake(777));
    ASSERT_TRUE(f.daemon->WaitForLog("slave connected(pid: 777)"));
    // The process memory figure (key 01 A8) of a cycle after the handshake.
    const std::string memory = Norm("01 A8 05 42 4A 00 00");
    EXPECT_TRUE(f.server.WaitForFrame(0, [&](const Frame& fr) {
        return IsRecord(fr, 722, 1) && Hex(fr.RequestParam()).find(memory) != std::string::npos;
    })) << f.daemon->Log();
    // Everywhere else the agent is known by the id it gave.
    slave.Close();
    EXPECT_TRUE(f.daemon->WaitForLog("slave disconnected(pid: 777)"));
}

TEST(AgentLoop, EachConnectionOfAProcessCountsItsFigures) {
    // Two agents of one process: its figures are read once a cycle and counted for each.
    FakeProc proc;
    SessionFixture f;
    DaemonProcess::Options options;
    options.env = {{"HOST_PROC", proc.root.Path()}};
    f.StartWithSession({}, options);
    SlaveClient a(f.socketPath), again(f.socketPath), b(f.socketPath);
    ASSERT_TRUE(a.Handshake(4242) && again.Handshake(4242) && b.Handshake(4243));
    // 150 + 150 + 50.5 MiB.
    const std::string memory = Norm("01 A8 05 43 AF 40 00");
    EXPECT_TRUE(f.server.WaitForFrame(0, [&](const Frame& fr) {
        return IsRecord(fr, 722, 1) && Hex(fr.RequestParam()).find(memory) != std::string::npos;
    })) << f.daemon->Log();
}

// How many of the loops' records of one kind (the fourth byte of the parameter) have come.
size_t RecordsOfKind(SessionFixture& f, uint8_t kind) {
    size_t n = 0;
    for (const Frame& fr : f.Records(722, 2)) {
        Bytes p = fr.RequestParam();
        n += p.size() > 4 && p[3] == kind;
    }
    return n;
}
constexpr uint8_t kCpuRecord = 0x0C, kServicesRecord = 0x05;

TEST(AgentLoop, UnreadableProcRootIsLoggedOnce) {
    TempDir dir;
    const std::string missing = dir.File("no-proc");
    SessionFixture f;
    f.periods = ShortPeriods();
    DaemonProcess::Options options;
    options.env = {{"HOST_PROC", missing}};
    f.StartWithSession({"debug"}, options);
    EXPECT_TRUE(f.daemon->WaitForLog("failed to read host figures: " + missing +
                                     "/loadavg: No such file or directory"))
        << f.daemon->Log();
    // Several cycles later (the other loop's records count them) it has still been said once.
    const size_t seen = RecordsOfKind(f, kServicesRecord);
    EXPECT_TRUE(WaitUntil([&] { return RecordsOfKind(f, kServicesRecord) >= seen + 5; }));
    EXPECT_EQ(f.daemon->CountInLog("failed to read host figures"), 1u) << f.daemon->Log();
}

TEST(AgentLoop, EndsWhenNoSlaveConnectsExceptInDebugMode) {
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug" : "not debug");
        SessionFixture f;
        f.periods = ShortPeriods();
        f.periods->agentDownAfter = 2s;
        f.StartWithSession(debug ? std::vector<std::string>{"debug"} : std::vector<std::string>{});
        if (!debug) {
            ASSERT_TRUE(f.daemon->WaitForLog("agent down: slave not found")) << f.daemon->Log();
        }
        // As many cycles of the other loop, which goes on either way, as fit in the time without a
        // slave that ends the metrics loop: by their end that time has passed.
        const size_t cpu = RecordsOfKind(f, kCpuRecord);
        const size_t services = RecordsOfKind(f, kServicesRecord);
        const size_t cycles = f.periods->agentDownAfter / f.periods->cycle;
        ASSERT_TRUE(WaitUntil([&] {
            return RecordsOfKind(f, kServicesRecord) >= services + cycles;
        })) << f.daemon->Log();
        if (debug) {
            // Both loops keep the same pace; half as many allows for a slow start.
            EXPECT_GE(RecordsOfKind(f, kCpuRecord), cpu + cycles / 2);
            EXPECT_EQ(f.daemon->CountInLog("agent down"), 0u);
        } else {
            // Each cycle waits its whole period, so no more than fit in the time without a slave.
            EXPECT_GE(cpu, 1u);
            EXPECT_LE(cpu, f.periods->agentDownAfter / f.periods->cycle);
            EXPECT_EQ(RecordsOfKind(f, kCpuRecord), cpu);
            EXPECT_EQ(f.daemon->CountInLog("agent down: slave not found"), 1u);
        }
    }
}

}  // namespace
}  // namespace tolvaren::testing
