#include "utils/procfs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "utils/failure.h"

namespace tolvaren::utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = ProcFs::Clock;

// A proc tree in a temporary directory.
class FakeProc : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable string,
        // and root can be taken from it only afterwards.
        std::string pattern = (fs::temp_directory_path() / "procfs-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    // Missing parent directories are created, so a name such as 4242/stat works at once. An
    // existing file is replaced whole, which lets a test change a file under a live reader. The
    // temporary stream closes at the end of its statement, so the content is in the file before a
    // reader looks.
    void Write(const std::string& name, const std::string& content) {
        fs::path path = root / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << content;
    }

    // Each call makes a new reader that remembers nothing; a test about kept state has to hold on
    // to one.
    ProcFs Reader() const { return ProcFs(root.string()); }

    fs::path root;
};

// A process stat line as the kernel writes it, with the figures the reader uses put in.
template <typename Utime, typename Stime, typename Start>
std::string ProcessStat(int pid, const std::string& name, Utime utime, Stime stime,
                        Start startTicks) {
    // Counted from the pid, utime and stime are fields 14 and 15 and the start time is field 22.
    // The three are template parameters so that the malformed cases can pass text such as x or -1.
    // The name is expected to bring its own brackets.
    return fmt::format(
        "{} {} S 1 4242 4242 0 -1 4194560 21735 0 3 0 {} {} 0 0 20 0 4 0 {} 1276452864 38400 "
        "18446744073709551615 94 95 140 0 0 16781312 2 0 0 0 17 1 0 0 0 0 0\n",
        pid, name, utime, stime, startTicks);
}

constexpr uint64_t kBootTime = 1700000000;
// The same moment as the btime in the fake stat files, so that tests can give the current time as
// an offset from boot.
const Clock::time_point kBoot{std::chrono::seconds(kBootTime)};

TEST_F(FakeProc, HostFiguresOfATypicalHost) {
    Write("loadavg", "0.52 0.58 0.59 1/389 12345\n");
    Write("meminfo",
          "MemTotal:        8388608 kB\n"
          "MemFree:         2097152 kB\n"
          "MemAvailable:    5000000 kB\n"
          "Buffers:          524288 kB\n"
          "Cached:          1048576 kB\n"
          "HugePages_Total:       0\n");
    Write("stat", "cpu 600 0 300 9000 100 0 0\ncpu0 600 0 300 9000 100 0 0\nbtime 1700000000\n");
    ProcFs proc = Reader();

    auto load = proc.ReadLoadAverage();
    ASSERT_TRUE(load);
    EXPECT_EQ(load->load1, 0.52);
    EXPECT_EQ(load->load15, 0.59);

    auto mem = proc.ReadMemory();
    ASSERT_TRUE(mem);
    EXPECT_EQ(mem->total, 8589934592u);
    // Used memory is the total less free, buffers and cached: 8388608 - 2097152 - 524288 - 1048576
    // = 4718592 kB, which is 4608 MiB or 56.25 percent of the total. MemAvailable plays no part.
    EXPECT_EQ(mem->used, 4831838208u);
    EXPECT_EQ(mem->used >> 20, 4608u);
    EXPECT_EQ(mem->usedPercent, 56.25);

    auto cpu = proc.ReadCpuTimes();
    ASSERT_TRUE(cpu);
    // The reader's own tick rate turns ticks into seconds here, so the expected figures do not
    // depend on the host.
    const double ticks = static_cast<double>(proc.ClockTicks());
    EXPECT_EQ(cpu->user, 600 / ticks);
    EXPECT_EQ(cpu->nice, 0);
    EXPECT_EQ(cpu->system, 300 / ticks);
    EXPECT_EQ(cpu->idle, 9000 / ticks);
    EXPECT_EQ(cpu->iowait, 100 / ticks);
    EXPECT_EQ(cpu->steal + cpu->guest + cpu->guestNice + cpu->stolen, 0);
    double total = cpu->user + cpu->system + cpu->nice + cpu->iowait + cpu->irq + cpu->softirq +
                   cpu->steal + cpu->guest + cpu->guestNice + cpu->idle + cpu->stolen;
    // The ticks add up to 10000, so the shares are 0.01, 0.06 and 0.03, and the tick rate cancels
    // out. The cast to float drops the rounding errors that the double divisions leave in the last
    // bits.
    EXPECT_EQ(static_cast<float>(cpu->iowait / total), 0.01f);
    EXPECT_EQ(static_cast<float>(cpu->user / total), 0.06f);
    EXPECT_EQ(static_cast<float>(cpu->system / total), 0.03f);
}

