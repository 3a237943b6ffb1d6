#include "load/outage.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/spool_survey.h"
#include "load/process.h"
#include "load/sink.h"
#include "load/slaves.h"
#include "load/workload.h"
#include "spool/format.h"
#include "utils/bounds.h"

namespace tolvaren::load {
namespace {

using namespace std::chrono_literals;

// What the daemon may hold beyond its warm size and the outage queue: the spool's block being
// filled and the compressor's state, the refill read back on the return, the slaves' read buffers
// and the allocator's slack.
constexpr uint64_t kOverheadKiB = 8 * 1024;
// Generous for a shared machine: the drain of a full spool is a few minutes at worst.
constexpr double kDrainTimeout = 900;

double Seconds(int64_t nanos) {
    return static_cast<double>(nanos) / 1e9;
}

// One object serves one run. Later steps read fields that earlier ones set, so the private methods
// cannot be reordered freely.
class Outage {
  public:
    explicit Outage(OutageOptions parsed) : options(std::move(parsed)) {}

    int Main() {
        startDaemon();
        // The slaves need socketPath, which startDaemon fills in.
        SlaveSet slaves(socketPath, options.slaves);
        warm(slaves);
        breakLink();
        if (options.rate > 0) {
            paced(slaves);
        } else {
            flooded(slaves);
        }
        // The sum is in KiB, while the queue's limit is in bytes and is divided first. With 20000
        // KiB warm and a queue of 16 MiB, the bound is 20000 + 16384 + 8192 = 44576 KiB.
        const uint64_t bound = rssWarm + utils::kDefaultOutageBufferBytes / 1024 + kOverheadKiB;
        std::printf(
            "  resident memory: %llu KiB warm, %llu KiB at the end of the outage, %llu KiB "
            "highest (bound %llu KiB: warm + the %zu KiB outage queue + %llu KiB)\n",
            static_cast<unsigned long long>(rssWarm), static_cast<unsigned long long>(rssOutageEnd),
            static_cast<unsigned long long>(rssMax), static_cast<unsigned long long>(bound),
            utils::kDefaultOutageBufferBytes / 1024, static_cast<unsigned long long>(kOverheadKiB));
        // rssMax covers the return and the drain as well as the outage, because the waits after
        // the return go on sampling.
        if (rssMax > bound) fail("resident memory passed its bound");
        const auto [leftBytes, leftFiles] = DirectoryBytes(spoolDir);
        std::printf("  spool after the drain: %zu files, %llu bytes\n", leftFiles,
                    static_cast<unsigned long long>(leftBytes));
        // Either message in the log fails the run, even if the transaction counts come out right.
        for (const char* line : {"record queue full", "spool unavailable"}) {
            if (const size_t n = CountInFile(logPath, line))
                fail(fmt::format("the daemon logged \"{}\" {} times", line, n));
        }
        // The daemon is let go before its log is searched, since a sanitizer may write its report,
        // such as one about leaks, only as the process exits.
        daemon.reset();
        FailOnSanitizerReport(logPath, fail);
        std::printf("\nresult: %s\n", fail.Count() ? "FAIL" : "PASS");
        return fail.Count() ? 1 : 0;
    }

  private:
    void startDaemon() {
        sink = std::make_unique<RecordSink>();
        // The port is kept so that bringBack can open the new server where the daemon was told to
        // look for it.
        port = sink->Port();
        spoolDir = dir.File("spool");
        daemon.emplace(dir,
                       DaemonStart{.master = options.master, .port = port, .spoolDir = spoolDir});
        socketPath = daemon->socketPath;
        logPath = daemon->logPath;
        std::printf("daemon: %s (pid %d), spool in %s\n", options.master.c_str(), daemon->Pid(),
                    spoolDir.c_str());
        if (options.rate > 0) {
            std::printf("outage of %.0f s at %.0f transactions/s from %zu slaves\n",
                        options.seconds, options.rate, options.slaves);
        } else {
            std::printf("outage of %.0f s, %zu slaves sending as fast as the daemon takes it\n",
                        options.seconds, options.slaves);
        }
    }

    // Keeps the highest reading seen. A peak that rises and falls between two samples goes
    // unnoticed, so the callers' polling interval sets how fine this is.
    void sampleMemory() {
        const uint64_t rss = ReadFigures(daemon->Pid()).rssKiB;
        rssMax = std::max(rssMax, rss);
    }

