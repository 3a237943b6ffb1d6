// tolvaren-load: runs the daemon between simulated slaves and a stand-in data server and reports
// its throughput, processor cost, system calls, wake-ups, memory and latency, flooded and paced,
// beside a plain relay of the same bytes.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/args.h"
#include "common/tls_terminator.h"
#include "load/outage.h"
#include "load/process.h"
#include "load/sink.h"
#include "load/slaves.h"
#include "load/workload.h"

namespace tolvaren::load {
namespace {

constexpr double kScaleWindow = 6;  // seconds
// The idle daemon reports the host once a second; a few seconds average that out.
constexpr double kIdleWindow = 3;  // seconds

// The targets printed beside the figures.
constexpr double kPacedHighRate = 10'000;
// Printed only for a paced run at exactly kPacedHighRate; the same holds for the low pair below,
// and other rates get no goal.
constexpr double kPacedHighFloodRatio = 1.2;  // CPU per transaction against the daemon's flood
// Also the rate latency() uses for the slave running alone, whatever --rate says.
constexpr double kPacedLowRate = 1'000;
constexpr double kPacedLowFloodRatio = 1.5;
constexpr double kPacedP99Micros = 20'000;  // from a slave's write to the sink's receipt
// One slave alone at the low rate: its write never waits longer than this.
constexpr double kAloneWriteMicros = 1'000;
constexpr double kFloodRelayRatio = 3.5;
constexpr double kFloodRelayAim = 3;
// Unlike the other targets here, this one also decides the outcome: summary() records a failure
// when a TLS flood exceeds it, and the program then exits with 1.
constexpr double kTlsFloodRatio = 1.3;
constexpr double kIdleRssMiB = 6;
constexpr double kLoadRssMiB = 24;

// Transactions a second. The default run with 10 slaves falls to the last line, as does every
// count other than 1 and 100.
double FloodGoal(size_t slaves) {
    if (slaves == 1) return 80'000;
    if (slaves == 100) return 90'000;
    return 100'000;
}

// What the command line asks for. The defaults are written out a second time in kUsage, so a
// change to one needs the other.
struct Options {
    std::string master;
    double warmup = 1;
    double window = 3;
    int windows = 3;
    std::vector<size_t> slaves = {1, 10, 100};
    std::vector<size_t> rates = {1'000, 10'000};
    size_t latencySlaves = 10;
    double latencySeconds = 5;
    bool syscalls = false;
    size_t idleSlaves = 1000;
    int services = 10;
    bool relay = true;
    bool scale = true;
    bool latency = true;
    std::vector<std::string> prefix;  // runs the daemon under another program (a profiler)
    bool spool = false;
    bool tls = false;
    // When set, main() calls RunOutage and none of the runs of class Run take place.
    std::optional<OutageOptions> outage;
};

const char kUsage[] =
    "usage: tolvaren-load [options]\n"
    "  --master PATH        daemon binary (default: tolvaren-master beside this program)\n"
    "  --slaves LIST        slave counts of the throughput runs (default 1,10,100)\n"
    "  --warmup S           seconds of load before measuring (default 1)\n"
    "  --window S           seconds per measurement window (default 3)\n"
    "  --windows K          measurement windows per run; median and spread (default 3)\n"
    "  --rate LIST          total transactions a second of the paced runs (default 1000,10000)\n"
    "  --latency-slaves N   slaves of the paced runs (default 10)\n"
    "  --latency-seconds S  length of a paced run (default 5, the first second unmeasured)\n"
    "  --syscalls           repeat every paced run under `perf stat` and count the system calls\n"
    "                       of the daemon and the relay by call (needs perf and tracepoints)\n"
    "  --idle-slaves N      slaves of the idle and active-service runs (default 1000)\n"
    "  --services N         running services per slave in the active-service run (default 10)\n"
    "  --no-relay           skip the plain relay\n"
    "  --no-scale           skip the idle-slave and active-service runs\n"
    "  --no-latency         skip the paced runs\n"
    "  --daemon-prefix CMD  run the daemon under CMD (words split at blanks), e.g. a profiler\n"
    "  --spool              give the daemon a disk spool (spool_dir in the scratch directory)\n"
    "  --tls                then the same throughput and paced runs again with TLS on the\n"
    "                       link (socat in front of the stand-in data server), and the CPU per\n"
    "                       transaction of each against the plain one\n"
    "  --outage S           instead of the runs above: S seconds without the data server, with\n"
    "                       the spool and every bound at its default, then its return\n"
    "  --outage-rate N      transactions a second during the outage; 0: as fast as taken\n"
    "                       (default 1000)\n"
    "  --outage-slaves N    slaves of the outage run (default 10)\n"
    "  --outage-tail S      seconds of new transactions after the return (default 60)\n";

// Splits at spaces only; a run of them counts as one, and there is no quoting. "perf  record -g"
// gives three words, and a blank text gives none, which means no prefix.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while ((start = text.find_first_not_of(' ', start)) != std::string::npos) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

// Counts (of slaves, of transactions a second) separated by commas.
std::vector<size_t> Counts(const tools::Args& args, const char* option) {
    std::vector<size_t> out;
    const std::string text = args.Value();
    // p <= end grants one more pass at the very end, where from_chars finds no digits: this is how
    // an empty text and a trailing comma, as in "1,10,", are refused. After "1" in "1,10", p is
    // set on the comma and the loop's ++p steps over it; after "10" it goes past end and the loop
    // stops.
    for (const char *p = text.data(), *end = p + text.size(); p <= end; ++p) {
        size_t n = 0;
        auto [next, ec] = std::from_chars(p, end, n);
        if (ec != std::errc() || n == 0 || (next != end && *next != ','))
            args.Fail(fmt::format("{} takes counts separated by commas, not \"{}\"", option, text));
        out.push_back(n);
        p = next;
    }
    return out;
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    o.master = OwnDirectory() + "/tolvaren-master";
    tools::Args args(
        argc, argv, "tolvaren-load", kUsage,
        {{"--master", true},         {"--slaves", true},          {"--warmup", true},
         {"--window", true},         {"--windows", true},         {"--rate", true},
         {"--latency-slaves", true}, {"--latency-seconds", true}, {"--idle-slaves", true},
         {"--services", true},       {"--no-relay", false},       {"--no-scale", false},
         {"--no-latency", false},    {"--syscalls", false},       {"--daemon-prefix", true},
         {"--spool", false},         {"--outage", true},          {"--outage-rate", true},
         {"--outage-slaves", true},  {"--outage-tail", true},     {"--tls", false}});
    // Collected apart from o.outage so that the outage options may come in any order, before or
    // after --outage itself.
    OutageOptions outage;
    while (args.Next()) {
        if (args.Is("--master")) {
            o.master = args.Value();
        } else if (args.Is("--slaves")) {
            o.slaves = Counts(args, "--slaves");
        } else if (args.Is("--warmup")) {
            o.warmup = args.NonNegative();
        } else if (args.Is("--window")) {
            o.window = args.Positive();
        } else if (args.Is("--windows")) {
            o.windows = static_cast<int>(args.Int(1, 1000));
        } else if (args.Is("--rate")) {
            o.rates = Counts(args, "--rate");
        } else if (args.Is("--latency-slaves")) {
            o.latencySlaves = static_cast<size_t>(args.Int(1, 100'000));
        } else if (args.Is("--latency-seconds")) {
            o.latencySeconds = args.Positive();
        } else if (args.Is("--idle-slaves")) {
            o.idleSlaves = static_cast<size_t>(args.Int(0, 1'000'000));
        } else if (args.Is("--services")) {
            o.services = static_cast<int>(args.Int(0, 1'000'000));
        } else if (args.Is("--no-relay")) {
            o.relay = false;
        } else if (args.Is("--no-scale")) {
            o.scale = false;
        } else if (args.Is("--no-latency")) {
            o.latency = false;
        } else if (args.Is("--syscalls")) {
            o.syscalls = true;
        } else if (args.Is("--daemon-prefix")) {
            o.prefix = Words(args.Value());
        } else if (args.Is("--spool")) {
            o.spool = true;
        } else if (args.Is("--tls")) {
            o.tls = true;
        } else if (args.Is("--outage")) {
            outage.seconds = args.Positive();
            o.outage = outage;
        } else if (args.Is("--outage-rate")) {
            outage.rate = args.NonNegative();
        } else if (args.Is("--outage-slaves")) {
            outage.slaves = static_cast<size_t>(args.Int(1, 999));
        } else if (args.Is("--outage-tail")) {
            outage.tail = args.NonNegative();
        }
    }
    // Takes in what followed --outage. With "--outage 30 --outage-rate 0" the copy made at
    // --outage still had the default rate; this one has 0. Without --outage the other outage
    // options have no effect.
    if (o.outage) {
        outage.seconds = o.outage->seconds;
        outage.master = o.master;
        o.outage = outage;
    }
    return o;
}

void Sleep(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double MiB(uint64_t kib) {
    return static_cast<double>(kib) / 1024.0;
}

// The middle, smallest and largest value over the windows of one run.
struct Spread {
    double median = 0, low = 0, high = 0;
};

// Works on its own copy, as it sorts. {3, 1, 10, 2} gives median 2.5, low 1 and high 10. No values
// give zeros, which summary() leaves out of its ratios by testing for a median above 0.
Spread SpreadOf(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

// format is a fmt format for one double. It is checked at run time, so a bad one throws instead of
// failing to compile. "{:.0f}" gives, for example, "95000 (94000 .. 96000)".
std::string Show(const Spread& s, const char* format) {
    return fmt::format(fmt::runtime(format), s.median) + " (" +
           fmt::format(fmt::runtime(format), s.low) + " .. " +
           fmt::format(fmt::runtime(format), s.high) + ")";
}

// One measured stretch of a flood: transactions through, and the processor time they cost.
struct Window {
    // The time that really passed between the two readings, not the time asked for, since a sleep
    // may overrun.
    double seconds = 0;
    uint64_t transactions = 0;
    double cpuSeconds = 0;  // utime + stime
    // Finer than cpuSeconds, which the kernel reports in clock ticks. The ratios in summary() and
    // the idle figures are built on this one.
    double runSeconds = 0;  // schedstat
    uint64_t wakeups = 0;   // voluntary context switches
    double PerSecond() const { return static_cast<double>(transactions) / seconds; }
    // Processor seconds per 100,000 transactions.
    double CpuPer100k() const {
        // 0.75 s over 300,000 transactions gives 0.25. A window without transactions gives 0
        // instead of dividing by zero.
        return transactions ? cpuSeconds / static_cast<double>(transactions) * 1e5 : 0;
    }
    double RunPer100k() const {
        return transactions ? runSeconds / static_cast<double>(transactions) * 1e5 : 0;
    }
};

// Takes the difference of two readings around a sleep in the calling thread, so the load has to
// come from elsewhere meanwhile. count returns a running total of transactions; callers interested
// only in processor time pass one that returns 0, and the per-transaction figures are then 0 too.
template <typename Count>
Window Measure(pid_t pid, Count count, double seconds) {
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t c0 = count();
    const ProcessFigures f0 = ReadFigures(pid);
    Sleep(seconds);
    // Clock, count and process figures are read in the same order as at the start, so the small
    // delays between the readings largely cancel out.
    const auto t1 = std::chrono::steady_clock::now();
    const uint64_t c1 = count();
    const ProcessFigures f1 = ReadFigures(pid);
    Window w;
    w.seconds = std::chrono::duration<double>(t1 - t0).count();
    w.transactions = c1 - c0;
    w.cpuSeconds = f1.cpuSeconds - f0.cpuSeconds;
    w.runSeconds = static_cast<double>(f1.runNanos - f0.runNanos) / 1e9;
    w.wakeups = f1.voluntarySwitches - f0.voluntarySwitches;
    return w;
}

// All windows of one flood, with the spread of rate, CPU and schedstat time over them. The cost
// spreads are in seconds per 100,000 transactions.
struct FloodResult {
    size_t slaves = 0;
    std::vector<Window> windows;
    Spread rate, cpu, run;
};

// The three spreads are formed independently, so the median rate and the median cost may come from
// different windows.
FloodResult Summarise(size_t slaves, std::vector<Window> windows) {
    FloodResult r{slaves, std::move(windows), {}, {}, {}};
    std::vector<double> rate, cpu, run;
    // Goes over r.windows because the parameter was moved from above.
    for (const auto& w : r.windows) {
        rate.push_back(w.PerSecond());
        cpu.push_back(w.CpuPer100k());
        run.push_back(w.RunPer100k());
    }
    r.rate = SpreadOf(rate);
    r.cpu = SpreadOf(cpu);
    r.run = SpreadOf(run);
    return r;
}

// Needs nanoseconds in ascending order. The index is cut down to a whole number: p50 of 4 samples
// takes index 2, the third smallest, and p99 of 10 takes index 9, the largest. The min() keeps a
// percentile of 100 inside the vector.
double Percentile(const std::vector<int64_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    const size_t at = std::min(sorted.size() - 1,
                               static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[at]) / 1000.0;  // microseconds
}

// System calls of one process by call, counted by `perf stat` on the system-call tracepoints from
// construction to Stop.
class SyscallCount {
  public:
    // The process named by pid must already be running. Construction blocks for a second, so
    // callers take their baseline figures after it, not before.
    SyscallCount(pid_t pid, const ScratchDir& dir)
        : output(dir.File(fmt::format("perf-{}.csv", pid))),
          perf(LoggedTo({"perf", "stat", "-x,", "-o", output, "-e", "syscalls:sys_enter_*", "-p",
                         std::to_string(pid)},
                        dir.File("perf.log"))) {
        // Attaching to every tracepoint takes a moment; calls made meanwhile would be missed.
        Sleep(1);
    }

    // By call; empty when perf could not count.
    std::map<std::string, uint64_t> Stop() {
        // perf stat writes its totals when interrupted, so the output file is read only after the
        // wait for its exit.
        perf.Signal(SIGINT);
        perf.WaitExit(std::chrono::seconds(20));
        std::map<std::string, uint64_t> counts;
        std::istringstream lines(ReadWholeFile(output));
        constexpr std::string_view kPrefix = "syscalls:sys_enter_";
        for (std::string line; std::getline(lines, line);) {
            // A line begins with the count and names the event further on:
            // "1234,,syscalls:sys_enter_read,..." is stored as "read" with 1234. Lines without the
            // prefix, lines that start with a text instead of a number, and calls that never
            // happened are skipped.
            const size_t at = line.find(kPrefix);
            uint64_t n = 0;
            if (at == std::string::npos ||
                std::from_chars(line.data(), line.data() + line.size(), n).ec != std::errc() ||
                n == 0) {
                continue;
            }
            const size_t end = line.find(',', at);
            counts[line.substr(at + kPrefix.size(), end - at - kPrefix.size())] = n;
        }
        return counts;
    }

  private:
    // Must stay ahead of perf: members are initialised in this order, and perf's command line uses
    // this path.
    std::string output;
    ChildProcess perf;
};

// A paced run of one process: its cost per transaction, and the latency when measured.
struct PacedResult {
    // Transactions a second over all slaves together, as asked for; summary() pairs the daemon's,
    // the relay's and the TLS runs by it.
    size_t rate = 0;
    double cpuMicros = 0;  // utime + stime per transaction
    double runMicros = 0;  // schedstat per transaction
    double wakeups = 0;    // voluntary context switches per transaction
    // Set when latency was measured; otherwise the percentiles, max and samples stay 0.
    // longestWrite and slaves are filled either way.
    bool timed = false;
    double p50 = 0, p99 = 0, p999 = 0, max = 0;  // microseconds
    double longestWrite = 0;                     // microseconds, of any slave's write
    size_t slaves = 0;
    size_t samples = 0;
    std::map<std::string, double> syscalls;  // per transaction, by call; empty when not counted
    double Syscalls() const {
        double total = 0;
        for (const auto& [name, n] : syscalls) total += n;
        return total;
    }
};

void PrintPaced(const PacedResult& r) {
    std::printf(
        "  CPU %.1f us per transaction (schedstat %.1f us), %.2f wake-ups per transaction\n",
        r.cpuMicros, r.runMicros, r.wakeups);
    if (r.timed)
        std::printf("  %zu samples: p50 %.0f us, p99 %.0f us, p99.9 %.0f us, max %.0f us\n",
                    r.samples, r.p50, r.p99, r.p999, r.max);
}

void PrintSyscalls(const PacedResult& r) {
    if (r.syscalls.empty()) {
        std::printf("  system calls: not counted (perf stat with tracepoints unavailable)\n");
        return;
    }
    std::vector<std::pair<double, std::string>> sorted;
    for (const auto& [name, n] : r.syscalls) sorted.emplace_back(n, name);
    // Sorting through reverse iterators puts the most frequent call first.
    std::sort(sorted.rbegin(), sorted.rend());
    std::string calls;
    for (const auto& [n, name] : sorted) {
        // Would show as 0.00. Such calls are left out of the list but stay in the total, so the
        // listed numbers may add up to less.
        if (n < 0.005) continue;
        calls += fmt::format("{}{} {:.2f}", calls.empty() ? "" : ", ", name, n);
    }
    std::printf("  system calls per transaction: %.2f (%s)\n", r.Syscalls(), calls.c_str());
}

// Drives one daemon at a time, linked to `sink`, and keeps every result in members until summary()
// prints them together. Each flood, paced run and relay flood takes a new `phase`, so its
// transactions carry another number than those of earlier runs. A failure is noted in `fail` and
// the run goes on; only an exception ends it early.
class Run {
  public:
    explicit Run(Options parsed) : options(std::move(parsed)) {}

    // The order matters: idleMemory() needs a daemon that has served no slave yet, and tls()
    // replaces both daemon and sink, so the plain runs must be over by then. stopDaemon() comes
    // before summary(), which reads the lost-link flag and the log it leaves behind. The result is
    // the exit code.
    int Main() {
        startDaemon();
        idleMemory();
        for (size_t n : options.slaves) floods.push_back(flood(n));
        if (options.latency) latency();
        if (options.scale) scale();
        if (options.relay) relay();
        if (options.tls) tls();
        stopDaemon();
        summary();
        return fail.Count() ? 1 : 0;
    }

  private:
    // Before its log is emptied by the next daemon's, and before the sink sees its link end.
    void stopDaemon() {
        // Gathered over all daemons of the run, since tls() discards the sink and its flag with
        // it.
        linkLost = linkLost || sink->linkLost.load();
        daemon.reset();
        FailOnSanitizerReport(logPath, fail);
    }

    void startDaemon() {
        daemon.emplace(dir, DaemonStart{.master = options.master,
                                        .port = sink->Port(),
                                        .spoolDir = options.spool ? spoolDir : "",
                                        .prefix = options.prefix,
                                        .extraArgs = {"debug"}});
        // Both paths are copied because they are needed after `daemon` has been reset:
        // stopDaemon() and summary() still read the log.
        socketPath = daemon->socketPath;
        logPath = daemon->logPath;
        std::printf("daemon: %s (pid %d)\n", options.master.c_str(), daemon->Pid());
        std::printf("standard transaction: %zu bytes from the slave (start + end)\n",
                    transaction.Bytes().size());
    }

    void idleMemory() {
        Sleep(1.5);
        // No transactions flow here, so the count is a constant 0 and only processor time and
        // wake-ups are used.
        const Window quiet = Measure(
            daemon->Pid(), [] { return uint64_t{0}; }, kIdleWindow);
        // Seconds of processor time per second, in milliseconds: 0.003 s over a window of 3 s is 1
        // ms per second.
        idleCpuMs = quiet.runSeconds / quiet.seconds * 1e3;
        idleWakeups = static_cast<double>(quiet.wakeups) / quiet.seconds;
        std::printf("\nidle: CPU %.3f ms per second, %.1f wake-ups per second\n", idleCpuMs,
                    idleWakeups);
        // Read before the first slaves connect below; later the daemon's memory would include what
        // serving them left behind.
        idle = ReadFigures(daemon->Pid());
        std::printf("resident memory, idle: VmRSS %.2f MiB, VmHWM %.2f MiB\n", MiB(idle.rssKiB),
                    MiB(idle.hwmKiB));
        // Holds the 100 connections open until this method returns, so that they are there while
        // the memory is read.
        SlaveSet slaves(socketPath, 100);
        Sleep(1.5);
        idle100 = ReadFigures(daemon->Pid());
        std::printf("resident memory, 100 idle slaves: VmRSS %.2f MiB, VmHWM %.2f MiB\n",
                    MiB(idle100.rssKiB), MiB(idle100.hwmKiB));
    }

    // Waits until every transaction sent has reached the sink.
    void drain(uint64_t before, uint64_t sent, const std::string& what) {
        // The sink counts over the whole run, so `before` has to be read ahead of the first
        // transaction sent. After 60 seconds a shortfall is recorded as a failure and the run
        // continues.
        if (!WaitFor([&] { return sink->transactions.load() - before >= sent; }, 60)) {
            fail(fmt::format("{}: {} of {} transactions reached the data server", what,
                             sink->transactions.load() - before, sent));
        }
    }

    // Runs n slaves flat out and measures options.windows windows, one straight after another,
    // once the warm-up is over. It returns after the sink has everything that was sent, or drain()
    // has given up, so the next run does not start on a backlog.
    FloodResult flood(size_t n) {
        std::printf("\nthroughput, %zu slave(s), as fast as the daemon takes them\n", n);
        SlaveSet slaves(socketPath, n);
        const uint64_t before = sink->transactions.load();
        // Baseline for the spool figure below, which is a difference too.
        const uint64_t written = StorageWriteBytes(daemon->Pid());
        std::vector<Window> windows;
        {
            Flood flood(slaves, transaction, ++phase);
            Sleep(options.warmup);
            for (int i = 0; i < options.windows; ++i) {
                windows.push_back(Measure(
                    daemon->Pid(), [&] { return sink->transactions.load(); }, options.window));
                const Window& w = windows.back();
                std::printf(
                    "  window %d: %.0f transactions/s, CPU %.3f s per 100k (schedstat %.3f)\n",
                    i + 1, w.PerSecond(), w.CpuPer100k(), w.RunPer100k());
            }
            // Read while the flood is still sending, as memory under load is what is wanted. Only
            // the run with 100 slaves fills load100.
            if (n == 100) {
                load100 = ReadFigures(daemon->Pid());
                std::printf("  resident memory under load: VmRSS %.2f MiB, VmHWM %.2f MiB\n",
                            MiB(load100.rssKiB), MiB(load100.hwmKiB));
            }
            // Sending must end before Sent() is read, or drain() would wait for a number that is
            // already out of date.
            flood.Stop();
            drain(before, flood.Sent(), fmt::format("flood of {} slaves", n));
        }
        if (options.spool) {
            const auto [bytes, files] = DirectoryBytes(spoolDir);
            std::printf(
                "  spool: the daemon wrote %llu bytes to storage during the flood (its log "
                "included); %zu files, %llu bytes in the spool directory\n",
                static_cast<unsigned long long>(StorageWriteBytes(daemon->Pid()) - written), files,
                static_cast<unsigned long long>(bytes));
        }
        FloodResult r = Summarise(n, std::move(windows));
        std::printf("  median %s transactions/s; CPU %s s per 100k\n",
                    Show(r.rate, "{:.0f}").c_str(), Show(r.cpu, "{:.3f}").c_str());
        return r;
    }

    // Every slave sends its share of `rate` transactions a second to `socket`, served by `pid`;
    // `arrived` counts the transactions that reached its server. With `book`, the latency of each
    // is measured; with `count`, its system calls.
    PacedResult paced(pid_t pid, const std::string& socket, size_t rate,
                      const std::function<uint64_t()>& arrived, bool timed, bool count) {
        // The usual case: as many slaves as --latency-slaves says. The overload below takes the
        // number, which the run with one slave alone needs.
        return paced(pid, socket, rate, arrived, timed, count, options.latencySlaves);
    }
    PacedResult paced(pid_t pid, const std::string& socket, size_t rate,
                      const std::function<uint64_t()>& arrived, bool timed, bool count,
                      size_t slaveCount) {
        SlaveSet slaves(socket, slaveCount);
        Sleep(0.2);
        // The sink is given a pointer to this local object when latency is timed, so it has to be
        // taken back with Track(nullptr) before this method returns.
        LatencyBook book;
        book.phase = ++phase;
        const auto rateValue = static_cast<double>(rate);
        // The share of each slave over the whole run: 10,000 a second for 5 s from 10 slaves makes
        // 5,000 each. A fraction is dropped.
        const uint64_t perSlave = static_cast<uint64_t>(rateValue * options.latencySeconds /
                                                        static_cast<double>(slaveCount));
        if (timed) {
            // One receive time per slave and transaction. It starts as 0, and a 0 left at the end
            // marks a transaction that was not received. The table has its full size before the
            // sink learns of it, and before anything is sent.
            book.received.assign(slaveCount, std::vector<int64_t>(perSlave, 0));
            sink->Track(&book);
        }
        std::optional<SyscallCount> counter;
        // Attaching perf takes a second, so it is done before the baseline readings and stays out
        // of the processor figures.
        if (count) counter.emplace(pid, dir);
        const uint64_t before = arrived();
        const ProcessFigures f0 = ReadFigures(pid);
        // Gets the same phase as the book, which ties the transactions sent here to this run's
        // table.
        PacedRun run = RunPaced(slaves, transaction, book.phase, rateValue, options.latencySeconds);
        const uint64_t sent = run.perSlave * slaveCount;
        if (!WaitFor([&] { return arrived() - before >= sent; }, 60)) {
            fail(fmt::format("paced run at {}/s: {} of {} transactions reached the server", rate,
                             arrived() - before, sent));
        }
        // Read after the last arrival, so the work on transactions still under way when sending
        // ended is included.
        const ProcessFigures f1 = ReadFigures(pid);
        PacedResult r;
        r.rate = rate;
        r.slaves = slaveCount;
        r.longestWrite = static_cast<double>(run.longestWriteNanos) / 1000;
        // At least 1, so that a rate too low for even one transaction per slave does not divide by
        // zero.
        const double n = std::max<double>(1, static_cast<double>(sent));
        if (counter) {
            // Totals of the whole run turned into calls per transaction: 5,000 calls over 50,000
            // transactions are stored as 0.1.
            for (const auto& [name, calls] : counter->Stop())
                r.syscalls[name] = static_cast<double>(calls) / n;
        }
        r.cpuMicros = (f1.cpuSeconds - f0.cpuSeconds) / n * 1e6;
        r.runMicros = static_cast<double>(f1.runNanos - f0.runNanos) / n / 1e3;
        r.wakeups = static_cast<double>(f1.voluntarySwitches - f0.voluntarySwitches) / n;
        // An untimed run never handed a book to the sink, so there is nothing to take back and no
        // latency to work out.
        if (!timed) return r;
        // Done before the table is read below and before `book` goes out of scope.
        sink->Track(nullptr);

        // The first second warms up; every later transaction counts.
        const int64_t measuredFrom = run.start + 1'000'000'000;
        std::vector<int64_t> latencies;
        uint64_t late = 0;
        // sent and received are indexed alike, by slave and then by the transaction's place in
        // that slave's sequence; their difference is the latency in nanoseconds.
        for (size_t s = 0; s < run.sent.size(); ++s) {
            for (size_t k = 0; k < run.sent[s].size(); ++k) {
                if (run.sent[s][k] < measuredFrom) continue;
                // Counted apart and not taken as a sample: a difference from 0 would be a large
                // negative latency and would spoil the low end.
                if (book.received[s][k] == 0) {
                    ++late;
                    continue;
                }
                latencies.push_back(book.received[s][k] - run.sent[s][k]);
            }
        }
        std::sort(latencies.begin(), latencies.end());
        r.timed = true;
        r.samples = latencies.size();
        r.p50 = Percentile(latencies, 50);
        r.p99 = Percentile(latencies, 99);
        r.p999 = Percentile(latencies, 99.9);
        r.max = latencies.empty() ? 0 : static_cast<double>(latencies.back()) / 1000;
        if (late) fail(fmt::format("{} measured transactions never reached the sink", late));
        return r;
    }

    void latency() {
        for (size_t rate : options.rates) {
            std::printf(
                "\npaced, %zu transactions/s from %zu slaves for %.0f s, slave write to sink "
                "receipt\n",
                rate, options.latencySlaves, options.latencySeconds);
            auto arrived = [&] { return sink->transactions.load(); };
            // Timed but without perf, so that tracing the system calls does not slow the run whose
            // latency is reported.
            pacedRuns.push_back(paced(daemon->Pid(), socketPath, rate, arrived, true, false));
            PrintPaced(pacedRuns.back());
            if (options.syscalls) {
                // A second run at the same rate, counted and not timed. Only its system calls are
                // kept; processor time, wake-ups and latency stay those of the first run.
                pacedRuns.back().syscalls =
                    paced(daemon->Pid(), socketPath, rate, arrived, false, true).syscalls;
                PrintSyscalls(pacedRuns.back());
            }
        }
        std::printf("\npaced, %.0f transactions/s from 1 slave alone for %.0f s\n", kPacedLowRate,
                    options.latencySeconds);
        // Always one slave at kPacedLowRate, independent of --rate and --latency-slaves, because
        // the goal for the longest write is set for that case.
        alone = paced(
            daemon->Pid(), socketPath, static_cast<size_t>(kPacedLowRate),
            [&] { return sink->transactions.load(); }, true, false, 1);
        PrintPaced(*alone);
        std::printf("  longest write %.0f us\n", alone->longestWrite);
    }

    // Measures what many connected slaves cost while idle, then what their running services add.
    // The same connections serve all three windows, so the differences come from the services and
    // not from the slaves.
    void scale() {
        std::printf("\n%zu idle slaves\n", options.idleSlaves);
        SlaveSet slaves(socketPath, options.idleSlaves);
        Sleep(2);
        // Long windows: the difference of two of them is a few milliseconds a second.
        const Window quiet = Measure(
            daemon->Pid(), [] { return uint64_t{0}; }, kScaleWindow);
        const ProcessFigures figures = ReadFigures(daemon->Pid());
        std::printf("  VmRSS %.2f MiB; CPU %.2f ms per second (schedstat %.2f)\n",
                    MiB(figures.rssKiB), quiet.cpuSeconds / quiet.seconds * 1e3,
                    quiet.runSeconds / quiet.seconds * 1e3);
        idleSlavesRss = figures.rssKiB;
        idleSlavesCpuMs = quiet.runSeconds / quiet.seconds * 1e3;

        std::printf("active service loop, %zu slaves of %d running services each\n",
                    options.idleSlaves, options.services);
        // Sends one list of running services per slave and gives the daemon two seconds to settle
        // before the caller measures. With 0 the list is empty, which takes the services away
        // again.
        auto report = [&](int services) {
            for (size_t s = 0; s < slaves.Size(); ++s) {
                const std::string message = ActiveServiceMessage(services, MakeTxid(0, s, 0));
                // A message taken only in part counts as a failure as well, since the daemon would
                // be left waiting for the rest.
                if (::write(slaves.Fd(s), message.data(), message.size()) !=
                    static_cast<ssize_t>(message.size())) {
                    fail("active_service write");
                }
            }
            Sleep(2);
        };
        report(options.services);
        const Window busy = Measure(
            daemon->Pid(), [] { return uint64_t{0}; }, kScaleWindow);
        const ProcessFigures after = ReadFigures(daemon->Pid());
        // The same slaves without services again, as the baseline: one cycle a second, and the
        // metrics loop and the rest are in both figures.
        report(0);
        const Window empty = Measure(
            daemon->Pid(), [] { return uint64_t{0}; }, kScaleWindow);
        // Both are processor seconds per second, so the difference is the cost of one cycle: 0.072
        // s over 6 s is 12 ms a second, less 0.048 s over 6 s, which is 8 ms, leaves 4 ms.
        cycleMs = (busy.runSeconds / busy.seconds - empty.runSeconds / empty.seconds) * 1e3;
        std::printf(
            "  VmRSS %.2f MiB; CPU %.2f ms per second, %.2f ms without the services; so one cycle "
            "of %zu services costs about %.2f ms\n",
            MiB(after.rssKiB), busy.runSeconds / busy.seconds * 1e3,
            empty.runSeconds / empty.seconds * 1e3,
            options.idleSlaves * static_cast<size_t>(options.services), cycleMs);
    }

    // The same runs with TLS on the link: a daemon of its own that verifies a terminator in front
    // of a sink of its own. The terminator's CPU is not the daemon's and is not counted.
    void tls() {
        std::printf("\nTLS on the link: socat in front of the stand-in data server\n");
        // Has to come first: it reads the flag of the sink that the next line destroys, and checks
        // the log before another daemon starts.
        stopDaemon();
        sink.reset();
        // A new sink counts from 0. flood() and paced() read their own baseline at the start, so
        // they work unchanged.
        sink = std::make_unique<RecordSink>();
        const tools::TestPki pki(dir.Path());
        const tools::Issued ca = pki.Authority("bench-ca");
        // The constructor returns once socat listens, so the daemon started next finds its server
        // there. The certificate is made out to DNS:localhost, which has to agree with server_name
        // in the daemon's configuration below. An empty clientCa means no client certificate is
        // asked for.
        terminator = std::make_unique<tools::TlsTerminator>(
            sink->Port(),
            tools::TlsTerminator::Options{.server = pki.Leaf(ca, "sink", "DNS:localhost"),
                                          .clientCa = "",
                                          .logPath = dir.File("socat.log")});
        daemon.emplace(
            dir, DaemonStart{.master = options.master,
                             .port = terminator->Port(),
                             .spoolDir = options.spool ? spoolDir : "",
                             .prefix = options.prefix,
                             .extraArgs = {"debug"},
                             .extraConfig = fmt::format("server_tls = on\nserver_ca_file = {}\n"
                                                        "server_name = localhost\n",
                                                        ca.cert)});
        // flood() and paced() connect through these members; without the update they would go on
        // using the paths of the daemon that was stopped.
        socketPath = daemon->socketPath;
        logPath = daemon->logPath;
        for (size_t n : options.slaves) tlsFloods.push_back(flood(n));
        // The paced runs follow --no-latency here too, so tlsPaced and pacedRuns are filled or
        // empty together.
        if (!options.latency) return;
        for (size_t rate : options.rates) {
            std::printf("\npaced through TLS, %zu transactions/s from %zu slaves for %.0f s\n",
                        rate, options.latencySlaves, options.latencySeconds);
            tlsPaced.push_back(paced(
                daemon->Pid(), socketPath, rate, [&] { return sink->transactions.load(); }, true,
                false));
            PrintPaced(tlsPaced.back());
        }
    }

    // Sends the same floods and paced runs through a process that just copies bytes, which gives
    // the least such a transfer costs on this machine to compare the daemon with.
    void relay() {
        std::printf("\nplain relay of the same bytes (Unix socket to TCP, 64 KiB reads)\n");
        ByteSink bytes;
        const std::string relaySocket = dir.File("relay.sock");
        // Starts this same program again with --relay, which main() handles. As a process of its
        // own, its processor time can be read by pid without that of the slaves and the sink.
        ChildProcess relay(LoggedTo({OwnDirectory() + "/tolvaren-load", "--relay", relaySocket,
                                     std::to_string(bytes.Port())},
                                    dir.File("relay.log")));
        // The socket file appears when the relay has bound it; connecting slaves before that would
        // fail.
        if (!WaitFor([&] { return ::access(relaySocket.c_str(), F_OK) == 0; }, 10))
            throw std::runtime_error("the relay did not start");
        // ByteSink counts bytes and knows no records, so transactions are worked out as bytes
        // divided by this size, with any unfinished one dropped: 2,500 bytes at 1,000 each count
        // as 2.
        const double size = static_cast<double>(transaction.Bytes().size());
        for (size_t n : options.slaves) {
            SlaveSet slaves(relaySocket, n);
            std::vector<Window> windows;
            windows.reserve(static_cast<size_t>(options.windows));
            Flood flood(slaves, transaction, ++phase);
            Sleep(options.warmup);
            for (int i = 0; i < options.windows; ++i) {
                windows.push_back(Measure(
                    relay.Pid(),
                    [&] { return static_cast<uint64_t>(static_cast<double>(bytes.bytes) / size); },
                    options.window));
            }
            flood.Stop();
            relays.push_back(Summarise(n, std::move(windows)));
            const FloodResult& r = relays.back();
            std::printf("  %zu slave(s): %s transactions/s; CPU %s s per 100k (schedstat %s)\n", n,
                        Show(r.rate, "{:.0f}").c_str(), Show(r.cpu, "{:.3f}").c_str(),
                        Show(r.run, "{:.3f}").c_str());
        }
        if (!options.latency) return;
        auto arrived = [&] {
            return static_cast<uint64_t>(static_cast<double>(bytes.bytes) / size);
        };
        for (size_t rate : options.rates) {
            std::printf("  paced, %zu transactions/s from %zu slaves:\n", rate,
                        options.latencySlaves);
            // Not timed, since the latency table is filled by the RecordSink and the relay sends
            // to a ByteSink. summary() therefore compares cost and wake-ups only.
            relayPaced.push_back(paced(relay.Pid(), relaySocket, rate, arrived, false, false));
            PrintPaced(relayPaced.back());
            if (options.syscalls) {
                relayPaced.back().syscalls =
                    paced(relay.Pid(), relaySocket, rate, arrived, false, true).syscalls;
                PrintSyscalls(relayPaced.back());
            }
        }
    }

    void summary() {
        std::printf("\nsummary (median of %d windows where a range is given), beside the targets\n",
                    options.windows);
        // The medians are seconds per 100,000 transactions; times 10 they become microseconds per
        // transaction, so 0.25 s is 2.5 us.
        for (const FloodResult& f : floods) {
            std::printf(
                "  flooded, %3zu slave(s): %7.0f transactions/s (goal >= %.0f); CPU %.2f us per "
                "transaction (schedstat %.2f)",
                f.slaves, f.rate.median, FloodGoal(f.slaves), f.cpu.median * 10, f.run.median * 10);
            // Pairs runs with the same number of slaves. With --no-relay the list is empty and the
            // line ends without a comparison.
            for (const FloodResult& r : relays) {
                if (r.slaves == f.slaves && r.run.median > 0) {
                    std::printf("; %.2f x the relay's %.2f us (goal <= %.1f, aim %.0f)",
                                f.run.median / r.run.median, r.run.median * 10, kFloodRelayRatio,
                                kFloodRelayAim);
                }
            }
            std::printf("\n");
        }
        // The daemon's own flooded cost with as many slaves as the paced runs (or the nearest).
        const FloodResult* ownFlood = nullptr;
        for (const FloodResult& f : floods) {
            // The counts are unsigned, so the smaller is taken from the larger; a plain difference
            // could wrap round to a huge value.
            const auto distance = [&](const FloodResult& g) {
                return g.slaves > options.latencySlaves ? g.slaves - options.latencySlaves
                                                        : options.latencySlaves - g.slaves;
            };
            // The strict comparison keeps the first of two equally near floods: with 10 paced
            // slaves and floods of 5 and 15, the one listed first wins. By default the flood of 10
            // matches exactly.
            if (!ownFlood || distance(f) < distance(*ownFlood)) ownFlood = &f;
        }
        for (const PacedResult& p : pacedRuns) {
            const bool high = p.rate == static_cast<size_t>(kPacedHighRate);
            const bool low = p.rate == static_cast<size_t>(kPacedLowRate);
            std::printf(
                "  paced, %zu slaves at %zu/s: CPU %.1f us per transaction (schedstat %.1f), "
                "%.2f wake-ups",
                p.slaves, p.rate, p.cpuMicros, p.runMicros, p.wakeups);
            if (!p.syscalls.empty()) std::printf(", %.2f system calls", p.Syscalls());
            if (ownFlood && ownFlood->run.median > 0) {
                // Says how much dearer a transaction is when they arrive one by one and not in
                // bulk: 3 us paced against a flood median of 0.25 s per 100,000, or 2.5 us, is
                // 1.20 x.
                std::printf("; %.2f x its own flooded cost (%zu slaves, %.2f us)",
                            p.runMicros / (ownFlood->run.median * 10), ownFlood->slaves,
                            ownFlood->run.median * 10);
                if (high || low)
                    std::printf(" (goal <= %.1f)",
                                high ? kPacedHighFloodRatio : kPacedLowFloodRatio);
            }
            // Matches by rate alone, as both sides ran with the same number of slaves.
            for (const PacedResult& r : relayPaced) {
                if (r.rate == p.rate && r.runMicros > 0) {
                    std::printf("; %.2f x the relay's (relay %.1f us, %.2f wake-ups",
                                p.runMicros / r.runMicros, r.runMicros, r.wakeups);
                    if (!r.syscalls.empty()) std::printf(", %.2f system calls", r.Syscalls());
                    std::printf(")");
                }
            }
            std::printf("; p50 %.0f us, p99 %.0f us (goal <= %.0f), p99.9 %.0f us\n", p.p50, p.p99,
                        kPacedP99Micros, p.p999);
        }
        if (alone) {
            std::printf(
                "  paced, 1 slave alone at %zu/s: longest write %.0f us (goal <= %.0f); CPU %.1f "
                "us "
                "per transaction, %.2f wake-ups; p99 %.0f us\n",
                alone->rate, alone->longestWrite, kAloneWriteMicros, alone->runMicros,
                alone->wakeups, alone->p99);
        }
        std::printf("  idle: CPU %.3f ms per second (goal 0), %.1f wake-ups per second\n",
                    idleCpuMs, idleWakeups);
        std::printf(
            "  VmRSS idle %.2f MiB (goal <= %.0f), 100 idle slaves %.2f MiB, under the "
            "100-slave load %.2f MiB (goal <= %.0f), VmHWM %.2f MiB\n",
            MiB(idle.rssKiB), kIdleRssMiB, MiB(idle100.rssKiB), MiB(load100.rssKiB), kLoadRssMiB,
            MiB(load100.hwmKiB));
        if (options.scale) {
            std::printf(
                "  %zu idle slaves: VmRSS %.2f MiB, %.2f ms CPU per second; active service "
                "cycle of %zu services about %.2f ms (goal < 5)\n",
                options.idleSlaves, MiB(idleSlavesRss), idleSlavesCpuMs,
                options.idleSlaves * static_cast<size_t>(options.services), cycleMs);
        }
        for (const FloodResult& t : tlsFloods) {
            // Each TLS flood is set against the plain flood with the same number of slaves; the
            // guard on the median avoids a division by zero. Schedstat time is compared, not the
            // coarser utime and stime.
            for (const FloodResult& f : floods) {
                if (f.slaves != t.slaves || f.run.median <= 0) continue;
                std::printf(
                    "  TLS, flood of %zu slave(s): CPU %s s per 100k, %.2f x plain "
                    "(goal <= %.1f); %s transactions/s\n",
                    t.slaves, Show(t.run, "{:.3f}").c_str(), t.run.median / f.run.median,
                    kTlsFloodRatio, Show(t.rate, "{:.0f}").c_str());
                if (t.run.median / f.run.median > kTlsFloodRatio)
                    fail(fmt::format("TLS costs {:.2f} x plain when flooded",
                                     t.run.median / f.run.median));
            }
        }
        // For information: the paced ratio has no limit and causes no failure, unlike the flood
        // above.
        for (const PacedResult& t : tlsPaced) {
            for (const PacedResult& p : pacedRuns) {
                if (p.rate != t.rate || p.runMicros <= 0) continue;
                std::printf(
                    "  TLS, paced at %zu/s: CPU %.1f us per transaction (schedstat %.1f), "
                    "%.2f x plain; p50 %.0f us, p99 %.0f us\n",
                    t.rate, t.cpuMicros, t.runMicros, t.runMicros / p.runMicros, t.p50, t.p99);
            }
        }
        const size_t errors = CountInFile(logPath, "error to router slave request");
        if (errors) fail(fmt::format("the daemon logged {} failed commands", errors));
        if (linkLost) fail("the data-server link was lost");
        std::printf(
            "  records received: %llu transactions, %llu profiles, %llu text records, %llu "
            "others\n",
            static_cast<unsigned long long>(sink->transactions.load()),
            static_cast<unsigned long long>(sink->profiles.load()),
            static_cast<unsigned long long>(sink->textRecords.load()),
            static_cast<unsigned long long>(sink->otherRecords.load()));
    }

    Options options;
    // Comes before spoolDir, whose initialiser uses it. Members are destroyed from the bottom up,
    // so after an exception the daemon goes first, then the terminator and the sink it is linked
    // to, and the scratch directory last of these.
    ScratchDir dir{"tolvaren-load"};
    std::unique_ptr<RecordSink> sink = std::make_unique<RecordSink>();
    TransactionTemplate transaction;
    std::unique_ptr<tools::TlsTerminator> terminator;  // with --tls, between daemon and sink
    std::optional<Daemon> daemon;
    std::string socketPath, logPath;
    std::string spoolDir = dir.File("spool");
    // Raised before each use, so the first run has phase 1.
    uint64_t phase = 0;
    Failures fail;
    // Memory readings with no slave, with 100 idle ones and under the flood of 100.
    ProcessFigures idle, idle100, load100;
    std::vector<FloodResult> floods, relays;
    std::vector<PacedResult> pacedRuns, relayPaced;
    bool linkLost = false;  // while a daemon of the run was up
    std::vector<FloodResult> tlsFloods;
    std::vector<PacedResult> tlsPaced;
    // Stays unset with --no-latency, and summary() then leaves its line out.
    std::optional<PacedResult> alone;
    double idleCpuMs = 0, idleWakeups = 0;
    uint64_t idleSlavesRss = 0;
    double idleSlavesCpuMs = 0, cycleMs = 0;
};

// Lifts the soft limit to the hard one, which needs no privilege. Each slave is a connection with
// a descriptor of its own, and a common soft limit of 1024 leaves little room beside the 1000 idle
// slaves of the default run. Child processes started later inherit the raised limit.
void RaiseDescriptorLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

}  // namespace
}  // namespace tolvaren::load

// Runs as the relay, the outage run or the full measurement, in that order of choice. With SIGPIPE
// ignored, a write to a closed connection returns an error instead of ending the program. The exit
// code is 1 after a recorded failure or an exception.
int main(int argc, char** argv) {
    using namespace tolvaren::load;
    // Handled ahead of the option parser, which does not know --relay; relay() passes the socket
    // path and the port of its byte sink.
    if (argc == 4 && std::string(argv[1]) == "--relay") {
        RunRelay(argv[2], static_cast<uint16_t>(std::stoi(argv[3])));
    }
    ::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    try {
        Options options = ParseOptions(argc, argv);
        if (options.outage) return RunOutage(*options.outage);
        return Run(std::move(options)).Main();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvaren-load: %s\n", e.what());
        return 1;
    }
}