TEST_F(FakeProc, CpuTimesTakeTheOptionalFiguresWhenPresent) {
    // Seven figures are enough elsewhere; here the eighth to tenth fill steal, guest and
    // guestNice, and the eleventh does not end up in stolen. The two blanks after cpu must not
    // count as an empty figure, or the values would shift by one place.
    Write("stat", "cpu  1 2 3 4 5 6 7 8 9 10 11\n");
    ProcFs proc = Reader();
    auto cpu = proc.ReadCpuTimes();
    ASSERT_TRUE(cpu);
    const double ticks = static_cast<double>(proc.ClockTicks());
    EXPECT_EQ(cpu->softirq, 7 / ticks);
    EXPECT_EQ(cpu->steal, 8 / ticks);
    EXPECT_EQ(cpu->guest, 9 / ticks);
    EXPECT_EQ(cpu->guestNice, 10 / ticks);
    EXPECT_EQ(cpu->stolen, 0);
}

TEST_F(FakeProc, MemoryFromAnUnreadableFileIsZeroNotAFailure) {
    auto mem = Reader().ReadMemory();
    ASSERT_TRUE(mem);
    EXPECT_EQ(mem->total, 0u);
    EXPECT_EQ(mem->used, 0u);
    // Nothing used out of a total of zero has no percentage and comes out as NaN, which is unequal
    // even to itself, hence isnan.
    EXPECT_TRUE(std::isnan(mem->usedPercent));
}

TEST_F(FakeProc, MemoryIgnoresLinesWithoutExactlyOneColonAndCountsMissingOnesAsZero) {
    Write("meminfo",
          "MemTotal: 1000 kB\n"
          "garbage line\n"
          "Odd: name: x\n"
          "MemFree: 250\n"
          "\n");
    auto mem = Reader().ReadMemory();
    ASSERT_TRUE(mem);
    // Only MemTotal and MemFree are usable, so 1000 - 250 = 750 kB, with buffers and cached taken
    // as 0. The missing unit after 250 makes no difference.
    EXPECT_EQ(mem->used, 750u * 1024);
    EXPECT_EQ(mem->usedPercent, 75);
}

TEST_F(FakeProc, ResidentMemoryIsResidentPagesTimesPageSize) {
    ProcFs proc = Reader();
    const uint64_t page = static_cast<uint64_t>(proc.PageSize());
    struct Case {
        int pid;
        uint64_t bytes;  // 150 MiB and 50.5 MiB
    } cases[] = {{101, 157286400}, {102, 52953088}};
    for (const auto& c : cases) {
        // statm counts whole pages, so the bytes have to divide evenly: with pages of 4096 bytes,
        // 157286400 bytes are 38400 pages. The resident count is the second figure; the 90000
        // before it must not be picked up.
        ASSERT_EQ(c.bytes % page, 0u);
        Write(fmt::format("{}/statm", c.pid),
              fmt::format("90000 {} 2000 300 0 40000 0\n", c.bytes / page));
    }
    for (const auto& c : cases) EXPECT_EQ(proc.ReadProcessResidentBytes(c.pid), c.bytes) << c.pid;
}

