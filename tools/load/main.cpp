// tolvaren-load: runs the daemon between simulated slaves and a stand-in data server and reports
// its throughput, processor cost, memory and latency, beside a plain relay of the same bytes.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/args.h"
#include "load/outage.h"
#include "load/process.h"
#include "load/sink.h"
#include "load/slaves.h"
#include "load/workload.h"

namespace tolvaren::load {
namespace {

using namespace std::chrono_literals;

constexpr double kScaleWindow = 6;  // seconds

struct Options {
    std::string master;
    double warmup = 1;
    double window = 3;
    int windows = 3;
    std::vector<size_t> slaves = {1, 10, 100};
    double rate = 10'000;
    size_t latencySlaves = 10;
    double latencySeconds = 4;
    size_t idleSlaves = 1000;
    int services = 10;
    bool relay = true;
    bool scale = true;
    bool latency = true;
    std::vector<std::string> prefix;  // runs the daemon under another program (a profiler)
    bool spool = false;
    std::optional<OutageOptions> outage;
};

const char kUsage[] =
    "usage: tolvaren-load [options]\n"
    "  --master PATH        daemon binary (default: tolvaren-master beside this program)\n"
    "  --slaves LIST        slave counts of the throughput runs (default 1,10,100)\n"
    "  --warmup S           seconds of load before measuring (default 1)\n"
    "  --window S           seconds per measurement window (default 3)\n"
    "  --windows K          measurement windows per run; median and spread (default 3)\n"
    "  --rate N             transactions a second of the latency run (default 10000)\n"
    "  --latency-slaves N   slaves of the latency run (default 10)\n"
    "  --latency-seconds S  length of the latency run (default 4, the first second unmeasured)\n"
    "  --idle-slaves N      slaves of the idle and active-service runs (default 1000)\n"
    "  --services N         running services per slave in the active-service run (default 10)\n"
    "  --no-relay           skip the plain relay\n"
    "  --no-scale           skip the idle-slave and active-service runs\n"
    "  --no-latency         skip the latency run\n"
    "  --daemon-prefix CMD  run the daemon under CMD (words split at blanks), e.g. a profiler\n"
    "  --spool              give the daemon a disk spool (spool_dir in the scratch directory)\n"
    "  --outage S           instead of the runs above: S seconds without the data server, with\n"
    "                       the spool and every bound at its default, then its return\n"
    "  --outage-rate N      transactions a second during the outage; 0: as fast as taken\n"
    "                       (default 1000)\n"
    "  --outage-slaves N    slaves of the outage run (default 10)\n"
    "  --outage-tail S      seconds of new transactions after the return (default 60)\n";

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

// Slave counts separated by commas.
std::vector<size_t> SlaveCounts(const tools::Args& args) {
    std::vector<size_t> out;
    const std::string text = args.Value();
    for (const char *p = text.data(), *end = p + text.size(); p <= end; ++p) {
        size_t n = 0;
        auto [next, ec] = std::from_chars(p, end, n);
        if (ec != std::errc() || n == 0 || (next != end && *next != ','))
            args.Fail(fmt::format("--slaves takes counts separated by commas, not \"{}\"", text));
        out.push_back(n);
        p = next;
    }
    return out;
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    o.master = OwnDirectory() + "/tolvaren-master";
    tools::Args args(argc, argv, "tolvaren-load", kUsage,
                     {{"--master", true},
                      {"--slaves", true},
                      {"--warmup", true},
                      {"--window", true},
                      {"--windows", true},
                      {"--rate", true},
                      {"--latency-slaves", true},
                      {"--latency-seconds", true},
                      {"--idle-slaves", true},
                      {"--services", true},
                      {"--no-relay", false},
                      {"--no-scale", false},
                      {"--no-latency", false},
                      {"--daemon-prefix", true},
                      {"--spool", false},
                      {"--outage", true},
                      {"--outage-rate", true},
                      {"--outage-slaves", true},
                      {"--outage-tail", true}});
    OutageOptions outage;
    while (args.Next()) {
        if (args.Is("--master")) {
            o.master = args.Value();
        } else if (args.Is("--slaves")) {
            o.slaves = SlaveCounts(args);
        } else if (args.Is("--warmup")) {
            o.warmup = args.NonNegative();
        } else if (args.Is("--window")) {
            o.window = args.Positive();
        } else if (args.Is("--windows")) {
            o.windows = static_cast<int>(args.Int(1, 1000));
        } else if (args.Is("--rate")) {
            o.rate = args.Positive();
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
        } else if (args.Is("--daemon-prefix")) {
            o.prefix = Words(args.Value());
        } else if (args.Is("--spool")) {
            o.spool = true;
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

// Waits until `done` holds or `seconds` pass; tells which.
template <typename F>
bool WaitFor(F done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

double MiB(uint64_t kib) {
    return static_cast<double>(kib) / 1024.0;
}

struct Spread {
    double median = 0, low = 0, high = 0;
};

Spread SpreadOf(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

std::string Show(const Spread& s, const char* format) {
    return fmt::format(fmt::runtime(format), s.median) + " (" +
           fmt::format(fmt::runtime(format), s.low) + " .. " +
           fmt::format(fmt::runtime(format), s.high) + ")";
}

// One measured stretch of a flood: transactions through, and the processor time they cost.
struct Window {
    double seconds = 0;
    uint64_t transactions = 0;
    double cpuSeconds = 0;  // utime + stime
    double runSeconds = 0;  // schedstat
    double PerSecond() const { return static_cast<double>(transactions) / seconds; }
    // Processor seconds per 100,000 transactions.
    double CpuPer100k() const {
        return transactions ? cpuSeconds / static_cast<double>(transactions) * 1e5 : 0;
    }
    double RunPer100k() const {
        return transactions ? runSeconds / static_cast<double>(transactions) * 1e5 : 0;
    }
};

template <typename Count>
Window Measure(pid_t pid, Count count, double seconds) {
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t c0 = count();
    const ProcessFigures f0 = ReadFigures(pid);
    Sleep(seconds);
    const auto t1 = std::chrono::steady_clock::now();
    const uint64_t c1 = count();
    const ProcessFigures f1 = ReadFigures(pid);
    Window w;
    w.seconds = std::chrono::duration<double>(t1 - t0).count();
    w.transactions = c1 - c0;
    w.cpuSeconds = f1.cpuSeconds - f0.cpuSeconds;
    w.runSeconds = static_cast<double>(f1.runNanos - f0.runNanos) / 1e9;
    return w;
}

struct FloodResult {
    size_t slaves = 0;
    std::vector<Window> windows;
    Spread rate, cpu, run;
};

FloodResult Summarise(size_t slaves, std::vector<Window> windows) {
    FloodResult r{slaves, std::move(windows), {}, {}, {}};
    std::vector<double> rate, cpu, run;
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

double Percentile(const std::vector<int64_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    const size_t at = std::min(sorted.size() - 1,
                               static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[at]) / 1000.0;  // microseconds
}

size_t CountInFile(const std::string& path, const std::string& needle) {
    const std::string text = ReadWholeFile(path);
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

class Run {
  public:
    explicit Run(Options parsed) : options(std::move(parsed)) {}

    int Main() {
        startDaemon();
        idleMemory();
        for (size_t n : options.slaves) floods.push_back(flood(n));
        if (options.latency) latency();
        if (options.scale) scale();
        if (options.relay) relay();
        summary();
        return failures ? 1 : 0;
    }

  private:
    void fail(const std::string& what) {
        std::printf("FAILED: %s\n", what.c_str());
        ++failures;
    }

    void startDaemon() {
        const std::string config = dir.File("tolvaren.ini");
        std::ofstream(config) << "[TOLVAREN]\nserver_address = 127.0.0.1\nserver_port = "
                              << sink.Port() << "\ndomain_id = 12\ninst_id = 1\n";
        if (options.spool)
            std::ofstream(config, std::ios::app) << "spool_dir = " << spoolDir << "\n";
        socketPath = dir.File("master.sock");
        logPath = dir.File("master.log");
        std::vector<std::string> argv = options.prefix;
        for (const char* arg :
             {options.master.c_str(), config.c_str(), socketPath.c_str(), "debug"})
            argv.emplace_back(arg);
        daemon.emplace(LoggedTo(std::move(argv), logPath));
        if (!WaitFor([&] { return CountInFile(logPath, "data server session created") > 0; }, 60)) {
            throw std::runtime_error("the daemon opened no session; its log:\n" +
                                     ReadWholeFile(logPath));
        }
        std::printf("daemon: %s (pid %d)\n", options.master.c_str(), daemon->Pid());
        std::printf("standard transaction: %zu bytes from the slave (start + end)\n",
                    transaction.Bytes().size());
    }

    void idleMemory() {
        Sleep(1.5);
        idle = ReadFigures(daemon->Pid());
        std::printf("\nresident memory, idle: VmRSS %.2f MiB, VmHWM %.2f MiB\n", MiB(idle.rssKiB),
                    MiB(idle.hwmKiB));
        SlaveSet slaves(socketPath, 100);
        Sleep(1.5);
        idle100 = ReadFigures(daemon->Pid());
        std::printf("resident memory, 100 idle slaves: VmRSS %.2f MiB, VmHWM %.2f MiB\n",
                    MiB(idle100.rssKiB), MiB(idle100.hwmKiB));
    }

    // Waits until every transaction sent has reached the sink.
    void drain(uint64_t before, uint64_t sent, const std::string& what) {
        if (!WaitFor([&] { return sink.transactions.load() - before >= sent; }, 60)) {
            fail(fmt::format("{}: {} of {} transactions reached the data server", what,
                             sink.transactions.load() - before, sent));
        }
    }

    FloodResult flood(size_t n) {
        std::printf("\nthroughput, %zu slave(s), as fast as the daemon takes them\n", n);
        SlaveSet slaves(socketPath, n);
        const uint64_t before = sink.transactions.load();
        const uint64_t written = StorageWriteBytes(daemon->Pid());
        std::vector<Window> windows;
        {
            Flood flood(slaves, transaction, ++phase);
            Sleep(options.warmup);
            for (int i = 0; i < options.windows; ++i) {
                windows.push_back(Measure(
                    daemon->Pid(), [&] { return sink.transactions.load(); }, options.window));
                const Window& w = windows.back();
                std::printf(
                    "  window %d: %.0f transactions/s, CPU %.3f s per 100k (schedstat %.3f)\n",
                    i + 1, w.PerSecond(), w.CpuPer100k(), w.RunPer100k());
            }
            if (n == 100) {
                load100 = ReadFigures(daemon->Pid());
                std::printf("  resident memory under load: VmRSS %.2f MiB, VmHWM %.2f MiB\n",
                            MiB(load100.rssKiB), MiB(load100.hwmKiB));
            }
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

    void latency() {
        std::printf("\nlatency at %.0f transactions/s, %zu slaves, slave write to sink receipt\n",
                    options.rate, options.latencySlaves);
        SlaveSet slaves(socketPath, options.latencySlaves);
        Sleep(0.2);
        LatencyBook book;
        book.phase = ++phase;
        const uint64_t perSlave = static_cast<uint64_t>(options.rate * options.latencySeconds /
                                                        static_cast<double>(options.latencySlaves));
        book.received.assign(options.latencySlaves, std::vector<int64_t>(perSlave, 0));
        sink.Track(&book);
        const uint64_t before = sink.transactions.load();
        const ProcessFigures f0 = ReadFigures(daemon->Pid());
        PacedRun run =
            RunPaced(slaves, transaction, book.phase, options.rate, options.latencySeconds);
        const ProcessFigures f1 = ReadFigures(daemon->Pid());
        drain(before, run.perSlave * options.latencySlaves, "latency run");
        sink.Track(nullptr);

        // The first second warms up; every later transaction counts.
        const int64_t measuredFrom = run.start + 1'000'000'000;
        std::vector<int64_t> latencies;
        uint64_t late = 0;
        for (size_t s = 0; s < run.sent.size(); ++s) {
            for (size_t k = 0; k < run.sent[s].size(); ++k) {
                if (run.sent[s][k] < measuredFrom) continue;
                if (book.received[s][k] == 0) {
                    ++late;
                    continue;
                }
                latencies.push_back(book.received[s][k] - run.sent[s][k]);
            }
        }
        std::sort(latencies.begin(), latencies.end());
        p50 = Percentile(latencies, 50);
        p99 = Percentile(latencies, 99);
        p999 = Percentile(latencies, 99.9);
        const double max = latencies.empty() ? 0 : static_cast<double>(latencies.back()) / 1000;
        const double sent = static_cast<double>(run.perSlave * options.latencySlaves);
        latencyCpu = (f1.cpuSeconds - f0.cpuSeconds) / sent * 1e5;
        std::printf("  %zu samples: p50 %.0f us, p99 %.0f us, p99.9 %.0f us, max %.0f us\n",
                    latencies.size(), p50, p99, p999, max);
        std::printf("  CPU at this rate: %.3f s per 100k (%.1f%% of one processor)\n", latencyCpu,
                    (f1.cpuSeconds - f0.cpuSeconds) / options.latencySeconds * 100);
        if (late) fail(fmt::format("{} measured transactions never reached the sink", late));
    }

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
        auto report = [&](int services) {
            for (size_t s = 0; s < slaves.Size(); ++s) {
                const std::string message = ActiveServiceMessage(services, MakeTxid(0, s, 0));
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
        cycleMs = (busy.runSeconds / busy.seconds - empty.runSeconds / empty.seconds) * 1e3;
        std::printf(
            "  VmRSS %.2f MiB; CPU %.2f ms per second, %.2f ms without the services; so one cycle "
            "of %zu services costs about %.2f ms\n",
            MiB(after.rssKiB), busy.runSeconds / busy.seconds * 1e3,
            empty.runSeconds / empty.seconds * 1e3,
            options.idleSlaves * static_cast<size_t>(options.services), cycleMs);
    }

    void relay() {
        std::printf("\nplain relay of the same bytes (Unix socket to TCP, 64 KiB reads)\n");
        ByteSink bytes;
        const std::string relaySocket = dir.File("relay.sock");
        ChildProcess relay(LoggedTo({OwnDirectory() + "/tolvaren-load", "--relay", relaySocket,
                                     std::to_string(bytes.Port())},
                                    dir.File("relay.log")));
        if (!WaitFor([&] { return ::access(relaySocket.c_str(), F_OK) == 0; }, 10))
            throw std::runtime_error("the relay did not start");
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
    }

    void summary() {
        std::printf("\nsummary (median of %d windows where a range is given)\n", options.windows);
        for (const FloodResult& f : floods) {
            std::printf(
                "  %3zu slave(s): %7.0f transactions/s (goal >= %d); CPU %.3f s per "
                "100k (schedstat %.3f)",
                f.slaves, f.rate.median, f.slaves == 1 ? 80000 : 100000, f.cpu.median,
                f.run.median);
            for (const FloodResult& r : relays) {
                if (r.slaves == f.slaves && r.run.median > 0) {
                    std::printf("; %.2f x the relay's (goal <= 4)", f.run.median / r.run.median);
                }
            }
            std::printf("\n");
        }
        if (options.latency)
            std::printf(
                "  latency at %.0f/s: p50 %.0f us, p99 %.0f us (goal <= 200), p99.9 %.0f us\n",
                options.rate, p50, p99, p999);
        std::printf(
            "  VmRSS idle %.2f MiB (goal <= 6), 100 idle slaves %.2f MiB, under the "
            "100-slave load %.2f MiB (goal <= 24), VmHWM %.2f MiB\n",
            MiB(idle.rssKiB), MiB(idle100.rssKiB), MiB(load100.rssKiB), MiB(load100.hwmKiB));
        if (options.scale) {
            std::printf(
                "  %zu idle slaves: VmRSS %.2f MiB, %.2f ms CPU per second; active service "
                "cycle of %zu services about %.2f ms (goal < 5)\n",
                options.idleSlaves, MiB(idleSlavesRss), idleSlavesCpuMs,
                options.idleSlaves * static_cast<size_t>(options.services), cycleMs);
        }
        const size_t errors = CountInFile(logPath, "error to router slave request");
        if (errors) fail(fmt::format("the daemon logged {} failed commands", errors));
        if (sink.linkLost.load()) fail("the data-server link was lost");
        std::printf(
            "  records received: %llu transactions, %llu profiles, %llu text records, %llu "
            "others\n",
            static_cast<unsigned long long>(sink.transactions.load()),
            static_cast<unsigned long long>(sink.profiles.load()),
            static_cast<unsigned long long>(sink.textRecords.load()),
            static_cast<unsigned long long>(sink.otherRecords.load()));
    }

    Options options;
    ScratchDir dir{"tolvaren-load"};
    RecordSink sink;
    TransactionTemplate transaction;
    std::optional<ChildProcess> daemon;
    std::string socketPath, logPath;
    std::string spoolDir = dir.File("spool");
    uint64_t phase = 0;
    int failures = 0;
    ProcessFigures idle, idle100, load100;
    std::vector<FloodResult> floods, relays;
    double p50 = 0, p99 = 0, p999 = 0, latencyCpu = 0;
    uint64_t idleSlavesRss = 0;
    double idleSlavesCpuMs = 0, cycleMs = 0;
};

void RaiseDescriptorLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

}  // namespace
}  // namespace tolvaren::load

int main(int argc, char** argv) {
    using namespace tolvaren::load;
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