    // Load on a healthy link: the spool must stay untouched.
    void warm(SlaveSet& slaves) {
        // The readings before the load are subtracted afterwards, so the daemon's start-up does
        // not count towards the figures printed.
        const uint64_t written0 = StorageWriteBytes(daemon->Pid());
        const uint64_t bytes0 = sink->bytes.load(), tx0 = sink->transactions.load();
        uint64_t sent = 0;
        const int64_t t0 = NowNanos();
        const double cpu0 = ReadFigures(daemon->Pid()).cpuSeconds;
        if (options.rate > 0) {
            PacedRun run = RunPaced(slaves, transaction, 1, options.rate, options.warm);
            sent = run.perSlave * slaves.Size();
        } else {
            Flood flood(slaves, transaction, 1);
            std::this_thread::sleep_for(std::chrono::duration<double>(options.warm));
            // The flood is stopped before its count is read, so that sent is final when the wait
            // below compares against it.
            flood.Stop();
            sent = flood.Sent();
        }
        // Taken before the wait for delivery, so the rate printed is that of sending and not of
        // arrival.
        const double took = Seconds(NowNanos() - t0);
        if (!WaitFor([&] { return sink->transactions.load() - tx0 >= sent; }, 60))
            fail("the healthy link did not carry every transaction");
        const double cpu = ReadFigures(daemon->Pid()).cpuSeconds - cpu0;
        const uint64_t written = StorageWriteBytes(daemon->Pid()) - written0;
        const auto [spoolBytes, spoolFiles] = DirectoryBytes(spoolDir);
        // Kept for reportSpool, which uses it to work out how many transactions the memory queue
        // can hold.
        linkBytesPerTx =
            static_cast<double>(sink->bytes.load() - bytes0) / static_cast<double>(sent);
        // The maximum restarts from the warm reading, so it can never come out below it.
        rssWarm = rssMax = ReadFigures(daemon->Pid()).rssKiB;
        std::printf(
            "healthy link: %llu transactions in %.1f s (%.0f/s); the daemon wrote %llu bytes to "
            "storage (write_bytes), the spool directory holds %zu files of %llu bytes; %.0f bytes "
            "of records per transaction on the link; the daemon's CPU %.1f us per transaction\n",
            static_cast<unsigned long long>(sent), took, static_cast<double>(sent) / took,
            static_cast<unsigned long long>(written), spoolFiles,
            static_cast<unsigned long long>(spoolBytes), linkBytesPerTx,
            cpu / static_cast<double>(sent) * 1e6);
    }

    // Ends the session with nothing in flight, so that every transaction sent afterwards must be
    // kept: what a broken connection takes with it is another matter.
    void breakLink() {
        // The log may already hold this message, so the wait is for one more than there were and
        // not for its mere presence.
        const size_t notices = CountInFile(logPath, "failed to read data server");
        sink.reset();
        if (!WaitFor([&] { return CountInFile(logPath, "failed to read data server") > notices; },
                     60))
            fail("the daemon did not notice the data server leave");
    }

    // Must follow surveySpool, as the daemon may start emptying the spool once it can connect. The
    // callers compare the new sink's transaction count directly with what they sent after the
    // break, without subtracting a baseline as warm does, so this has to be a fresh object.
    void bringBack() {
        sink = std::make_unique<RecordSink>(port);
        sink->Track(&book);
        returnedAt = NowNanos();
    }

    // Samples memory and the spool until `until`.
    void outageUntil(int64_t until) {
        int64_t nextReport = NowNanos() + 60'000'000'000;
        while (NowNanos() < until) {
            sampleMemory();
            if (NowNanos() >= nextReport) {
                const auto [bytes, files] = DirectoryBytes(spoolDir);
                std::printf("  ... %.0f s: spool %zu files, %.1f MiB; VmRSS %llu KiB\n",
                            Seconds(NowNanos() - outageStart), files,
                            static_cast<double>(bytes) / 1048576.0,
                            static_cast<unsigned long long>(ReadFigures(daemon->Pid()).rssKiB));
                std::fflush(stdout);
                // Counted on from the previous due time and not from now, so the reports do not
                // drift by the length of a sleep each time.
                nextReport += 60'000'000'000;
            }
            std::this_thread::sleep_for(200ms);
        }
    }