TEST_F(FakeProc, ProcessExistsWhenListedAndOpensWhenItsDirectoryOpens) {
    Write("4242/stat", "");
    Write("77", "a file, not a directory");
    Write("self/cgroup", "0::/\n");
    Write("sys/kernel", "");
    ProcFs proc = Reader();
    // A process exists when the root lists its number, even where that entry is a plain file as
    // with 77, but opening it takes a directory. The entries self and sys are not numbers and stay
    // out of ProcessIds, and the comparison below also fixes the order of the ids.
    struct Case {
        int32_t pid;
        bool exists, opens;
    } cases[] = {
        {4242, true, true}, {77, true, false},  {5, false, false},
        {0, false, false},  {-1, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(proc.ProcessExists(c.pid), c.exists) << c.pid;
        EXPECT_EQ(proc.OpenProcess(c.pid), c.opens) << c.pid;
    }
    // The listing once for many lookups holds the same processes.
    EXPECT_EQ(proc.ProcessIds(), (std::vector<int32_t>{77, 4242}));

    ProcFs missingRoot((root / "absent").string());
    EXPECT_FALSE(missingRoot.ProcessExists(4242));
    // No list at all is a different answer from an empty list: the root itself could not be read.
    EXPECT_FALSE(missingRoot.ProcessIds());
    EXPECT_FALSE(missingRoot.OpenProcess(4242));
}

TEST_F(FakeProc, ProcessCpuPercentIsMeanUseSinceStart) {
    Write("stat", "cpu 1 1 1 1 1 1 1\nbtime 1700000000\n");
    const auto now = kBoot + 1000s;
    // The percentage is CPU time over lifetime. At 100 ticks a second, 2000 + 500 ticks are 25 s,
    // and a start at 90000 ticks is 900 s after boot, so by second 1000 the process has lived 100
    // s and used 25 percent. A start at the current moment or after it gives 0, not a division by
    // zero or a negative figure.
    struct Case {
        // A name may itself hold blanks and brackets, so the fields have to be counted from the
        // last closing bracket: in (a) b) the first one still belongs to the name.
        std::string name;
        uint64_t utime, stime, startTicks;
        // The current time keeps its fraction although the start loses it: half a second later the
        // lifetime is 100.5 s.
        Clock::time_point now;
        double percent;
    } cases[] = {
        // 25 s of CPU over the last 100 s.
        {"(python)", 2000, 500, 90000, now, 25},
        {"(my (odd) proc)", 2000, 500, 90000, now, 25},
        {"(a) b)", 2000, 500, 90000, now, 25},
        {"( )", 2000, 500, 90000, now, 25},
        // The start counts in whole seconds: 900.99 s after boot is 900 s.
        {"(python)", 2000, 500, 90099, now, 25},
        // Several threads can use more than one processor.
        {"(python)", 30000, 10000, 90000, now, 400},
        {"(python)", 1000, 0, 90000, now + 500ms, 10 / 100.5 * 100},
        {"(python)", 2000, 500, 100000, now, 0},
        {"(python)", 2000, 500, 200000, now, 0},
    };
    // One reader serves all rows. It may keep the boot time, which is the same throughout, but it
    // has to read the process file afresh for each row.
    ProcFs proc = Reader();
    for (const auto& c : cases) {
        Write("4242/stat", ProcessStat(4242, c.name, c.utime, c.stime, c.startTicks));
        auto percent = proc.ReadProcessCpuPercent(4242, c.now);
        ASSERT_TRUE(percent) << c.name;
        EXPECT_DOUBLE_EQ(*percent, c.percent) << c.name << " " << c.startTicks;
    }
}

TEST_F(FakeProc, BootTimeComesFromUptimeInsideAContainer) {
    const auto now = kBoot + 20000s + 700ms;
    // Inside a container the boot time is the current time less the uptime, as if both were cut to
    // whole seconds: 20000.7 s after the host's boot with an uptime of 12345.99 s gives 20000 -
    // 12345 = 7655 s after it. The docker and lxc paths mark a container; with a user slice or no
    // cgroup file, btime from stat counts.
    struct Case {
        const char* cgroup;  // nullptr: no cgroup file
        uint64_t bootTime;
    } cases[] = {
        {"12:memory:/docker/3f2a9c\n0::/\n", kBootTime + 20000 - 12345},
        {"0::/lxc.payload.web\n", kBootTime + 20000 - 12345},
        {"0::/user.slice/session-2.scope\n", kBootTime},
        {nullptr, kBootTime},
    };
    for (const auto& c : cases) {
        // This clears the previous row's files, above all self/cgroup, which the last row needs to
        // be absent. Write creates the root again.
        fs::remove_all(root);
        Write("stat", "cpu 1 1 1 1 1 1 1\nintr 5 0 0\nbtime 1700000000\nprocesses 9\n");
        Write("uptime", "12345.99 40000.00\n");
        if (c.cgroup) Write("self/cgroup", c.cgroup);
        // A new reader for each row, since a reader keeps the first boot time it finds.
        EXPECT_EQ(Reader().ReadBootTime(now), c.bootTime) << (c.cgroup ? c.cgroup : "none");
    }
}

TEST_F(FakeProc, BootTimeIsKeptOnceReadAndRetriedUntilThen) {
    Write("stat", "cpu 1 1 1 1 1 1 1\n");
    ProcFs proc = Reader();
    // A failed read must not be remembered, or the reader could not pick up btime once it appears.
    EXPECT_EQ(proc.ReadBootTime(), std::nullopt);
    Write("stat", "cpu 1 1 1 1 1 1 1\nbtime 1700000000\n");
    EXPECT_EQ(proc.ReadBootTime(), kBootTime);
    Write("stat", "cpu 1 1 1 1 1 1 1\nbtime 1800000000\n");
    // The later btime is ignored. If the boot time moved during a reader's life, the start of a
    // running process would appear to move with it.
    EXPECT_EQ(proc.ReadBootTime(), kBootTime);
}

// The daemon's own figures: a name that holds parentheses, the boot from stat's btime, the
// descriptors counted; anything missing or malformed gives no reading, never a failure.
TEST_F(FakeProc, OwnProcessFigures) {
    const std::string stat = "cpu 1 1 1 1 1 1 1\nbtime 1700000000\n";
    const auto writeSound = [&] {
        fs::remove_all(root);
        Write("stat", stat);
        Write("self/stat", ProcessStat(7, "(my (odd) proc)", 250, 50, 90000));
        for (const char* fd : {"0", "1", "2", "5"}) Write(std::string("self/fd/") + fd, "");
    };
    writeSound();
    ProcFs proc = Reader();
    const auto ticks = double(proc.ClockTicks());
    const std::optional<ProcessFigures> figures = proc.ReadSelf();
    ASSERT_TRUE(figures);
    EXPECT_DOUBLE_EQ(figures->cpuSeconds, 300 / ticks);
    EXPECT_EQ(figures->virtualBytes, 1276452864u);
    EXPECT_EQ(figures->residentBytes, 38400u * uint64_t(proc.PageSize()));
    EXPECT_DOUBLE_EQ(figures->startTimeSeconds, double(kBootTime) + 90000 / ticks);
    EXPECT_EQ(figures->openFds, 4u);
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    EXPECT_EQ(figures->maxFds, files.rlim_cur);

    struct Case {
        const char* name;
        std::function<void()> spoil;
    } cases[] = {
        {"stat missing", [&] { fs::remove(root / "self/stat"); }},
        {"stat short", [&] { Write("self/stat", "7 (python) S 1 2 3 4 5 6 7 8 9 10 11 12\n"); }},
        {"no name end", [&] { Write("self/stat", "7 (python S 1 2 3 4 5 6 7 8 9 10 11 12 13\n"); }},
        {"rss",
         [&] {
             std::string text = ProcessStat(7, "(python)", 1, 1, 1);
             text.replace(text.find(" 38400 "), 7, " x ");
             Write("self/stat", text);
         }},
        {"utime", [&] { Write("self/stat", ProcessStat(7, "(python)", "-1", 1, 1)); }},
        {"no btime", [&] { Write("stat", "cpu 1 1 1 1 1 1 1\n"); }},
        {"no fd directory", [&] { fs::remove_all(root / "self/fd"); }},
    };
    for (const auto& c : cases) {
        writeSound();
        c.spoil();
        EXPECT_EQ(Reader().ReadSelf(), std::nullopt) << c.name;
    }
}

// How a read ended: with a value, with an empty optional, or with a thrown Failure.
enum class Outcome { Value, NoReading, Failure };

// Lets gtest print the outcome by name when two of them differ.
std::ostream& operator<<(std::ostream& os, Outcome o) {
    return os << (o == Outcome::Value       ? "Value"
                  : o == Outcome::NoReading ? "NoReading"
                                            : "Failure");
}

TEST_F(FakeProc, UnreadableAndMalformedFiles) {
    using Read = std::function<bool(ProcFs&)>;  // whether a value came back
    const Read load = [](ProcFs& p) { return p.ReadLoadAverage().has_value(); };
    const Read mem = [](ProcFs& p) { return p.ReadMemory().has_value(); };
    const Read cpu = [](ProcFs& p) { return p.ReadCpuTimes().has_value(); };
    const Read processCpu = [](ProcFs& p) {
        return p.ReadProcessCpuPercent(7, kBoot + 1000s).has_value();
    };
    // statm is cut at each single blank, so the doubled one in "1  2 3 4 5 6 7" leaves an empty
    // second figure and thus no reading. Six figures are required and have to be numbers; a
    // seventh is not looked at.
    const Read rss = [](ProcFs& p) { return p.ReadProcessResidentBytes(7).has_value(); };

    // For loadavg, the process stat and statm, too few fields are a failure, while a field that is
    // not a number is merely no reading. The cpu line is stricter and fails in both cases. A
    // missing file is no reading for any of these four.
    struct Case {
        const char* name;
        std::string file, content;  // empty file name: nothing written
        Read read;
        Outcome outcome;
    } cases[] = {
        {"loadavg missing", "", "", load, Outcome::NoReading},
        {"loadavg short", "loadavg", "0.52 0.58\n", load, Outcome::Failure},
        {"loadavg empty", "loadavg", "", load, Outcome::Failure},
        {"loadavg not a number", "loadavg", "0.52 x 0.59 1/389 12345\n", load, Outcome::NoReading},
        {"meminfo value", "meminfo", "MemTotal: 8388608 kB\nMemFree: lots kB\n", mem,
         Outcome::NoReading},
        {"meminfo negative", "meminfo", "MemTotal: -1 kB\n", mem, Outcome::NoReading},
        {"meminfo empty value", "meminfo", "MemTotal:\n", mem, Outcome::NoReading},
        {"stat missing", "", "", cpu, Outcome::NoReading},
        {"stat empty", "stat", "", cpu, Outcome::NoReading},
        {"stat not cpu first", "stat", "intr 1 2\ncpu 1 1 1 1 1 1 1\n", cpu, Outcome::NoReading},
        {"stat short", "stat", "cpu 600 0 300 9000 100 0\n", cpu, Outcome::Failure},
        {"stat not a number", "stat", "cpu 600 0 x 9000 100 0 0\n", cpu, Outcome::Failure},
        {"process stat missing", "", "", processCpu, Outcome::NoReading},
        {"process stat short", "7/stat", "7 (python) S 1 2 3 4 5 6 7 8 9 10 11 12\n", processCpu,
         Outcome::Failure},
        {"process stat no name end", "7/stat", "7 (python S 1 2 3 4 5 6 7 8 9 10 11 12 13\n",
         processCpu, Outcome::Failure},
        {"process stat only the id ends with )", "7/stat", "7) python S 1 2 3 4 5 6 7 8 9\n",
         processCpu, Outcome::Failure},
        {"process stat utime", "7/stat", ProcessStat(7, "(python)", "x", 0, 1), processCpu,
         Outcome::NoReading},
        {"process stat starttime", "7/stat", ProcessStat(7, "(python)", 1, 1, "-1"), processCpu,
         Outcome::NoReading},
        {"statm missing", "", "", rss, Outcome::NoReading},
        {"statm short", "7/statm", "1 2 3 4 5\n", rss, Outcome::Failure},
        {"statm empty", "7/statm", "", rss, Outcome::Failure},
        {"statm exactly six", "7/statm", "1 2 3 4 5 6\n", rss, Outcome::Value},
        {"statm double blank", "7/statm", "1  2 3 4 5 6 7\n", rss, Outcome::NoReading},
        {"statm not a number", "7/statm", "1 2 3 4 x 6 7\n", rss, Outcome::NoReading},
        {"statm seventh ignored", "7/statm", "1 2 3 4 5 6 x\n", rss, Outcome::Value},
    };
    for (const auto& c : cases) {
        fs::remove_all(root);
        // The directory of process 7 is there in each row, so the rows with a missing file test
        // just that and not a missing process.
        fs::create_directories(root / "7");
        // Boot time from uptime, so that stat is free for the cases.
        Write("self/cgroup", "0::/docker/3f2a9c\n");
        Write("uptime", "1000.25 10.00\n");
        if (!c.file.empty()) Write(c.file, c.content);
        ProcFs proc = Reader();

        Outcome got;
        std::string failure;
        // The capture is closed after the catch block, so a thrown Failure cannot leave stderr
        // redirected for the next row.
        testing::internal::CaptureStderr();
        try {
            got = c.read(proc) ? Outcome::Value : Outcome::NoReading;
        } catch (const Failure& f) {
            got = Outcome::Failure;
            failure = f.what();
        }
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.outcome) << c.name;
        // A failure names the file it could not take apart; the reader logs nothing itself.
        EXPECT_EQ(failure.rfind("cannot take apart " + (root / "").string(), 0) == 0,
                  c.outcome == Outcome::Failure)
            << c.name << ": " << failure;
        EXPECT_EQ(log.find("cannot take apart"), std::string::npos) << c.name << ": " << log;
    }
}

