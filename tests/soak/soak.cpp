// Fault and soak test of the daemon (run by `make soak`): many slaves send a mixed stream of every
// command while the data server is killed and brought back many times, in the middle of frames,
// while its reading is stalled, before it answers the session request, and while the daemon waits
// to reconnect; it also stays silent on a new connection and goes half-open on a live one, so that
// the daemon's own deadlines have to give the link up. Everything the server receives is checked;
// see the summary at the end.
//
// Options (flags or environment): --seconds=N (SOAK_SECONDS, default 240; the run goes on past it
// until every kind of break has happened once), --slaves=N (SOAK_SLAVES, default 50), --seed=N
// (SOAK_SEED), --margin-ms=N (SOAK_MARGIN_MS, default 1000: how long before a break a command may
// still be lost with it, and how late the daemon may read a slave's command).

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "protocol/protocol.h"
#include "soak/slave_sim.h"
#include "soak/soak_server.h"
#include "support/daemon_process.h"
#include "utils/bounds.h"
#include "utils/config.h"

namespace tolvaren::soak {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::TempDir;

struct Options {
    int seconds = 240;
    int slaves = 50;
    uint32_t seed = 0;
    int marginMs = 1000;
};

Options ParseOptions(int argc, char** argv) {
    Options o;
    o.seed = static_cast<uint32_t>(std::random_device{}());
    auto env = [](const char* name, auto& field) {
        if (const char* v = std::getenv(name); v && *v)
            field = static_cast<std::decay_t<decltype(field)>>(std::strtoll(v, nullptr, 10));
    };
    env("SOAK_SECONDS", o.seconds);
    env("SOAK_SLAVES", o.slaves);
    env("SOAK_SEED", o.seed);
    env("SOAK_MARGIN_MS", o.marginMs);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* flag, auto& field) {
            std::string prefix = std::string(flag) + "=";
            if (a.rfind(prefix, 0) == 0)
                field = static_cast<std::decay_t<decltype(field)>>(
                    std::strtoll(a.c_str() + prefix.size(), nullptr, 10));
        };
        value("--seconds", o.seconds);
        value("--slaves", o.slaves);
        value("--seed", o.seed);
        value("--margin-ms", o.marginMs);
    }
    return o;
}