    // Reads the spool as it stands, while the daemon goes on writing to it.
    void surveySpool() {
        rssOutageEnd = ReadFigures(daemon->Pid()).rssKiB;
        std::tie(spoolEndBytes, spoolEndFiles) = DirectoryBytes(spoolDir);
        surveyedRaw = 0;
        surveyed = tools::SurveySpool(
            spoolDir, [&](const std::string&, int64_t, std::span<const uint8_t> command) {
                // A raw total of zero marks the first command, which is why the total is reset
                // before the survey and increased only after this test.
                if (surveyedRaw == 0) {
                    // One command alone: what a stream without repeats would get at best.
                    base::Buffer stored;
                    spool::Codec().Compress(command, stored);
                    aloneRaw = command.size();
                    aloneStored = stored.size();
                }
                surveyedRaw += command.size();
            });
    }

    // The spool as it stood at the end of the outage; what memory held then is not in it.
    void reportSpool(uint64_t outageTransactions) {
        // At least one, so that an empty spool does not lead to a division by zero.
        const double commands = static_cast<double>(std::max<uint64_t>(1, surveyed.commands));
        const double perCommand = static_cast<double>(spoolEndBytes) / commands;
        std::printf(
            "  spool at the end of the outage: %zu files, %llu bytes (%.1f MiB) holding %llu "
            "commands of %llu bytes (of the %llu transactions sent during it; the rest in "
            "memory): %.0f bytes stored for %.0f, %.1f : 1\n",
            spoolEndFiles, static_cast<unsigned long long>(spoolEndBytes),
            static_cast<double>(spoolEndBytes) / 1048576.0,
            static_cast<unsigned long long>(surveyed.commands),
            static_cast<unsigned long long>(surveyedRaw),
            static_cast<unsigned long long>(outageTransactions), perCommand,
            static_cast<double>(surveyedRaw) / commands,
            static_cast<double>(surveyedRaw) / std::max(1.0, static_cast<double>(spoolEndBytes)));
        std::printf(
            "  one such command compressed alone: %zu bytes for %zu, %.1f : 1\n", aloneStored,
            aloneRaw,
            static_cast<double>(aloneRaw) / std::max<double>(1, static_cast<double>(aloneStored)));
        // An early stop is printed but is not a failure, since the spool is read while it may
        // still be written to.
        if (!surveyed.problems.empty())
            std::printf("  (the survey stopped early: %s)\n", surveyed.problems.front().c_str());
        const double max = static_cast<double>(utils::kDefaultSpoolMaxMiB) * 1048576.0;
        const double memory = static_cast<double>(utils::kDefaultOutageBufferBytes);
        const double alone = static_cast<double>(std::max<size_t>(1, aloneStored));
        // Capacity in transactions, counting one per command, divided by the rate. For example,
        // 1,000,000,000 spool bytes at 200 a command hold 5,000,000, and 16,000,000 bytes of
        // memory at 400 each add 40,000. At 1000/s that lasts 5,040,000 / 1000 / 60 = 84 minutes.
        for (double rate : {100.0, 1000.0, 10000.0}) {
            std::printf(
                "  the default bounds hold %.1f min at %.0f transactions/s (%.1f min with commands "
                "compressed as one alone)\n",
                (max / perCommand + memory / linkBytesPerTx) / rate / 60, rate,
                (max / alone + memory / linkBytesPerTx) / rate / 60);
        }
    }

