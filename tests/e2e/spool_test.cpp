// The disk spool against what the host does to it: the daemon killed at any moment during an
// outage, damaged files left in its directory, a full or read-only disk, and the spool tool's
// verdict on what the daemon wrote.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/session_fixture.h"
#include "link/record_queue.h"
#include "support/text_records.h"

namespace tolvaren::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Mark(int id, int seq) {
    return fmt::format("s{:02}-{:06}", id, seq);
}

// A port nothing listens on: the data server is away for as long as the test wants.
uint16_t DeadPort() {
    FakeDataServer server;
    return server.Port();
}

std::string SpoolKeys(const std::string& spoolDir) {
    return fmt::format("outage_buffer_kib = 4\nspool_dir = {}\n", spoolDir);
}

std::vector<std::string> DataFiles(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (name.starts_with("spool-") && name.ends_with(".data")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs a daemon with no data server, sends `count` marks of slave `id` and stops it with SIGTERM,
// which keeps them all in `spoolDir`.
void SpoolDuringAnOutage(const std::string& spoolDir, int id, int count) {
    DaemonFixture f(ConfigFor(DeadPort()) + SpoolKeys(spoolDir));
    f.Start();
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake(100 + id));
    for (int i = 0; i < count; ++i) ASSERT_TRUE(slave.Send("record_text", RecordText(Mark(id, i))));
    ASSERT_TRUE(WaitUntil([&] { return slave.Unread() == 0; }, kGenerousWait));
    f.daemon->Signal(SIGTERM);
    ASSERT_EQ(f.daemon->WaitExit(kGenerousWait), std::optional<int>(0)) << f.daemon->Log();
    ASSERT_EQ(f.daemon->CountInLog("in the spool"), 1u) << f.daemon->Log();
}

// ---- SIGKILL at any moment ----

// One start of the daemon in the kill loop: what the slave sent, when, and when the kill came.
struct Cycle {
    int first = 0;  // the first sequence number sent
    std::vector<Clock::time_point> sentAt;
    Clock::time_point killedAt;
};

// What SIGKILL may lose: the commands not yet written out of the spool's memory block (flushed
// each second) and those the daemon had not read yet; all were sent within about the last second,
// whatever the memory queue's bound (the default here: without a session the spool is the queue).
// The rest is the margin of a loaded machine, where the flush timer and the kill both run late.
constexpr auto kLossWindow = std::chrono::milliseconds(2500);
constexpr int kKillCycles = 20;

TEST(Spool, KilledAtAnyMomentDuringAnOutageLosesOnlyTheLastSecond) {
    TempDir spool;
    const std::string spoolDir = spool.File("spool");
    const uint16_t port = DeadPort();
    const std::string config = ConfigFor(port) + fmt::format("spool_dir = {}\n", spoolDir);
    std::mt19937 random(20261215);
    std::vector<Cycle> cycles;
    int next = 0;

    for (int c = 0; c < kKillCycles; ++c) {
        DaemonFixture f(config);
        f.Start();
        SlaveClient slave(f.socketPath);
        ASSERT_TRUE(slave.Handshake(4000 + c)) << f.daemon->Log();
        Cycle cycle;
        cycle.first = next;
        // Mostly short lives; every fifth one outlives the loss window, so that the bound says
        // something.
        const auto life = c % 5 == 4 ? std::chrono::milliseconds(3500)
                                     : std::chrono::milliseconds(200 + random() % 800);
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            while (!stop) {
                if (!slave.Send("record_text", RecordText(Mark(1, next)))) return;
                cycle.sentAt.push_back(Clock::now());
                ++next;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::this_thread::sleep_for(life);
        cycle.killedAt = Clock::now();
        f.daemon->Signal(SIGKILL);
        stop = true;
        sender.join();
        ASSERT_TRUE(f.daemon->WaitExit(kGenerousWait).has_value());
        const std::string log = f.daemon->Log();
        // It was killed, not stopped by its spool; the spool opened whole every time.
        EXPECT_EQ(f.daemon->CountInLog("set aside as damaged"), 0u) << log;
        EXPECT_EQ(f.daemon->CountInLog("spool unavailable"), 0u) << log;
        EXPECT_EQ(f.daemon->CountInLog("record queue full"), 0u) << log;
        cycles.push_back(std::move(cycle));
    }
    const int sent = next;

    // The server comes back; the daemon is killed once more as soon as the replay is under way,
    // and the next one finishes it.
    FakeDataServer server(PrefaceMode::Whole, port);
    auto acceptSession = [&](DaemonFixture& f, size_t connection) {
        auto request =
            server.WaitForFrame(connection, [](const Frame& fr) { return IsRecord(fr, 1, 1); });
        ASSERT_TRUE(request) << f.daemon->Log();
        ASSERT_TRUE(
            server.Send(connection, ResponseFrame(request->RequestId(), 1, SessionResult("OK"))));
    };
    {
        DaemonFixture f(config);
        f.Start();
        acceptSession(f, 0);
        ASSERT_TRUE(server.WaitForFrame(0, [](const Frame& fr) { return !Texts({fr}).empty(); }))
            << f.daemon->Log();
        f.daemon->Signal(SIGKILL);
        ASSERT_TRUE(f.daemon->WaitExit(kGenerousWait).has_value());
    }
    DaemonFixture f(config);
    f.Start();
    acceptSession(f, 1);
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake(4999));
    ASSERT_TRUE(slave.Send("record_text", RecordText("end")));
    ASSERT_TRUE(WaitForText(server, 1, "end")) << f.daemon->Log();
    EXPECT_EQ(f.daemon->CountInLog("set aside as damaged"), 0u) << f.daemon->Log();

    std::vector<ReceivedText> texts = ReceivedTexts(server.Frames(0));
    for (ReceivedText& t : ReceivedTexts(server.Frames(1))) texts.push_back(std::move(t));

    // The frames up to "end" were taken apart whole. Each text is a mark sent, or "end"; first
    // arrivals come in the order sent.
    std::map<int, int> arrivals;
    std::vector<int> order;
    size_t duplicateBytes = 0;
    for (const ReceivedText& t : texts) {
        if (t.text == "end") continue;
        int id = 0, seq = 0;
        ASSERT_EQ(std::sscanf(t.text.c_str(), "s%d-%d", &id, &seq), 2) << t.text;
        ASSERT_EQ(Mark(id, seq), t.text);
        ASSERT_EQ(id, 1);
        ASSERT_LT(seq, sent);
        if (arrivals[seq]++ > 0) {
            duplicateBytes += t.frameBytes;
        } else {
            order.push_back(seq);
        }
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // Sent again at most: what one write out of the spool carries.
    EXPECT_LE(duplicateBytes, link::kSpoolRefillBytes);

    // Per life, what arrived is what came first, and what was lost came within the window.
    size_t lost = 0;
    size_t boundedLives = 0;
    for (const Cycle& cycle : cycles) {
        bool losing = false;
        for (size_t i = 0; i < cycle.sentAt.size(); ++i) {
            const int seq = cycle.first + static_cast<int>(i);
            if (arrivals.count(seq)) {
                EXPECT_FALSE(losing) << "mark " << seq << " came after one lost before it";
                continue;
            }
            losing = true;
            ++lost;
            EXPECT_LE(cycle.killedAt - cycle.sentAt[i], kLossWindow)
                << "mark " << seq << " sent long before the kill was lost";
        }
        boundedLives += cycle.killedAt - cycle.sentAt.front() > kLossWindow;
    }
    EXPECT_GT(boundedLives, 0u);
    EXPECT_LT(lost, static_cast<size_t>(sent));
    std::printf("sent %d, lost %zu, sent twice %zu bytes\n", sent, lost, duplicateBytes);
}

// ---- Damaged files ----

// Two spools written by the daemon, each one file: slave 1's marks, and slave 2's.
constexpr int kMarksPerFile = 300;

struct Damage {
    const char* name;
    // Makes the damaged file from a whole one.
    std::string (*make)(std::string whole);
    bool setAside;  // else a torn tail is cut
};

const Damage kDamages[] = {
    {"payload byte flipped",
     [](std::string b) {
         b[b.size() - 10] ^= 0x5A;
         return b;
     },
     true},
    {"block header byte flipped",
     [](std::string b) {
         b[16 + 10] ^= 0x01;
         return b;
     },
     true},
    {"file header byte flipped",
     [](std::string b) {
         b[3] ^= 0x20;
         return b;
     },
     true},
    {"cut inside the file header", [](std::string b) { return b.substr(0, 9); }, true},
    {"cut inside its block", [](std::string b) { return b.substr(0, b.size() - 100); }, false},
    {"zero-length", [](std::string) { return std::string(); }, true},
    {"garbage",
     [](std::string b) {
         std::mt19937 random(7);
         for (char& c : b) c = static_cast<char>(random());
         return b;
     },
     true},
};

TEST(Spool, ADamagedFileIsSetAsideAndTheRestArrives) {
    TempDir made;
    SpoolDuringAnOutage(made.File("one"), 1, kMarksPerFile);
    SpoolDuringAnOutage(made.File("two"), 2, kMarksPerFile);
    ASSERT_EQ(DataFiles(made.File("one")).size(), 1u);
    ASSERT_EQ(DataFiles(made.File("two")).size(), 1u);
    const std::string first = ReadBytes(made.File("one") + "/" + DataFiles(made.File("one"))[0]);
    const std::string second = ReadBytes(made.File("two") + "/" + DataFiles(made.File("two"))[0]);

    for (const Damage& damage : kDamages) {
        SCOPED_TRACE(damage.name);
        TempDir spool;
        const std::string dir = spool.File("spool");
        fs::create_directory(dir);
        const std::string damagedName = "spool-0000000000000001.data";
        WriteBytes(dir + "/" + damagedName, damage.make(first));
        WriteBytes(dir + "/spool-0000000000000002.data", second);

        SessionFixture f;
        f.configPath = f.dir.Write("tolvaren.ini", ConfigFor(f.server.Port()) + SpoolKeys(dir));
        f.StartWithSession();
        SlaveClient slave(f.socketPath);
        ASSERT_TRUE(slave.Handshake(9));
        ASSERT_TRUE(slave.Send("record_text", RecordText("end")));
        ASSERT_TRUE(WaitForText(f.server, 0, "end")) << f.daemon->Log();

        std::map<int, std::vector<int>> received;
        for (const ReceivedText& t : ReceivedTexts(f.server.Frames(0))) {
            if (t.text == "end") continue;
            int id = 0, seq = 0;
            ASSERT_EQ(std::sscanf(t.text.c_str(), "s%d-%d", &id, &seq), 2) << t.text;
            ASSERT_EQ(Mark(id, seq), t.text);
            received[id].push_back(seq);
        }
        // The damaged file gives what it holds before the damage, whole and in order, or nothing;
        // the other file arrives whole.
        for (size_t i = 0; i < received[1].size(); ++i) EXPECT_EQ(received[1][i], int(i));
        std::vector<int> all(kMarksPerFile);
        std::iota(all.begin(), all.end(), 0);
        EXPECT_EQ(received[2], all) << f.daemon->Log();
        // Damage found while reading is logged at the next flush, within a second.
        const std::string found = "spool file " + damagedName +
                                  (damage.setAside ? " set aside as damaged" : ": torn tail cut");
        EXPECT_TRUE(f.daemon->WaitForLog(found)) << f.daemon->Log();
        EXPECT_EQ(f.daemon->CountInLog(found), 1u) << f.daemon->Log();
        if (damage.setAside) {
            EXPECT_TRUE(fs::exists(dir + "/" + damagedName + ".damaged"));
        }
    }
}

// ---- Disk faults ----

// A tmpfs of the test's own, mounted where it says; not usable (the test skips) where mounting is
// not permitted.
class SmallDisk {
  public:
    SmallDisk(const std::string& at, size_t bytes) : path(at) {
        fs::create_directories(at);
        if (::mount("tolvaren-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    fmt::format("size={},mode=0755", bytes).c_str()) == 0) {
            mounted = true;
        } else {
            refusal = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool ReadOnly(bool readOnly) {
        return ::mount(nullptr, path.c_str(), nullptr,
                       MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0),
                       nullptr) == 0;
    }
    // Writes a file until the disk refuses more.
    void Fill(const std::string& name) {
        std::FILE* out = std::fopen((path + "/" + name).c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::setvbuf(out, nullptr, _IONBF, 0);
        const std::string chunk(4096, 'x');
        while (std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size()) {
        }
        std::fclose(out);
    }

    const std::string path;
    bool mounted = false;
    std::string refusal;
};

// A daemon whose data server is away until `BringBack`, with one slave sending numbered marks.
struct AwayServer {
    const uint16_t port = DeadPort();
    DaemonFixture f;
    std::unique_ptr<SlaveClient> slave;
    int sent = 0;
    std::unique_ptr<FakeDataServer> server;

    explicit AwayServer(const std::string& spoolDir) : f(ConfigFor(port) + SpoolKeys(spoolDir)) {
        f.Start();
        slave = std::make_unique<SlaveClient>(f.socketPath);
        EXPECT_TRUE(slave->Handshake(77));
    }

    // Sends `count` marks; every one is read by the daemon soon, whatever became of the disk.
    void Send(int count) {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(slave->Send("record_text", RecordText(Mark(1, sent++))));
        ASSERT_TRUE(WaitUntil([&] { return slave->Unread() == 0; }, kGenerousWait))
            << "a slave was held up\n"
            << f.daemon->Log();
    }

    // Brings the server back, ends with "end" and returns the marks that arrived, in order, and
    // the commands the daemon says it dropped.
    std::pair<std::vector<int>, size_t> BringBack() {
        server = std::make_unique<FakeDataServer>(PrefaceMode::Whole, port);
        auto request = server->WaitForFrame(
            0, [](const Frame& fr) { return IsRecord(fr, 1, 1); }, std::chrono::seconds(30));
        EXPECT_TRUE(request) << f.daemon->Log();
        if (!request) return {};
        EXPECT_TRUE(server->Send(0, ResponseFrame(request->RequestId(), 1, SessionResult("OK"))));
        EXPECT_TRUE(slave->Send("record_text", RecordText("end")));
        EXPECT_TRUE(WaitForText(*server, 0, "end")) << f.daemon->Log();
        std::vector<int> marks;
        for (const ReceivedText& t : ReceivedTexts(server->Frames(0))) {
            int id = 0, seq = 0;
            if (t.text == "end") continue;
            EXPECT_EQ(std::sscanf(t.text.c_str(), "s%d-%d", &id, &seq), 2) << t.text;
            marks.push_back(seq);
        }
        // Told at the session's start, before "end" went; the log comes through a pipe the
        // test reads on its own thread and may lag the frames.
        if (marks.size() < size_t(sent)) f.daemon->WaitForLog("record queue full: ");
        std::smatch counted;
        const std::string log = f.daemon->Log();
        size_t dropped = 0;
        if (std::regex_search(log, counted, std::regex(R"(record queue full: (\d+) commands)")))
            dropped = std::stoul(counted[1]);
        return {marks, dropped};
    }
};

// Every mark of [from, to) is among `marks`.
void ExpectAll(const std::vector<int>& marks, int from, int to) {
    const std::set<int> seen(marks.begin(), marks.end());
    for (int i = from; i < to; ++i) EXPECT_TRUE(seen.count(i)) << "mark " << i << " lost";
}

// Enough to overflow the 4 KiB memory queue many times over.
constexpr int kBatch = 300;

TEST(Spool, AFullDiskLeavesCommandsToMemoryUntilThereIsRoomAgain) {
    TempDir dir;
    SmallDisk disk(dir.File("disk"), 4 * 1024 * 1024);
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.refusal;
    AwayServer a(disk.path + "/spool");
    a.Send(kBatch);
    disk.Fill("filler");
    // A flush (each second) finds the disk full once a block no longer fits in the file's last
    // page.
    int stored = 0;
    for (int i = 0; i < 30 && a.f.daemon->CountInLog("spool unavailable: ") == 0; ++i) {
        stored = a.sent;
        a.Send(kBatch);
        a.f.daemon->WaitForLog("spool unavailable: ", std::chrono::milliseconds(1500));
    }
    ASSERT_GT(a.f.daemon->CountInLog("spool unavailable: "), 0u) << a.f.daemon->Log();
    EXPECT_EQ(a.f.daemon->CountInLog("spool unavailable: "), 1u);
    const int beforeMemoryOnly = a.sent;
    a.Send(kBatch);  // memory only: most are dropped, none holds the slave up
    fs::remove(disk.path + "/filler");
    ASSERT_TRUE(a.f.daemon->WaitForLog("spool available again", std::chrono::seconds(30)))
        << a.f.daemon->Log();
    const int afterMemoryOnly = a.sent;
    a.Send(kBatch);
    auto [marks, dropped] = a.BringBack();
    EXPECT_EQ(std::set<int>(marks.begin(), marks.end()).size(), marks.size()) << "sent twice";
    // Nothing newer left before the spool's backlog, and the disk was told full and free once.
    EXPECT_TRUE(std::is_sorted(marks.begin(), marks.end()));
    EXPECT_EQ(a.f.daemon->CountInLog("spool unavailable: "), 1u) << a.f.daemon->Log();
    EXPECT_EQ(a.f.daemon->CountInLog("spool available again"), 1u) << a.f.daemon->Log();
    // What the spool took before the disk filled (a block it could not write stays in memory),
    // and everything once it had room again.
    ExpectAll(marks, 0, stored);
    ExpectAll(marks, afterMemoryOnly, a.sent);
    EXPECT_LT(beforeMemoryOnly, afterMemoryOnly);
    EXPECT_GT(dropped, 0u) << a.f.daemon->Log();
    EXPECT_EQ(marks.size() + dropped, size_t(a.sent)) << a.f.daemon->Log();
}

TEST(Spool, AReadOnlyDirectoryLeavesCommandsToMemoryUntilItIsWritable) {
    TempDir dir;
    SmallDisk disk(dir.File("disk"), 4 * 1024 * 1024);
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.refusal;
    fs::create_directory(disk.path + "/spool");
    ASSERT_TRUE(disk.ReadOnly(true));
    AwayServer a(disk.path + "/spool");
    ASSERT_TRUE(a.f.daemon->WaitForLog("spool unavailable: ", kGenerousWait)) << a.f.daemon->Log();
    a.Send(kBatch);  // memory only
    ASSERT_TRUE(disk.ReadOnly(false));
    ASSERT_TRUE(a.f.daemon->WaitForLog("spool available again", std::chrono::seconds(30)))
        << a.f.daemon->Log();
    a.Send(kBatch);
    auto [marks, dropped] = a.BringBack();
    EXPECT_EQ(a.f.daemon->CountInLog("spool unavailable: "), 1u) << a.f.daemon->Log();
    EXPECT_TRUE(std::is_sorted(marks.begin(), marks.end()));
    ExpectAll(marks, kBatch, 2 * kBatch);
    EXPECT_GT(dropped, 0u) << a.f.daemon->Log();
    EXPECT_EQ(marks.size() + dropped, size_t(a.sent)) << a.f.daemon->Log();
}

// ---- Who may own the spool ----

TEST(Spool, ADirectoryOthersMayWriteIsRefusedAndTheStopTellsWhatItLost) {
    TempDir made;
    const std::string dir = made.File("spool");
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms(01777));
    DaemonFixture f(ConfigFor(DeadPort()) +
                    fmt::format("outage_buffer_kib = 1024\nspool_dir = {}\n", dir));
    f.Start();
    ASSERT_TRUE(f.daemon->WaitForLog("spool unavailable: ", kGenerousWait)) << f.daemon->Log();
    EXPECT_NE(f.daemon->Log().find("is writable by others than its owner (mode 1777)"),
              std::string::npos)
        << f.daemon->Log();
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake(5));
    constexpr int kQueued = 500;
    for (int i = 0; i < kQueued; ++i)
        ASSERT_TRUE(slave.Send("record_text", RecordText(Mark(1, i))));
    ASSERT_TRUE(WaitUntil([&] { return slave.Unread() == 0; }, kGenerousWait));
    f.daemon->Signal(SIGTERM);
    ASSERT_EQ(f.daemon->WaitExit(kGenerousWait), std::optional<int>(0)) << f.daemon->Log();
    const std::string log = f.daemon->Log();
    std::smatch lost;
    ASSERT_TRUE(std::regex_search(
        log, lost,
        std::regex(R"(lost (\d+) commands \((\d+) bytes\) at stop: spool unavailable: )")))
        << log;
    EXPECT_EQ(std::stoi(lost[1]), kQueued) << log;
    EXPECT_GT(std::stoul(lost[2]), size_t{kQueued} * Mark(1, 0).size()) << log;
    // Nothing of it was written where others may write.
    EXPECT_TRUE(DataFiles(dir).empty());
}

// ---- The spool tool ----

struct ToolRun {
    int status = -1;
    std::string output;
};

ToolRun RunSpoolTool(const std::string& what, const std::string& dir) {
    DaemonProcess::Options options;
    options.binary = TOLVAREN_SPOOL_BIN;
    options.args = {what, dir};
    options.captureStdout = true;
    DaemonProcess p(std::move(options));
    ToolRun run;
    run.status = p.WaitExit(kGenerousWait).value_or(-1);
    run.output = p.Log();
    return run;
}

TEST(Spool, SpoolToolVerifiesAndSummarisesWhatTheDaemonWrote) {
    TempDir made;
    const std::string dir = made.File("spool");
    SpoolDuringAnOutage(dir, 1, kMarksPerFile);

    ToolRun verify = RunSpoolTool("verify", dir);
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_NE(verify.output.find(fmt::format("ok: 1 files, {} commands", kMarksPerFile)),
              std::string::npos)
        << verify.output;
    ToolRun summary = RunSpoolTool("summary", dir);
    EXPECT_EQ(summary.status, 0) << summary.output;
    EXPECT_TRUE(std::regex_search(
        summary.output, std::regex(fmt::format(
                            R"(files=1 commands={} bytes=\d+ oldest=\d{{4}}-\d\d-\d\dT[0-9:.]+Z )"
                            R"(newest=\d{{4}}-)",
                            kMarksPerFile))))
        << summary.output;
    ToolRun dump = RunSpoolTool("dump", dir);
    EXPECT_EQ(dump.status, 0);
    EXPECT_NE(dump.output.find(Mark(1, kMarksPerFile - 1)), std::string::npos) << dump.output;

    const std::string file = dir + "/" + DataFiles(dir)[0];
    const std::string whole = ReadBytes(file);
    for (const Damage& damage : kDamages) {
        SCOPED_TRACE(damage.name);
        WriteBytes(file, damage.make(whole));
        ToolRun damaged = RunSpoolTool("verify", dir);
        EXPECT_NE(damaged.status, 0) << damaged.output;
        EXPECT_NE(damaged.output.find("damaged: "), std::string::npos) << damaged.output;
    }
    // The spool tool changes nothing.
    EXPECT_EQ(ReadBytes(file), kDamages[std::size(kDamages) - 1].make(whole));
}

}  // namespace
}  // namespace tolvaren::testing