TEST(ProcRoot, HostProcWhenSetAndNotEmpty) {
    const char* saved = std::getenv("HOST_PROC");
    // The value is copied because setenv and unsetenv may overwrite the text that getenv points
    // to. After that, saved only tells whether the variable was set.
    std::string original = saved ? saved : "";
    struct Case {
        const char* value;  // nullptr: unset
        std::string root;
    } cases[] = {{nullptr, "/proc"}, {"", "/proc"}, {"/host/proc", "/host/proc"}};
    for (const auto& c : cases) {
        if (c.value) {
            setenv("HOST_PROC", c.value, 1);
        } else {
            unsetenv("HOST_PROC");
        }
        EXPECT_EQ(ProcRoot(), c.root);
    }
    // A variable that was unset is removed again rather than left empty, so later tests in the
    // same process find the environment as it was.
    if (saved) {
        setenv("HOST_PROC", original.c_str(), 1);
    } else {
        unsetenv("HOST_PROC");
    }
}

TEST(ProcFsOnThisHost, ReadsItsOwnProcess) {
    // The figures of a live host cannot be known beforehand, so only their presence and lower
    // bounds are checked. The test needs a mounted /proc.
    ProcFs proc("/proc");
    const int32_t self = getpid();
    EXPECT_GT(proc.ClockTicks(), 0);
    EXPECT_TRUE(proc.ProcessExists(self));
    EXPECT_TRUE(proc.OpenProcess(self));
    auto rss = proc.ReadProcessResidentBytes(self);
    ASSERT_TRUE(rss);
    EXPECT_GT(*rss, 0u);
    auto percent = proc.ReadProcessCpuPercent(self);
    ASSERT_TRUE(percent);
    // A process that has just started may have used no full tick yet, so 0 is allowed here, unlike
    // for resident memory.
    EXPECT_GE(*percent, 0);
    EXPECT_TRUE(proc.ReadLoadAverage());
    auto mem = proc.ReadMemory();
    ASSERT_TRUE(mem);
    EXPECT_GT(mem->total, 0u);
    EXPECT_TRUE(proc.ReadCpuTimes());
}

}  // namespace
}  // namespace tolvaren::utils