    // Sends on a schedule from a thread of its own, through the outage and for options.tail
    // seconds beyond it, so that new transactions arrive while the backlog drains. This thread
    // meanwhile samples memory, restores the server and notes when the session begins.
    void paced(SlaveSet& slaves) {
        // The same phase number is given to RunPaced below, whereas the warm-up sent with 1. The
        // book has to be fully set up before bringBack hands it to the sink.
        book.phase = 2;
        book.next.assign(slaves.Size(), 0);
        const uint64_t perSlave = static_cast<uint64_t>(
            options.rate * (options.seconds + options.tail) / static_cast<double>(slaves.Size()));
        // One slot per transaction, where zero means not received. The slots are later read at the
        // positions of run.sent, so there must be at least as many per slave as RunPaced sends. At
        // 1000/s for 60 s plus a 30 s tail, 10 slaves get 9000 each.
        book.received.assign(slaves.Size(), std::vector<int64_t>(perSlave, 0));
        PacedRun run;
        std::atomic<bool> finished{false};
        outageStart = NowNanos();
        const double cpuAtStart = ReadFigures(daemon->Pid()).cpuSeconds;
        // The thread writes run, which may be read here only after the join; finished is atomic
        // because the loop below polls it while the thread is running.
        std::thread sender([&] {
            run = RunPaced(slaves, transaction, 2, options.rate, options.seconds + options.tail);
            finished = true;
        });
        outageUntil(outageStart + static_cast<int64_t>(options.seconds * 1e9));
        const double outageCpu = ReadFigures(daemon->Pid()).cpuSeconds - cpuAtStart;
        surveySpool();
        bringBack();
        std::optional<int64_t> sessionAt;
        // Goes on until the sender is done and a session has been seen, but gives up 120 s after
        // the return if none has come. The 5 ms sleep limits how precisely sessionAt is known.
        while (!finished.load() || !sessionAt) {
            if (!sessionAt && sink->SessionAccepted()) sessionAt = NowNanos();
            if (!sessionAt && NowNanos() > returnedAt + 120'000'000'000) break;
            sampleMemory();
            std::this_thread::sleep_for(5ms);
        }
        // The join comes before the early return, because destroying a thread that is still
        // joinable ends the program, and the thread uses local variables of this method.
        sender.join();
        if (!sessionAt) {
            fail("no session after the return");
            return;
        }
        const uint64_t total = run.perSlave * slaves.Size();
        // Reaching the total does not show that each transaction came; the slots in the book are
        // checked for that below.
        if (!WaitFor(
                [&] {
                    sampleMemory();
                    return sink->transactions.load() >= total;
                },
                kDrainTimeout))
            fail("not every transaction reached the data server");
        sink->Track(nullptr);

        uint64_t before = 0, lost = 0, lateWrites = 0;
        int64_t drained = returnedAt, latestWrite = 0;
        for (size_t s = 0; s < run.sent.size(); ++s) {
            // Slaves are spread evenly over one interval. With 10 ms and 4 slaves, slave 2 starts
            // 5 ms in, and its transaction k = 3 is planned for 5 + 30 = 35 ms after the start.
            const int64_t offset =
                run.intervalNanos * static_cast<int64_t>(s) / static_cast<int64_t>(run.sent.size());
            for (size_t k = 0; k < run.sent[s].size(); ++k) {
                const int64_t planned =
                    run.start + offset + static_cast<int64_t>(k) * run.intervalNanos;
                latestWrite = std::max(latestWrite, run.sent[s][k] - planned);
                lateWrites += run.sent[s][k] - planned > 100'000'000;
                // A lost transaction has no time of receipt, so it counts neither towards the
                // backlog nor towards the moment it drained.
                if (book.received[s][k] == 0) {
                    ++lost;
                    continue;
                }
                // Only what was written before the server returned is backlog. The drain ends at
                // the latest receipt among these, however many newer ones arrive in between.
                if (run.sent[s][k] < returnedAt) {
                    ++before;
                    drained = std::max(drained, book.received[s][k]);
                }
            }
        }
        std::printf(
            "  %llu transactions sent, %llu of them during the outage; lost %llu, out of order or "
            "repeated %llu\n",
            static_cast<unsigned long long>(total), static_cast<unsigned long long>(before),
            static_cast<unsigned long long>(lost),
            static_cast<unsigned long long>(book.outOfOrder.load()));
        std::printf(
            "  slaves' writes: the latest %.1f ms after its planned moment, %llu more than 100 ms "
            "late\n",
            static_cast<double>(latestWrite) / 1e6, static_cast<unsigned long long>(lateWrites));
        reportSpool(before);
        // Divided by the number planned for the outage: 3 s of CPU at 1000/s over 60 s is 3 /
        // 60000, or 50 us each.
        std::printf("  the daemon's CPU during the outage %.1f us per transaction\n",
                    outageCpu / std::max(1.0, options.rate * options.seconds) * 1e6);
        std::printf(
            "  the server back: session after %.1f s; the backlog drained %.1f s after the return "
            "(%.1f s after the session, %.0f transactions/s with the new ones arriving behind "
            "it)\n",
            Seconds(*sessionAt - returnedAt), Seconds(drained - returnedAt),
            Seconds(drained - *sessionAt),
            static_cast<double>(before) / std::max(1e-3, Seconds(drained - *sessionAt)));
        if (lost) fail(fmt::format("{} transactions lost", lost));
        if (book.outOfOrder.load()) fail("transactions out of order or repeated");
    }

    // The daemon's own pace decides how many transactions there are, so no slots can be laid out
    // beforehand. Loss is judged by comparing totals, and order by the book.
    void flooded(SlaveSet& slaves) {
        book.phase = 2;
        book.next.assign(slaves.Size(), 0);
        outageStart = NowNanos();
        uint64_t sent = 0, intake = 0;
        double took = 0, cpu = 0;
        const double cpu0 = ReadFigures(daemon->Pid()).cpuSeconds;
        {
            Flood flood(slaves, transaction, 2);
            outageUntil(outageStart + static_cast<int64_t>(options.seconds * 1e9));
            // Intake, time and CPU are read together while the flood is still running, so the rate
            // and the cost per transaction cover the same span. The count after Stop may be
            // higher, and that is the one the drain must match.
            intake = flood.Sent();
            took = Seconds(NowNanos() - outageStart);
            cpu = ReadFigures(daemon->Pid()).cpuSeconds - cpu0;
            flood.Stop();
            sent = flood.Sent();
        }
        surveySpool();
        std::printf("  the daemon took %llu transactions in %.1f s: %.0f/s, CPU %.1f us each\n",
                    static_cast<unsigned long long>(intake), took,
                    static_cast<double>(intake) / took, cpu / static_cast<double>(intake) * 1e6);
        reportSpool(sent);
        bringBack();
        if (!WaitFor([&] { return sink->SessionAccepted(); }, 120))
            fail("no session after the return");
        const int64_t sessionAt = NowNanos();
        if (!WaitFor(
                [&] {
                    sampleMemory();
                    return sink->transactions.load() >= sent;
                },
                kDrainTimeout))
            fail("not every transaction reached the data server");
        const int64_t drained = NowNanos();
        sink->Track(nullptr);
        std::printf(
            "  the server back: session after %.1f s; replayed %llu transactions in %.1f s "
            "(%.0f/s); out of order or repeated %llu\n",
            Seconds(sessionAt - returnedAt),
            static_cast<unsigned long long>(sink->transactions.load()),
            Seconds(drained - sessionAt),
            static_cast<double>(sent) / std::max(1e-3, Seconds(drained - sessionAt)),
            static_cast<unsigned long long>(book.outOfOrder.load()));
        // The wait ends at sent or more, so this also catches a surplus, besides a shortfall after
        // a timeout.
        if (sink->transactions.load() != sent)
            fail(fmt::format("{} transactions sent, {} received", sent, sink->transactions.load()));
        if (book.outOfOrder.load()) fail("transactions out of order or repeated");
    }

    OutageOptions options;
    // Declared before the daemon, so it is destroyed after it: members go in reverse order.
    ScratchDir dir{"tolvaren-load"};
    TransactionTemplate transaction;
    // Declared before sink, which is given a pointer to it. When paced returns early the sink
    // still has that pointer, so the book must be the one destroyed later.
    LatencyBook book;
    std::unique_ptr<RecordSink> sink;
    std::optional<Daemon> daemon;
    uint16_t port = 0;
    std::string spoolDir, socketPath, logPath;
    double linkBytesPerTx = 0;
    // All in KiB, as ReadFigures gives them.
    uint64_t rssWarm = 0, rssMax = 0, rssOutageEnd = 0;
    uint64_t spoolEndBytes = 0;
    size_t spoolEndFiles = 0;
    tools::SpoolSummary surveyed;
    uint64_t surveyedRaw = 0;  // the commands' bytes before compression
    // Sizes of the first surveyed command, raw and compressed by itself; both stay zero if the
    // survey finds none.
    size_t aloneRaw = 0, aloneStored = 0;
    // Readings of NowNanos, comparable with the send and receive times in the paced run.
    int64_t outageStart = 0, returnedAt = 0;
    // Collects failures without stopping the run, so that one run can report several. Main turns
    // the count into the result.
    Failures fail;
};

}  // namespace

// Returns 0 if no check failed and 1 otherwise, ready to be used as an exit code.
int RunOutage(const OutageOptions& options) {
    return Outage(options).Main();
}

}  // namespace tolvaren::load