size_t OpenDescriptors(pid_t pid) {
    size_t count = 0;
    DIR* dir = ::opendir(fmt::format("/proc/{}/fd", pid).c_str());
    if (!dir) return 0;
    while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

uint64_t ResidentKiB(pid_t pid) {
    std::string status = testing::ReadFile(fmt::format("/proc/{}/status", pid));
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

enum class KillMode {
    Close,
    Reset,
    MidFrame,
    Stall,
    BeforeResponse,
    SilentPreface,
    SilentAnswer,
    HalfOpen,
};
constexpr int kKillModes = 8;
enum class DownMode { Immediate, DuringWait, AcrossRetries };
const char* Name(KillMode m) {
    static const char* names[] = {"close",
                                  "reset",
                                  "mid-frame",
                                  "stall-then-kill",
                                  "before-session-response",
                                  "silent: no preface",
                                  "silent: no answer",
                                  "half-open"};
    return names[static_cast<int>(m)];
}

// Log lines of the daemon that show it has found a session broken (or that come after it did:
// it connects again only then).
constexpr std::string_view kNoticeLines[] = {
    "failed to read data server", "failed to write data server",
    "data server write made no progress", "data server connected", "data server connection error"};

size_t Count(std::string_view text, std::string_view needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}
const char* Name(DownMode m) {
    static const char* names[] = {"back at once", "back during the 10 s wait",
                                  "down across retries"};
    return names[static_cast<int>(m)];
}

class Soak {
  public:
    Soak(Options o, std::string failureLog)
        : options(o), generator(o.seed), server(o.seed ^ 0x5eed), logPath(std::move(failureLog)) {}

    int Run();

  private:
    void fail(const std::string& what) {
        ++failures;
        if (problems.size() < 40) problems.push_back(what);
        fmt::print("FAIL: {}\n", what);
        std::fflush(stdout);
    }
    bool daemonAlive() {
        if (daemon->Running()) return true;
        if (!daemonDied) fail("the daemon exited");
        daemonDied = true;
        return false;
    }
    size_t logCount(std::string_view text) { return daemon->CountInLog(text); }
    bool waitLogCount(std::string_view text, size_t atLeast, std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (logCount(text) < atLeast) {
            if (Clock::now() >= deadline || !daemonAlive()) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    void sleepFor(Clock::duration d) {
        auto until = Clock::now() + d;
        while (Clock::now() < until && daemonAlive()) std::this_thread::sleep_for(20ms);
    }
    template <typename T>
    T pick(std::initializer_list<std::pair<T, int>> weighted) {
        int total = 0;
        for (auto& [v, w] : weighted) total += w;
        int r = static_cast<int>(generator() % static_cast<uint32_t>(total));
        for (auto& [v, w] : weighted) {
            if (r < w) return v;
            r -= w;
        }
        return weighted.begin()->first;
    }
    Clock::duration between(int minMs, int maxMs) {
        return std::chrono::milliseconds(minMs +
                                         static_cast<int>(generator() % (maxMs - minMs + 1)));
    }
    bool allSlavesConnected() {
        for (auto& s : slaves)
            if (!s->Connected()) return false;
        return true;
    }
    // Waits for a steady state: a session, and every slave connected for a moment.
    bool steady(std::chrono::seconds timeout) {
        return server.WaitFor(
            [&] {
                return server.OpenConnections() == 1 && server.Sessions() == expectedSessions &&
                       allSlavesConnected() && daemonAlive();
            },
            timeout);
    }

    void breakOnce(size_t number, KillMode kill);
    KillMode nextKill();
    void watchLog();
    // `retries`: the daemon's retry lines before the kill.
    bool bringBack(DownMode mode, size_t retries);
    bool waitSession(size_t sessions);
    void analyse();
    void summary(Clock::duration ran);

    Options options;
    std::mt19937 generator;
    SoakServer server;
    std::string logPath;  // where the daemon's log goes when the run fails
    TempDir dir;
    std::string configPath;
    std::unique_ptr<DaemonProcess> daemon;
    bool daemonDied = false;
    std::vector<std::unique_ptr<SlaveSim>> slaves;
    std::vector<std::thread> threads;
    std::atomic<bool> stopSlaves{false};
    // When the daemon was seen to log that it had noticed a break, with the running count of such
    // lines: an upper bound of the moment it noticed.
    std::thread logWatcher;
    std::atomic<bool> stopWatch{false};
    std::mutex noticesMutex;
    std::vector<std::pair<Clock::time_point, size_t>> notices;
    std::vector<KillMode> firstRound;  // every kind once, in a random order, before the rest

    size_t expectedConnections = 0;
    size_t expectedSessions = 0;
    std::map<std::string, int> breaksByMode;
    size_t breaks = 0;
    std::vector<double> reconnectSeconds;
    std::vector<double> halfOpenSeconds;  // from the freeze to the daemon's new connection
    std::vector<double> latencies;        // from a slave's write to its command's last frame
    size_t fdBase = 0, fdStart = 0, fdEnd = 0, fdAfter = 0;
    uint64_t rssStart = 0, rssEnd = 0, rssMax = 0;
    uint64_t rssRound = 0;  // once every kind of break has happened, the queue at its usual peak

    // Results of the analysis.
    uint64_t commands = 0, producing = 0, mustArrive = 0, arrived = 0, lostAllowed = 0;
    uint64_t queued = 0, queuedNoSession = 0, queuedArrived = 0, queuedAtBreaks = 0;
    uint64_t lostAtBreaks = 0, lostMost = 0;
    uint64_t droppedLogged = 0, droppedSeen = 0, answersLost = 0;
    std::vector<double> silentGiveUp[2];  // after the accept (no preface), the request (no answer)
    uint64_t tagged = 0, links = 0, detailAnswers = 0, abandoned = 0;
    uint64_t serverRequests = 0, serverAnswered = 0, detailsAsked = 0, detailsAnswered = 0;
    int failures = 0;
    std::vector<std::string> problems;
};

int Soak::Run() {
    fmt::print("soak: {} s, {} slaves, seed {}, margin {} ms\n", options.seconds, options.slaves,
               options.seed, options.marginMs);
    std::fflush(stdout);
    server.Up();
    configPath =
        dir.Write("tolvaren.ini", fmt::format("; soak\n[TOLVAREN]\nserver_address = 127.0.0.1\n"
                                              "server_port = {}\ndomain_id = 7\ninst_id = 1\n",
                                              server.Port()));
    std::string socketPath = dir.File("agent.sock");
    DaemonProcess::Options d;
    d.binary = TOLVAREN_MASTER_BIN;
    d.args = {configPath, socketPath};
    daemon = std::make_unique<DaemonProcess>(d);
    logWatcher = std::thread([this] { watchLog(); });
    expectedConnections = expectedSessions = 1;
    if (!waitSession(1)) {
        fail("no first session");
        stopWatch = true;
        logWatcher.join();
        return 1;
    }
    sleepFor(1500ms);
    fdBase = OpenDescriptors(daemon->Pid());

    const Clock::time_point start = Clock::now();
    for (int i = 0; i < options.slaves; ++i) {
        SlaveOptions so{socketPath, static_cast<int>(::getpid())};
        slaves.push_back(std::make_unique<SlaveSim>(i, so, options.seed + 1 + i));
    }
    for (auto& s : slaves) threads.emplace_back([this, &s] { s->Run(stopSlaves); });
    // Warm: every slave connected and sending for a while.
    if (!steady(30s)) fail("slaves did not all connect");
    sleepFor(8s);
    if (!steady(30s)) fail("no steady state after the warm-up");
    fdStart = OpenDescriptors(daemon->Pid());
    rssStart = rssMax = ResidentKiB(daemon->Pid());
    fmt::print("warm: {} descriptors ({} before the slaves), {} KiB resident\n", fdStart, fdBase,
               rssStart);
    std::fflush(stdout);

    // Each kind of break once, in a random order, then at random: a short run still sees them
    // all, and takes longer than asked for when it must.
    for (int m = 0; m < kKillModes; ++m) firstRound.push_back(static_cast<KillMode>(m));
    std::shuffle(firstRound.begin(), firstRound.end(), generator);
    std::reverse(firstRound.begin(), firstRound.end());  // taken from the back
    const auto deadline = start + std::chrono::seconds(options.seconds);
    while ((Clock::now() < deadline || !firstRound.empty()) && daemonAlive() && failures < 20) {
        sleepFor(between(1000, 12000));
        breakOnce(++breaks, nextKill());
        if (firstRound.empty() && rssRound == 0 && daemonAlive()) {
            rssRound = ResidentKiB(daemon->Pid());
            rssMax = std::max(rssMax, rssRound);
        }
    }

    // The end state, measured like the start: the last session up, every slave connected. The
    // server then asks for a text storage reset, as it does every few seconds anyway.
    if (!steady(60s)) fail("no steady state at the end");
    sleepFor(8s);
    if (!steady(30s)) fail("no steady state at the end");
    fdEnd = OpenDescriptors(daemon->Pid());
    rssEnd = ResidentKiB(daemon->Pid());
    rssMax = std::max(rssMax, rssEnd);

    const Clock::time_point stopped = Clock::now();
    stopSlaves = true;
    for (auto& t : threads) t.join();
    // Every slave's link closed: the daemon is back to where it was before the slaves came.
    server.WaitFor([&] { return OpenDescriptors(daemon->Pid()) <= fdBase; }, 15s);
    fdAfter = OpenDescriptors(daemon->Pid());
    sleepFor(std::chrono::milliseconds(options.marginMs) + 1s);
    daemonAlive();
    stopWatch = true;
    logWatcher.join();

    if (logCount("data server connected") != server.Connections())
        fail(fmt::format("{} \"data server connected\" lines for {} connections",
                         logCount("data server connected"), server.Connections()));
    if (logCount("data server session created") != server.Sessions())
        fail(fmt::format("{} \"data server session created\" lines for {} sessions",
                         logCount("data server session created"), server.Sessions()));
    if (server.Connections() != expectedConnections)
        fail(fmt::format("{} connections for {} expected", server.Connections(),
                         expectedConnections));
    if (server.MaxOpenConnections() != 1)
        fail(fmt::format("{} connections open at once", server.MaxOpenConnections()));

    server.Stop();
    // The server's own figures may be read once it has stopped.
    const ServerStats& stats = server.Stats();
    const std::string prefaceLine = fmt::format("data server preface timed out after {} sec",
                                                protocol::kPrefaceTimeout.count());
    const std::string answerLine =
        fmt::format("data server session response timed out after {} sec",
                    protocol::kSessionResponseTimeout.count());
    if (logCount(prefaceLine) != stats.silentPrefaces)
        fail(fmt::format("{} \"{}\" lines for {} silent connections", logCount(prefaceLine),
                         prefaceLine, stats.silentPrefaces));
    if (logCount(answerLine) != stats.silentAnswers)
        fail(fmt::format("{} \"{}\" lines for {} unanswered session requests", logCount(answerLine),
                         answerLine, stats.silentAnswers));
    analyse();
    summary(stopped - start);

    daemon->Signal(SIGTERM);
    auto status = daemon->WaitExit(5s);
    if (status != 0) fail("the daemon did not end with status 0 on SIGTERM");
    // Not a gtest run: the daemon's report is looked for here, not in its destructor.
    if (const auto report = daemon->SanitizerReport())
        fail("the daemon wrote a sanitizer's report: " + report->substr(0, report->find('\n')));
    fmt::print("\nresult: {}\n",
               failures == 0 ? "PASS" : fmt::format("FAIL ({} problems)", failures));
    for (const auto& p : problems) fmt::print("  - {}\n", p);
    if (failures > 0 && !logPath.empty()) {
        std::ofstream(logPath) << daemon->Log();
        fmt::print("the daemon's log: {}\n", logPath);
    }
    return failures == 0 ? 0 : 1;
}

void Soak::watchLog() {
    size_t offset = 0;
    size_t count = 0;
    std::string carry;
    while (!stopWatch) {
        std::string more = daemon->LogFrom(offset);
        offset += more.size();
        carry += more;
        // Whole lines only: a needle may be cut at the end of what was read.
        const size_t end = carry.rfind('\n');
        if (end != std::string::npos) {
            std::string_view lines(carry.data(), end + 1);
            size_t found = 0;
            for (std::string_view needle : kNoticeLines) found += Count(lines, needle);
            carry.erase(0, end + 1);
            if (found > 0) {
                count += found;
                std::lock_guard lock(noticesMutex);
                notices.emplace_back(Clock::now(), count);
            }
        }
        std::this_thread::sleep_for(10ms);
    }
}

KillMode Soak::nextKill() {
    if (!firstRound.empty()) {
        KillMode m = firstRound.back();
        firstRound.pop_back();
        return m;
    }
    return pick<KillMode>({{KillMode::Close, 18},
                           {KillMode::Reset, 18},
                           {KillMode::MidFrame, 22},
                           {KillMode::Stall, 13},
                           {KillMode::BeforeResponse, 9},
                           {KillMode::SilentPreface, 7},
                           {KillMode::SilentAnswer, 7},
                           {KillMode::HalfOpen, 6}});
}

// Waits for the session count to reach `sessions`; the one connection it took is checked by the
// caller's count.
bool Soak::waitSession(size_t sessions) {
    auto deadline = Clock::now() + 45s;
    while (server.Sessions() < sessions) {
        if (Clock::now() >= deadline || !daemonAlive()) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void Soak::breakOnce(size_t number, KillMode kill) {
    if (server.Connections() != expectedConnections) {
        fail(fmt::format("before break {}: {} connections for {} expected", number,
                         server.Connections(), expectedConnections));
        expectedConnections = server.Connections();
    }
    DownMode down = pick<DownMode>(
        {{DownMode::Immediate, 55}, {DownMode::DuringWait, 30}, {DownMode::AcrossRetries, 15}});
    // A half-open server keeps listening: the daemon's new connection is how it shows that it
    // gave the old one up.
    if (kill == KillMode::HalfOpen) down = DownMode::Immediate;
    const Clock::time_point began = Clock::now();
    // Counted before the kill: the daemon may notice it and log its first retry at once.
    size_t retries = logCount("retry to connect data server after 10 sec");
    const bool reset = generator() % 2 == 0;
    // Restarted at once: the listener is back before the daemon can notice the kill.
    const bool relisten = down == DownMode::Immediate;
    switch (kill) {
        case KillMode::Close:
        case KillMode::Reset:
            server.Kill(kill == KillMode::Reset, relisten);
            break;
        case KillMode::MidFrame:
            server.KillMidFrame(reset, relisten);
            break;
        case KillMode::Stall:
            server.Stall();
            sleepFor(between(1000, 3000));
            server.Kill(reset, relisten);
            break;
        case KillMode::BeforeResponse: {
            // The reconnection right after this kill dies as soon as it has sent its session
            // request; the daemon must replace that link too, after its 10 s pause.
            size_t before = server.KillsBeforeResponse();
            server.DieOnSessionRequest();
            server.Kill(reset, true);
            ++expectedConnections;
            if (!server.WaitFor([&] { return server.KillsBeforeResponse() > before; }, 30s)) {
                fail(fmt::format("break {}: no reconnection after the kill", number));
                return;
            }
            // The daemon gives the dead link up and starts its pause.
            waitLogCount("retry to connect data server after 10 sec", retries + 1, 5s);
            break;
        }
        case KillMode::SilentPreface:
        case KillMode::SilentAnswer: {
            // The reconnection right after this kill finds a server that accepts and then says
            // nothing (or never answers the session request); the daemon's deadline must give it
            // up, and it tries again after its pause.
            size_t before = server.SilentGivenUp();
            server.SilentNext(kill == KillMode::SilentPreface ? Silence::NoPreface
                                                              : Silence::NoAnswer);
            server.Kill(reset, true);
            ++expectedConnections;
            if (!server.WaitFor([&] { return server.SilentGivenUp() > before; }, 45s)) {
                fail(fmt::format("break {} ({}): the silent connection was never given up", number,
                                 Name(kill)));
                return;
            }
            waitLogCount("retry to connect data server after 10 sec", retries + 1, 5s);
            break;
        }
        case KillMode::HalfOpen: {
            // The server stops reading and answering and keeps the connection open; the daemon
            // finds out only through its write deadline (or TCP's user timeout) once the socket
            // buffers are full.
            size_t before = server.Connections();
            server.Freeze();
            // TCP's user timeout or the write deadline, 30 s each, once the buffers are full;
            // the bound leaves room for buffers that fill slowly.
            if (!server.WaitFor([&] { return server.Connections() > before || !daemonAlive(); },
                                240s) ||
                server.Connections() == before) {
                fail(fmt::format("break {}: the half-open connection was never given up", number));
                return;
            }
            halfOpenSeconds.push_back(Seconds(Clock::now() - began));
            break;
        }
    }
    ++expectedConnections;
    ++expectedSessions;
    breaksByMode[fmt::format("{}, {}", Name(kill), Name(down))]++;
    if (!bringBack(down, retries)) {
        fail(fmt::format("break {} ({}, {}): no new session", number, Name(kill), Name(down)));
        expectedSessions = server.Sessions();
        expectedConnections = server.Connections();
        return;
    }
    double took = Seconds(Clock::now() - began);
    reconnectSeconds.push_back(took);
    uint64_t rss = ResidentKiB(daemon->Pid());
    rssMax = std::max(rssMax, rss);
    fmt::print("break {:3}: {:<24} {:<27} new session after {:5.1f} s, {} KiB resident\n", number,
               Name(kill), Name(down), took, rss);
    if (kill == KillMode::HalfOpen)
        fmt::print("           the daemon gave the half-open link up after {:.1f} s\n",
                   halfOpenSeconds.back());
    std::fflush(stdout);
}

// Brings the server back and waits for the daemon's next session.
bool Soak::bringBack(DownMode mode, size_t retries) {
    const size_t connections = server.Connections();
    auto quietUp = [&](Clock::duration d) {
        // Up for a while during the daemon's pause: nothing may connect.
        server.Up();
        sleepFor(d);
        server.Kill(false);
        if (server.Connections() != connections) fail("a connection during the 10 s pause");
    };
    switch (mode) {
        case DownMode::Immediate:
            break;
        case DownMode::DuringWait: {
            if (!waitLogCount("retry to connect data server after 10 sec", retries + 1, 20s))
                return false;
            sleepFor(between(500, 8500));
            break;
        }
        case DownMode::AcrossRetries: {
            if (!waitLogCount("retry to connect data server after 10 sec", retries + 1, 20s))
                return false;
            sleepFor(between(500, 2000));
            quietUp(between(500, 3000));
            if (!waitLogCount("retry to connect data server after 10 sec", retries + 2, 20s))
                return false;
            sleepFor(between(500, 3000));
            quietUp(between(500, 3000));
            break;
        }
    }
    server.Up();
    return waitSession(expectedSessions);
}

void Soak::analyse() {
    const auto margin = std::chrono::milliseconds(options.marginMs);
    // What each slave sent, by command number.
    std::vector<std::unordered_map<int64_t, const SentCommand*>> bySeq(slaves.size());
    std::vector<std::vector<const SentCommand*>> producingBySlave(slaves.size());
    for (auto& s : slaves) {
        for (const SentCommand& c : s->Sent()) {
            bySeq[s->Index()][c.seq] = &c;
            if (c.parts > 0) producingBySlave[s->Index()].push_back(&c);
        }
        commands += s->Sent().size();
        producing += producingBySlave[s->Index()].size();
        links += s->Links();
        detailAnswers += s->DetailAnswers();
        abandoned += s->Abandoned();
    }
    auto key = [](int slave, int64_t seq, int part) {
        return (static_cast<uint64_t>(slave) << 40) ^ (static_cast<uint64_t>(seq) << 4) ^
               static_cast<uint64_t>(part);
    };
    // Order holds per link: the master serves each of a slave's links on its own, and a link it
    // did not read while it reconnected is read after the slave's next link has begun. The
    // answers to detail requests skip the record queue (they go out at once, or not at all
    // without a session), so they keep an order of their own beside the queued commands.
    auto linkOf = [](int slave, const SentCommand* c) {
        return static_cast<uint64_t>(slave) << 32 | c->link | (c->queued ? 0 : 1ull << 31);
    };
    // Command number → the number of the next command of the same order on the same link.
    std::vector<std::unordered_map<int64_t, int64_t>> nextOnLink(slaves.size());
    for (size_t s = 0; s < slaves.size(); ++s) {
        std::unordered_map<uint64_t, int64_t> last;
        for (const SentCommand* c : producingBySlave[s]) {
            auto [at, fresh] = last.try_emplace(linkOf(static_cast<int>(s), c), c->seq);
            if (!fresh) {
                nextOnLink[s][at->second] = c->seq;
                at->second = c->seq;
            }
        }
    }
    std::unordered_map<uint64_t, size_t> everywhere;  // → the connection it arrived on
    std::unordered_map<uint64_t, std::pair<int64_t, int>> lastOf;  // per link, over connections

    for (const auto& c : server.All()) {
        std::unordered_set<uint64_t> here;
        std::unordered_map<uint64_t, std::pair<int64_t, int>> previous;  // per link
        // The record queue is first in, first out across all slaves: a queued command comes after
        // nothing that was sent later, by whichever slave. `margin` covers how late the master may
        // read a slave's command.
        std::optional<Clock::time_point> newest;
        for (size_t i = 0; i < c->parts.size(); ++i) {
            const TaggedPart& t = c->parts[i];
            ++tagged;
            if (t.slave < 0 || t.slave >= static_cast<int>(slaves.size())) {
                fail(fmt::format("connection {}: tag of an unknown slave {}", c->index, t.slave));
                continue;
            }
            auto sent = bySeq[t.slave].find(t.seq);
            if (sent == bySeq[t.slave].end() || t.part >= sent->second->parts) {
                fail(fmt::format("connection {}: slave {} command {} part {} was never sent",
                                 c->index, t.slave, t.seq, t.part));
                continue;
            }
            if (!everywhere.emplace(key(t.slave, t.seq, t.part), c->index).second)
                fail(fmt::format("slave {} command {} part {} arrived twice", t.slave, t.seq,
                                 t.part));
            here.insert(key(t.slave, t.seq, t.part));
            // The latency of a healthy link; what waited for a session is not counted.
            if (t.part == sent->second->parts - 1 && c->sessionAccepted &&
                sent->second->sent >= *c->sessionAccepted)
                latencies.push_back(Seconds(c->partTimes[i] - sent->second->sent));
            if (sent->second->queued && t.part == 0) {
                if (newest && sent->second->sent + margin < *newest)
                    fail(fmt::format(
                        "connection {}: slave {} command {} came after a command sent "
                        "{:.3f} s later",
                        c->index, t.slave, t.seq, Seconds(*newest - sent->second->sent)));
                newest = std::max(newest.value_or(sent->second->sent), sent->second->sent);
            }
            // In order and without a gap: the next part of the same command, or the first part
            // of the next command on the same link that sends anything.
            const uint64_t link = linkOf(t.slave, sent->second);
            auto found = previous.find(link);
            if (found != previous.end()) {
                auto [ps, pp] = found->second;
                bool next = t.seq == ps && t.part == pp + 1;
                if (!next && t.part == 0 && pp == bySeq[t.slave][ps]->parts - 1) {
                    auto after = nextOnLink[t.slave].find(ps);
                    next = after != nextOnLink[t.slave].end() && after->second == t.seq;
                }
                if (!next)
                    fail(
                        fmt::format("connection {}: slave {} command {} part {} came after "
                                    "command {} part {}",
                                    c->index, t.slave, t.seq, t.part, ps, pp));
            } else if (lastOf.count(link) && std::make_pair(t.seq, t.part) <= lastOf[link]) {
                fail(
                    fmt::format("connection {}: slave {} command {} went back behind an earlier "
                                "connection's {}",
                                c->index, t.slave, t.seq, lastOf[link].first));
            }
            previous[link] = {t.seq, t.part};
        }
        for (const auto& [link, last] : previous) lastOf[link] = last;

        if (!c->sessionAccepted) continue;
        // Everything sent well inside this session must have arrived on it.
        Clock::time_point from = *c->sessionAccepted + margin;
        Clock::time_point to = (c->stalled ? *c->stalled : *c->ended) - margin;
        for (size_t s = 0; s < slaves.size(); ++s) {
            for (const SentCommand* sent : producingBySlave[s]) {
                if (sent->sent < from || sent->sent > to) continue;
                ++mustArrive;
                for (int part = 0; part < sent->parts; ++part) {
                    if (!here.count(key(static_cast<int>(s), sent->seq, part))) {
                        fail(
                            fmt::format("connection {}: slave {} command {} part {}, sent {:.3f} s "
                                        "into the session, never arrived",
                                        c->index, s, sent->seq, part,
                                        Seconds(sent->sent - *c->sessionAccepted)));
                        break;
                    }
                }
            }
        }
        for (const auto& [id, r] : c->requests) {
            ++serverRequests;
            serverAnswered += r.answered;
            if (r.kind == ServerRequest::Kind::Detail) {
                ++detailsAsked;
                detailsAnswered += r.answered;
            } else if (!r.answered && r.sent < to) {
                fail(fmt::format("connection {}: server request {} never answered", c->index, id));
            }
        }
        if (c->endedByPeer) fail(fmt::format("connection {} closed by the daemon", c->index));
        if (c->partialAtEnd > 0 && !c->killedHere)
            fail(fmt::format("connection {} ended inside a frame", c->index));
    }
    for (size_t s = 0; s < slaves.size(); ++s)
        for (const SentCommand* sent : producingBySlave[s])
            arrived += everywhere.count(key(static_cast<int>(s), sent->seq, sent->parts - 1));
    lostAllowed = producing - arrived;

    // Loss at a break. The master writes queued commands in order; when a session breaks, what
    // its kernel had already taken is gone with the connection, and what it had not goes back to
    // the head of the queue for the next session. So a queued command may be lost only if it can
    // have been written to the broken connection: sent from `margin` before the break (the
    // server's kill, or its stall) up to the moment the master noticed the break. That moment is
    // bounded by the first log line of the notice that the soak saw (the master logs the failure
    // as it notices it, and connects again only afterwards), or failing that by the next
    // connection. Everything sent before that window arrived on the session (checked above);
    // everything sent after it, with or without a session, must arrive on a later one.
    //
    // Within such a window the kernel took a prefix of what the master wrote, in queue order: what
    // arrived on the broken connection came first, then what was lost, then what went back to the
    // queue and arrived on a later one. So nothing lost may be newer than a command carried over
    // to a later connection, or older than one that arrived on the broken one (`margin` again
    // covers how late the master may read a command).
    struct Window {
        size_t connection = 0;
        Clock::time_point from, to;
        size_t lost = 0;
        std::optional<Clock::time_point> oldestLost, newestLost, newestHere, oldestLater;
    };
    std::vector<Window> mayLose;
    {
        std::lock_guard lock(noticesMutex);
        const auto& all = server.All();
        for (size_t i = 0; i < all.size(); ++i) {
            const Connection& c = *all[i];
            if (!c.sessionAccepted || !c.ended) continue;
            const Clock::time_point broke = c.stalled ? *c.stalled : *c.ended;
            Clock::time_point noticed = Clock::time_point::max();
            if (i + 1 < all.size()) noticed = all[i + 1]->accepted;
            // No notice line appears while a session is healthy: the count before the break is
            // the baseline, the first sample above it is the notice.
            size_t baseline = 0;
            for (const auto& [when, count] : notices) {
                if (when < broke) {
                    baseline = count;
                } else if (count > baseline) {
                    noticed = std::min(noticed, when);
                    break;
                }
            }
            Window w;
            w.connection = c.index;
            w.from = broke - margin;
            w.to = noticed;
            mayLose.push_back(w);
        }
    }
    // Commands the master dropped on a full queue, as it logged them.
    {
        const std::string log = daemon->Log();
        constexpr std::string_view kFull = "record queue full: ";
        for (size_t at = log.find(kFull); at != std::string::npos; at = log.find(kFull, at + 1))
            droppedLogged += std::strtoull(log.c_str() + at + kFull.size(), nullptr, 10);
    }
    std::vector<std::string> missing;
    for (size_t s = 0; s < slaves.size(); ++s) {
        for (const SentCommand* sent : producingBySlave[s]) {
            auto found = everywhere.find(key(static_cast<int>(s), sent->seq, sent->parts - 1));
            const bool whole = found != everywhere.end();
            if (!sent->queued) {
                answersLost += !whole;
                continue;
            }
            ++queued;
            bool atBreak = false;
            for (Window& w : mayLose) {
                if (sent->sent < w.from || sent->sent > w.to) continue;
                atBreak = true;
                auto newer = [](auto& slot, Clock::time_point t) {
                    slot = std::max(slot.value_or(t), t);
                };
                auto older = [](auto& slot, Clock::time_point t) {
                    slot = std::min(slot.value_or(t), t);
                };
                if (!whole) {
                    ++w.lost;
                    older(w.oldestLost, sent->sent);
                    newer(w.newestLost, sent->sent);
                } else if (found->second == w.connection) {
                    newer(w.newestHere, sent->sent);
                } else {
                    older(w.oldestLater, sent->sent);
                }
            }
            queuedAtBreaks += atBreak;
            if (!atBreak) {
                queuedArrived += whole;
                queuedNoSession +=
                    std::none_of(server.All().begin(), server.All().end(), [&](const auto& c) {
                        return c->sessionAccepted && sent->sent >= *c->sessionAccepted &&
                               (!c->ended || sent->sent <= (c->stalled ? *c->stalled : *c->ended));
                    });
            }
            if (whole) continue;
            if (atBreak) {
                ++lostAtBreaks;
            } else {
                ++droppedSeen;
                if (missing.size() < 10)
                    missing.push_back(
                        fmt::format("slave {} command {} (link {})", s, sent->seq, sent->link));
            }
        }
    }
    for (const Window& w : mayLose) {
        lostMost = std::max<uint64_t>(lostMost, w.lost);
        if (w.lost == 0) continue;
        if (w.oldestLater && *w.newestLost > *w.oldestLater + margin)
            fail(
                fmt::format("connection {}: a command lost at the break was sent {:.3f} s after "
                            "one that the next session carried",
                            w.connection, Seconds(*w.newestLost - *w.oldestLater)));
        if (w.newestHere && *w.oldestLost + margin < *w.newestHere)
            fail(
                fmt::format("connection {}: a command lost at the break was sent {:.3f} s before "
                            "one that arrived on it",
                            w.connection, Seconds(*w.newestHere - *w.oldestLost)));
    }
    // A full queue drops the newest commands and says how many: no more may be missing.
    if (droppedSeen > droppedLogged) {
        fail(
            fmt::format("{} queued commands sent outside a break never arrived ({} dropped by a "
                        "full queue, as logged); first: {}",
                        droppedSeen, droppedLogged, fmt::join(missing, ", ")));
    }

    // A silent server is given up at the deadline, and the next attempt waits for the pause.
    const auto& all = server.All();
    for (size_t i = 0; i < all.size(); ++i) {
        const Connection& c = *all[i];
        if (c.silence == Silence::None || !c.ended) continue;
        const bool preface = c.silence == Silence::NoPreface;
        if (!preface && !c.sessionRequested) {
            fail(fmt::format("connection {}: no session request after the preface", c.index));
            continue;
        }
        const double waited = Seconds(*c.ended - (preface ? c.accepted : *c.sessionRequested));
        const double deadline = static_cast<double>(
            (preface ? protocol::kPrefaceTimeout : protocol::kSessionResponseTimeout).count());
        silentGiveUp[preface ? 0 : 1].push_back(waited);
        // Late by at most what a loaded machine adds to a timer.
        if (waited < deadline - 0.2 || waited > deadline + 5)
            fail(fmt::format("connection {}: silent server given up after {:.1f} s, not {:.0f} s",
                             c.index, waited, deadline));
        if (i + 1 < all.size() && Seconds(all[i + 1]->accepted - *c.ended) < 9.5)
            fail(fmt::format("connection {}: the next attempt {:.1f} s after the silent one",
                             c.index, Seconds(all[i + 1]->accepted - *c.ended)));
    }

    for (const auto& e : server.Errors()) fail("server: " + e);

    // The instance id assigned last is in the configuration file, which is whole.
    const ServerStats& stats = server.Stats();
    const utils::ConfigRead read = utils::ReadConfig(configPath);
    if (const utils::ConfigFinding* unreadable = read.Unreadable())
        fail(fmt::format("configuration file unreadable: {}", unreadable->problem));
    else if (stats.assignedIds > 0 && read.config.InstanceId != stats.lastAssignedId)
        fail(fmt::format("inst_id {} in the file, {} assigned last", read.config.InstanceId,
                         stats.lastAssignedId));
    size_t leftovers = 0;
    if (DIR* d = ::opendir(dir.Path().c_str())) {
        while (dirent* e = ::readdir(d))
            leftovers += std::string_view(e->d_name).find(".tmp") != std::string_view::npos;
        ::closedir(d);
    }
    if (leftovers) fail(fmt::format("{} temporary files beside the configuration", leftovers));

    if (fdEnd > fdStart + 2) fail(fmt::format("descriptors grew from {} to {}", fdStart, fdEnd));
    if (fdAfter > fdBase)
        fail(fmt::format("{} descriptors after the slaves left, {} before they came", fdAfter,
                         fdBase));
    // Allocator slack aside, memory must not grow with the run's length.
    // The record queue holds up to outage_buffer_kib through an outage, and the allocator may keep
    // what it freed: the peak may pass the warm-up's by that much. From the end of the first
    // round of breaks on (every kind seen once, the queue at its usual peak), memory must not
    // grow with the run's length.
    const uint64_t slack = std::max<uint64_t>(4096, rssStart / 4);
    if (rssMax > rssStart + utils::kDefaultOutageBufferBytes / 1024 + slack)
        fail(fmt::format("resident memory rose from {} KiB to {} KiB, more than the queue holds",
                         rssStart, rssMax));
    if (rssRound > 0 && rssEnd > rssRound + std::max<uint64_t>(4096, rssRound / 4))
        fail(
            fmt::format("resident memory grew from {} KiB after the first round of breaks to {} "
                        "KiB",
                        rssRound, rssEnd));
}

void Soak::summary(Clock::duration ran) {
    const ServerStats& stats = server.Stats();
    fmt::print("\n==== soak summary ====\n");
    fmt::print("duration            {:.0f} s with {} slaves (seed {})\n", Seconds(ran),
               options.slaves, options.seed);
    fmt::print(
        "breaks              {} (server kills: {}, of them mid-frame {}, before the session "
        "response {})\n",
        breaks, server.Kills(), stats.midFrameKills, stats.killsBeforeResponse);
    for (const auto& [mode, count] : breaksByMode) fmt::print("  {:<54} {}\n", mode, count);
    fmt::print(
        "connections         {} accepted, {} expected; \"data server connected\" lines {}; "
        "sessions {}\n",
        server.Connections(), expectedConnections, logCount("data server connected"),
        server.Sessions());
    if (!reconnectSeconds.empty()) {
        auto sorted = reconnectSeconds;
        std::sort(sorted.begin(), sorted.end());
        fmt::print("break to new session  min {:.1f} s, median {:.1f} s, max {:.1f} s\n",
                   sorted.front(), sorted[sorted.size() / 2], sorted.back());
    }
    fmt::print("frames checked      {} ({} MiB), keep-alives {}, SQL text records {}\n",
               stats.frames, stats.bytes >> 20, stats.keepAlives, stats.sqlTexts);
    fmt::print("records by kind    ");
    for (const auto& [kind, count] : stats.recordsByKind) fmt::print(" {}:{}", kind, count);
    fmt::print("\n");
    fmt::print("slave commands      {} sent, {} that send records; {} tagged frames received\n",
               commands, producing, tagged);
    fmt::print(
        "                    {} had to arrive on their session (sent well inside it): all "
        "checked; {} arrived in all\n",
        mustArrive, arrived);
    fmt::print(
        "queued commands     {} (all but detail answers); {} sent while no session was up; "
        "{} sent outside a break's window had to arrive, {} did\n",
        queued, queuedNoSession, queued - queuedAtBreaks, queuedArrived);
    fmt::print(
        "lost                {} queued commands within a break's window (at most {} at one "
        "break); {} outside one ({} logged as dropped by a full queue); {} detail answers with no "
        "session to take them\n",
        lostAtBreaks, lostMost, droppedSeen, droppedLogged, answersLost);
    auto spread = [](std::vector<double> v) {
        if (v.empty()) return std::string("none");
        std::sort(v.begin(), v.end());
        return fmt::format("{} times, {:.1f} to {:.1f} s", v.size(), v.front(), v.back());
    };
    fmt::print(
        "deadlines           no preface: given up {}; no session answer: given up {}; "
        "half-open: new connection {}\n",
        spread(silentGiveUp[0]), spread(silentGiveUp[1]), spread(halfOpenSeconds));
    if (stats.freezes > 0)
        fmt::print(
            "                    a half-open connection held up to {} KiB unread by the server "
            "when "
            "it was dropped\n",
            stats.frozenUnreadMax >> 10);
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        auto at = [&](double q) {
            return latencies[static_cast<size_t>(q * (latencies.size() - 1))] * 1000;
        };
        fmt::print(
            "command latency     median {:.1f} ms, 99% {:.1f} ms, 99.9% {:.1f} ms, max {:.1f} ms "
            "(slave's write to the server's receipt, sent during the session)\n",
            at(0.5), at(0.99), at(0.999), at(1.0));
    }
    fmt::print(
        "slave links         {} opened by {} slaves; {} dropped by a slave inside a command\n",
        links, options.slaves, abandoned);
    fmt::print("server requests     {} sent, {} answered; details asked {}, answered {}\n",
               serverRequests, serverAnswered, detailsAsked, detailsAnswered);
    fmt::print(
        "descriptors         {} before slaves, {} warm start, {} end, {} after slaves left\n",
        fdBase, fdStart, fdEnd, fdAfter);
    fmt::print(
        "resident memory     {} KiB warm start, {} KiB after the first round of breaks, {} KiB "
        "end, {} KiB highest\n",
        rssStart, rssRound, rssEnd, rssMax);
    fmt::print("instance ids        {} assigned, last {}\n", stats.assignedIds,
               stats.lastAssignedId);
    fmt::print("server errors       {}\n", server.ErrorCount());
    fmt::print("daemon log lines   ");
    for (const char* line :
         {"data server connection error", "failed to read data server",
          "failed to write data server", "data server write made no progress",
          "data server preface timed out", "data server session response timed out",
          "record queue full", "error to router slave request", "slave disconnected",
          "retry to connect data server after 10 sec"})
        fmt::print(" \"{}\" {};", line, logCount(line));
    fmt::print("\n");
}

}  // namespace
}  // namespace tolvaren::soak

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // A failed run leaves the daemon's log beside the executable.
    std::string self = argv[0];
    std::string logPath = self.substr(0, self.find_last_of('/') + 1) + "soak-daemon.log";
    tolvaren::soak::Soak soak(tolvaren::soak::ParseOptions(argc, argv), logPath);
    return soak.Run();
}
