// The metrics endpoint of the real daemon: its output read by Prometheus's own text-format parser
// while the daemon carries traffic, the health answer following the session, and clients that are
// hostile to it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/ops/metrics_endpoint.h"
#include "e2e/memory_bound.h"
#include "e2e/session_fixture.h"
#include "support/test_transaction.h"

namespace tolvaren::testing {
namespace {

// Reads the exposition with prometheus_client's parser and prints one line per sample:
// name{label=value,...} value, labels sorted. A text the parser rejects fails the script.
constexpr const char* kParser = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
        print(f"{s.name}{{{labels}}} {s.value!r}")
)";

struct HttpAnswer {
    int status = 0;
    std::string body;
};

int ConnectUnix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// One request on its own connection; the whole answer, read until the server closes.
std::optional<HttpAnswer> Get(const std::string& socketPath, const std::string& path) {
    const int fd = ConnectUnix(socketPath);
    if (fd < 0) return std::nullopt;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) != ssize_t(request.size())) {
        ::close(fd);
        return std::nullopt;
    }
    std::string answer;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) answer.append(chunk, size_t(n));
    ::close(fd);
    std::smatch m;
    if (!std::regex_search(answer, m, std::regex(R"(^HTTP/1\.1 (\d+))"))) return std::nullopt;
    const size_t body = answer.find("\r\n\r\n");
    return HttpAnswer{std::stoi(m[1]), body == std::string::npos ? "" : answer.substr(body + 4)};
}

using Samples = std::map<std::string, double>;

// The samples of one scrape of /metrics, as Prometheus's parser reads them.
Samples Scrape(const TempDir& dir, const std::string& socketPath) {
    std::optional<HttpAnswer> answer = Get(socketPath, "/metrics");
    EXPECT_TRUE(answer && answer->status == 200);
    if (!answer) return {};
    const std::string text = dir.Write("scrape.txt", answer->body);
    const std::string script = dir.Write("parse.py", kParser);
    FILE* pipe = ::popen(("/usr/bin/python3 " + script + " " + text + " 2>&1").c_str(), "r");
    std::string output;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    EXPECT_EQ(::pclose(pipe), 0) << output << "\n---\n" << answer->body;
    Samples samples;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const size_t space = line.rfind(' ');
        if (space != std::string::npos)
            samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

// Scrapes until `done` holds for the samples, or a generous time passed.
Samples ScrapeUntil(const TempDir& dir, const std::string& socketPath,
                    const std::function<bool(Samples&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    Samples samples = Scrape(dir, socketPath);
    while (!done(samples) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        samples = Scrape(dir, socketPath);
    }
    return samples;
}

int HealthStatus(const std::string& socketPath, const std::string& path = "/healthz") {
    std::optional<HttpAnswer> answer = Get(socketPath, path);
    return answer ? answer->status : 0;
}

bool WaitForHealth(const std::string& socketPath, int status,
                   const std::string& path = "/healthz") {
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (HealthStatus(socketPath, path) != status) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// One probe of `path` on a connection of its own: whether any HTTP answer came within `timeout`.
bool Probe(const std::string& socketPath, std::chrono::milliseconds timeout,
           const std::string& path = "/healthz") {
    const int fd = ConnectUnix(socketPath);
    if (fd < 0) return false;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    bool answered = false;
    if (::write(fd, request.data(), request.size()) == ssize_t(request.size())) {
        pollfd ready{fd, POLLIN, 0};
        char reply[16] = {};
        answered = ::poll(&ready, 1, int(timeout.count())) == 1 &&
                   ::read(fd, reply, sizeof reply - 1) > 0 &&
                   std::string(reply).rfind("HTTP/1.1 ", 0) == 0;
    }
    ::close(fd);
    return answered;
}

// A daemon with a fake data server and the metrics endpoint on a Unix socket.
struct MetricsFixture : SessionFixture {
    std::string metricsPath = dir.File("metrics.sock");

    explicit MetricsFixture(std::string extra = "") {
        configPath =
            dir.Write("tolvaren.ini",
                      ConfigFor(server.Port()) + "metrics_listen = " + metricsPath + "\n" + extra);
    }
    Samples Scrape() { return testing::Scrape(dir, metricsPath); }
    size_t RawRecords(uint32_t kind) {
        size_t count = 0;
        for (const Frame& f : Records(722, 2)) {
            Bytes p = f.RequestParam();
            if (p.size() >= 4 && protocol::LoadU32(p.data()) == kind) ++count;
        }
        return count;
    }
};

TEST(MetricsEndpoint, CountsMatchWhatTheDataServerReceived) {
    MetricsFixture f;
    auto& daemon = f.Start();
    ASSERT_TRUE(daemon.WaitForLog("metrics endpoint listening on " + f.metricsPath))
        << daemon.Log();
    EXPECT_TRUE(WaitForHealth(f.metricsPath, 503)) << "no session yet";
    f.AcceptSession();
    ASSERT_TRUE(daemon.WaitForLog("data server session created")) << daemon.Log();
    EXPECT_TRUE(WaitForHealth(f.metricsPath, 200));

    constexpr int kTransactions = 25;
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake());
    for (int i = 0; i < kTransactions; ++i)
        ASSERT_TRUE(slave.Send("end_transaction", kTestTransaction));
    ASSERT_TRUE(slave.Send("start_transaction", "{}"));
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (f.RawRecords(6) < kTransactions && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(f.RawRecords(6), size_t(kTransactions)) << daemon.Log();

    Samples s = ScrapeUntil(f.dir, f.metricsPath, [](Samples& now) {
        return now["tolvaren_commands_received_total{command=start_transaction}"] == 1;
    });
    size_t texts = 0;
    for (const Frame& fr : f.Records(722, 1)) {
        const Bytes p = fr.RequestParam();
        if (p.size() >= 2 && p[0] == 0x01 && p[1] == 0x2e) ++texts;
    }
    EXPECT_EQ(s["tolvaren_records_sent_total{kind=transaction}"], kTransactions);
    EXPECT_EQ(s["tolvaren_records_sent_total{kind=profile}"], kTransactions);
    EXPECT_EQ(s["tolvaren_records_sent_total{kind=text}"], double(texts));
    EXPECT_EQ(s["tolvaren_records_sent_total{kind=session}"], 1);
    EXPECT_EQ(s["tolvaren_commands_received_total{command=end_transaction}"], kTransactions);
    EXPECT_EQ(s["tolvaren_session_up{}"], 1);
    EXPECT_EQ(s["tolvaren_session_state{state=up}"], 1);
    EXPECT_EQ(s["tolvaren_sessions_started_total{}"], 1);
    EXPECT_EQ(s["tolvaren_slaves_connected{}"], 1);
    EXPECT_EQ(s["tolvaren_slaves_accepted_total{}"], 1);
    EXPECT_EQ(s["tolvaren_metrics_loop_up{}"], 1);
    EXPECT_GE(s["tolvaren_text_storage_entries{}"], 1);
    EXPECT_EQ(
        s["tolvaren_data_server_info{address=127.0.0.1:" + std::to_string(f.server.Port()) + "}"],
        1);
    for (const auto& cause : {"no_session", "queue_full", "refused", "failed"})
        EXPECT_EQ(s[std::string("tolvaren_commands_dropped_total{cause=") + cause + "}"], 0);
    // What the daemon counts as written, the server has received (it may have received more since).
    const double written = s["tolvaren_data_server_written_bytes_total{}"];
    EXPECT_GT(written, 0);
    const auto until = std::chrono::steady_clock::now() + kGenerousWait;
    while (double(f.server.Received(0).size()) < written &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(double(f.server.Received(0).size()), written);

    // The session breaks: health and state follow.
    f.server.Close(0);
    EXPECT_TRUE(WaitForHealth(f.metricsPath, 503));
    s = f.Scrape();
    EXPECT_EQ(s["tolvaren_session_up{}"], 0);
    EXPECT_EQ(s["tolvaren_sessions_lost_total{}"], 1);
    EXPECT_EQ(s["tolvaren_session_state{state=up}"], 0);
}

// A queue too small for the outage: what it had no room for is counted, and the count agrees with
// the line logged when the next session begins.
TEST(MetricsEndpoint, CountsDropsDuringAnOutage) {
    MetricsFixture f("outage_buffer_kib = 1\n");
    auto& daemon = f.Start();
    constexpr int kTransactions = 40;
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake());
    for (int i = 0; i < kTransactions; ++i)
        ASSERT_TRUE(slave.Send("end_transaction", kTestTransaction));
    Samples s = ScrapeUntil(f.dir, f.metricsPath, [](Samples& now) {
        return now["tolvaren_commands_received_total{command=end_transaction}"] == kTransactions;
    });
    const double dropped = s["tolvaren_commands_dropped_total{cause=queue_full}"];
    EXPECT_GT(dropped, 0);
    EXPECT_LT(dropped, kTransactions);
    EXPECT_LE(s["tolvaren_record_queue_bytes{}"], 1024);
    EXPECT_EQ(s["tolvaren_record_queue_entries{}"], kTransactions - dropped);
    EXPECT_EQ(s["tolvaren_session_up{}"], 0);
    // Not ready while commands are being dropped.
    const std::optional<HttpAnswer> ready = Get(f.metricsPath, "/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503);
    EXPECT_EQ(ready->body, "record queue full\n");

    f.AcceptSession();
    EXPECT_TRUE(
        daemon.WaitForLog("record queue full: " + std::to_string(int(dropped)) + " commands"))
        << daemon.Log();
}

// The spool and the room left: an outage overflows a tiny memory queue into the spool; its files,
// the age of the oldest record waiting and the outage the free room could still take show it.
TEST(MetricsEndpoint, ShowsTheSpoolAndTheRoomLeftDuringAnOutage) {
    MetricsFixture f;
    f.configPath = f.dir.Write("tolvaren.ini",
                               ConfigFor(f.server.Port()) + "metrics_listen = " + f.metricsPath +
                                   "\noutage_buffer_kib = 1\nspool_dir = " + f.dir.File("spool") +
                                   "\nspool_max_mib = 1\n");
    auto& daemon = f.Start();
    ASSERT_TRUE(daemon.WaitForLog("metrics endpoint listening on " + f.metricsPath))
        << daemon.Log();
    Samples s = f.Scrape();
    EXPECT_EQ(s["tolvaren_spool_bytes{}"], 0);
    EXPECT_EQ(s["tolvaren_spool_files{}"], 0);
    EXPECT_EQ(s["tolvaren_queue_oldest_age_seconds{}"], 0);
    EXPECT_TRUE(std::isinf(s["tolvaren_buffer_capacity_seconds{}"])) << "no commands yet";
    for (const auto& cause : {"full", "read_only", "io", "permission", "unusable", "damaged"})
        EXPECT_EQ(s[std::string("tolvaren_spool_errors_total{cause=") + cause + "}"], 0) << cause;

    constexpr int kTransactions = 40;
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake());
    for (int i = 0; i < kTransactions; ++i)
        ASSERT_TRUE(slave.Send("end_transaction", kTestTransaction));
    // The spool's memory block reaches its file within a flush period.
    s = ScrapeUntil(f.dir, f.metricsPath, [](Samples& now) {
        return now["tolvaren_spool_bytes{}"] > 0 && now["tolvaren_queue_oldest_age_seconds{}"] > 0;
    });
    EXPECT_GT(s["tolvaren_spool_bytes{}"], 0);
    EXPECT_EQ(s["tolvaren_spool_files{}"], 1);
    EXPECT_GT(s["tolvaren_queue_oldest_age_seconds{}"], 0);
    EXPECT_LT(s["tolvaren_queue_oldest_age_seconds{}"], 600);
    EXPECT_EQ(s["tolvaren_commands_dropped_total{cause=queue_full}"], 0);
    // About 1 MiB free against 40 transactions' bytes over a minute.
    const double capacity = s["tolvaren_buffer_capacity_seconds{}"];
    EXPECT_FALSE(std::isinf(capacity));
    EXPECT_GT(capacity, 0);

    // Once the session took everything, nothing waits.
    f.AcceptSession();
    s = ScrapeUntil(f.dir, f.metricsPath,
                    [](Samples& now) { return now["tolvaren_queue_oldest_age_seconds{}"] == 0; });
    EXPECT_EQ(s["tolvaren_queue_oldest_age_seconds{}"], 0);
}

TEST(MetricsEndpoint, CountsCommandsSkippedWithoutSessionOrQueue) {
    MetricsFixture f("outage_buffer_kib = 0\n");
    f.Start();
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(slave.Send("end_transaction", kTestTransaction));
    ASSERT_TRUE(slave.Send("bogus", "{}"));
    Samples s = ScrapeUntil(f.dir, f.metricsPath, [](Samples& now) {
        return now["tolvaren_commands_received_total{command=unknown}"] == 1;
    });
    EXPECT_EQ(s["tolvaren_commands_dropped_total{cause=no_session}"], 6);
    EXPECT_EQ(s["tolvaren_records_sent_total{kind=transaction}"], 0);
}

TEST(MetricsEndpoint, AnswersOnlyItsOwnPaths) {
    MetricsFixture f;
    f.Start();
    ASSERT_TRUE(WaitForHealth(f.metricsPath, 503));
    std::optional<HttpAnswer> answer = Get(f.metricsPath, "/other");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_LT(answer->body.size(), 64u);

    const int fd = ConnectUnix(f.metricsPath);
    ASSERT_GE(fd, 0);
    const std::string post = "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
    ASSERT_EQ(::write(fd, post.data(), post.size()), ssize_t(post.size()));
    char reply[256] = {};
    ASSERT_GT(::read(fd, reply, sizeof reply - 1), 0);
    EXPECT_EQ(std::string(reply).rfind("HTTP/1.1 405", 0), 0u) << reply;
    ::close(fd);
}

// What an orchestrator probes, with the data server away: the daemon is alive, and ready as long as
// the agents' data is kept (not without an outage queue), though not healthy. A stopped daemon is
// not alive.
TEST(MetricsEndpoint, LivenessAndReadinessDoNotWaitForTheDataServer) {
    struct Case {
        std::string extra;
        int ready;
    } cases[] = {{"", 200}, {"outage_buffer_kib = 0\n", 503}};
    for (const Case& c : cases) {
        DaemonFixture f;
        const std::string metricsPath = f.dir.File("metrics.sock");
        f.configPath =
            f.dir.Write("tolvaren.ini", ReadFile(f.configPath) + "metrics_listen = " + metricsPath +
                                            "\n" + c.extra);
        auto& daemon = f.Start();
        ASSERT_TRUE(daemon.WaitForLog("retry to connect data server")) << daemon.Log();
        EXPECT_TRUE(WaitForHealth(metricsPath, 200, "/livez")) << c.extra;
        EXPECT_TRUE(WaitForHealth(metricsPath, c.ready, "/readyz")) << c.extra;
        EXPECT_EQ(HealthStatus(metricsPath, "/healthz"), 503) << c.extra;
        EXPECT_EQ(HealthStatus(metricsPath, "/livez"), 200) << c.extra;
    }

    DaemonFixture f;
    const std::string metricsPath = f.dir.File("metrics.sock");
    f.configPath = f.dir.Write("tolvaren.ini",
                               ReadFile(f.configPath) + "metrics_listen = " + metricsPath + "\n");
    auto& daemon = f.Start();
    ASSERT_TRUE(WaitForHealth(metricsPath, 200, "/livez")) << daemon.Log();
    daemon.Signal(SIGSTOP);
    struct Resume {
        DaemonProcess& daemon;
        ~Resume() { daemon.Signal(SIGCONT); }
    } resume{daemon};
    EXPECT_FALSE(Probe(metricsPath, 500ms, "/livez")) << "answered while stopped";
    daemon.Signal(SIGCONT);
    EXPECT_TRUE(Probe(metricsPath, kGenerousWait, "/livez"));
}

// The standard process series tell the truth about the daemon, read back from its /proc entry,
// even with the host figures taken from another proc root.
TEST(MetricsEndpoint, ProcessSeriesAreTheDaemonsOwn) {
    MetricsFixture f;
    const std::string hostProc = f.dir.File("host-proc");
    ASSERT_EQ(::mkdir(hostProc.c_str(), 0755), 0);
    DaemonProcess::Options options;
    options.env = {{"HOST_PROC", hostProc}};
    const auto epochSeconds = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const double before = epochSeconds();
    auto& daemon = f.Start({}, options);
    ASSERT_TRUE(daemon.WaitForLog("metrics endpoint listening on")) << daemon.Log();
    const double after = epochSeconds();

    const std::optional<HttpAnswer> raw = Get(f.metricsPath, "/metrics");
    ASSERT_TRUE(raw);
    EXPECT_NE(raw->body.find("# HELP process_resident_memory_bytes Resident memory size in "
                             "bytes.\n# TYPE process_resident_memory_bytes gauge\n"),
              std::string::npos);
    EXPECT_NE(raw->body.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);

    Samples s = f.Scrape();
    const std::string proc = "/proc/" + std::to_string(daemon.Pid());
    std::istringstream statm(ReadFile(proc + "/statm"));
    double sizePages = 0, residentPages = 0;
    statm >> sizePages >> residentPages;
    const double page = double(::sysconf(_SC_PAGESIZE));
    const double resident = residentPages * page;
    EXPECT_NEAR(s["process_resident_memory_bytes{}"], resident, 1e6 + resident / 10);
    // asio resolves the data server's name on a thread of its own, which may take its first
    // malloc arena (glibc reserves 64 MiB of address space for it) between the scrape and the
    // read.
    constexpr double kArenaReservation = 64.0 * 1024 * 1024;
    EXPECT_NEAR(s["process_virtual_memory_bytes{}"], sizePages * page,
                kArenaReservation + sizePages * page / 10);

    // The scrape's own connection and listing were open while it counted.
    size_t fds = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(proc + "/fd"))
        ++fds;
    EXPECT_NEAR(s["process_open_fds{}"], double(fds), 3);
    std::smatch m;
    const std::string limits = ReadFile(proc + "/limits");
    ASSERT_TRUE(std::regex_search(limits, m, std::regex(R"(Max open files\s+(\d+))")));
    EXPECT_EQ(s["process_max_fds{}"], std::stod(m[1]));

    // The boot time is kept in whole seconds.
    EXPECT_GE(s["process_start_time_seconds{}"], before - 2);
    EXPECT_LE(s["process_start_time_seconds{}"], after + 1);
    const std::string stat = ReadFile(proc + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
    ASSERT_GT(values.size(), 12u);
    const double cpu =
        (std::stod(values[11]) + std::stod(values[12])) / double(::sysconf(_SC_CLK_TCK));
    EXPECT_GE(s["process_cpu_seconds_total{}"], 0);
    EXPECT_LE(s["process_cpu_seconds_total{}"], cpu + 0.001);
}

// ---- Hostile clients ----

int ConnectTcp(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);  // in progress
    return fd;
}

// The port of the endpoint on 127.0.0.1, once it listens; 0 when it does not.
uint16_t TcpPort(const DaemonProcess& daemon) {
    if (!daemon.WaitForLog("metrics endpoint listening on 127.0.0.1:")) return 0;
    std::smatch m;
    const std::string log = daemon.Log();
    if (!std::regex_search(log, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) return 0;
    return uint16_t(std::stoi(m[1]));
}

void RaiseFileLimit() {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

// Clients that send a request a header line at a time, each of them a line every `period`, never
// finishing it; one that the daemon closed starts again on a new connection.
class Tricklers {
  public:
    Tricklers(size_t count, std::function<int()> connect, std::chrono::milliseconds period)
        : thread([this, count, connect = std::move(connect), period] {
              std::vector<int> fds(count, -1);
              for (int line = 0; !stop; ++line) {
                  for (int& fd : fds) {
                      const std::string header = "X-Trickle: " + std::to_string(line) + "\r\n";
                      if (fd >= 0 && ::send(fd, header.data(), header.size(), MSG_NOSIGNAL) > 0)
                          continue;
                      if (fd >= 0) {
                          ::close(fd);
                          ++reconnected;
                      }
                      fd = connect();
                      const std::string start = "GET /metrics HTTP/1.1\r\n";
                      if (fd >= 0) ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
                  }
                  const auto next = std::chrono::steady_clock::now() + period;
                  while (!stop && std::chrono::steady_clock::now() < next)
                      std::this_thread::sleep_for(50ms);
              }
              for (int fd : fds)
                  if (fd >= 0) ::close(fd);
          }) {}
    ~Tricklers() {
        stop = true;
        thread.join();
    }
    Tricklers(const Tricklers&) = delete;
    Tricklers& operator=(const Tricklers&) = delete;
    // Connections the daemon closed.
    size_t Reconnected() const { return reconnected; }

  private:
    std::atomic<bool> stop{false};
    std::atomic<size_t> reconnected{0};
    std::thread thread;
};

// A daemon with a session and the metrics endpoint on 127.0.0.1.
struct TcpMetricsFixture : SessionFixture {
    TcpMetricsFixture() {
        RaiseFileLimit();
        configPath =
            dir.Write("tolvaren.ini", ConfigFor(server.Port()) + "metrics_listen = 127.0.0.1:0\n");
    }
    // Starts it with a session; the endpoint's port, 0 when it does not listen.
    uint16_t StartListening() {
        StartWithSession();
        return TcpPort(*daemon);
    }
};

// An endless header, a thousand idle connections and garbage, all at once on the TCP endpoint:
// slaves are still served, the endpoint answers again once they are gone, and memory stays small.
TEST(MetricsEndpoint, HostileClientsHoldOnlyBoundedResources) {
    TcpMetricsFixture f;
    const uint16_t port = f.StartListening();
    auto& daemon = *f.daemon;
    ASSERT_NE(port, 0) << daemon.Log();

    // An endless header: sent until the daemon stops taking it.
    const int endless = ConnectTcp(port);
    std::this_thread::sleep_for(100ms);
    ::fcntl(endless, F_SETFL, 0);
    timeval timeout{2, 0};
    ::setsockopt(endless, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string header = "GET /metrics HTTP/1.1\r\nX-Long: ";
    ::write(endless, header.data(), header.size());
    const std::string filler(4096, 'a');
    size_t sent = 0;
    while (sent < (64u << 20)) {
        const ssize_t n = ::send(endless, filler.data(), filler.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
    }
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, 64u << 20) << "the daemon kept taking an endless header";

    // A thousand idle connections.
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) idle.push_back(ConnectTcp(port));

    // Garbage.
    for (int i = 0; i < 20; ++i) {
        const int fd = ConnectTcp(port);
        std::string junk(512, '\0');
        for (size_t j = 0; j < junk.size(); ++j) junk[j] = char((j * 131 + i * 7) & 0xff);
        ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        idle.push_back(fd);
    }

    // Slaves are served meanwhile.
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake());
    ASSERT_TRUE(slave.Send("end_transaction", kTestTransaction));
    EXPECT_TRUE(f.WaitForRecord(722, 2, "00 00 00 06")) << daemon.Log();

    for (int fd : idle) ::close(fd);
    ::close(endless);
    EXPECT_TRUE(daemon.Running());
    const long peak = PeakResidentKiB(daemon.Pid());
    EXPECT_LT(peak, kMemoryBoundKiB);
    RecordProperty("daemon_peak_rss_kib", std::to_string(peak));
    std::printf("daemon peak resident memory: %ld KiB; %zu bytes of endless header taken\n", peak,
                sent);

    // Once the hostile clients are gone (or timed out), a scrape is answered again.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        const int fd = ConnectTcp(port);
        ::fcntl(fd, F_SETFL, 0);
        timeval wait{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        std::this_thread::sleep_for(50ms);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char reply[64] = {};
        answered = ::read(fd, reply, sizeof reply - 1) > 0 &&
                   std::string(reply).rfind("HTTP/1.1 200", 0) == 0;
        ::close(fd);
    }
    EXPECT_TRUE(answered) << daemon.Log();
}

// Clients that send their request a header line at a time, never finishing it, more of them than
// the endpoint has connections: each line would keep a connection from its idle timeout. A probe
// is answered all the same, every time.
TEST(MetricsEndpoint, TricklingClientsCannotKeepAProbeOut) {
    MetricsFixture f;
    auto& daemon = f.Start();
    ASSERT_TRUE(WaitForHealth(f.metricsPath, 503)) << daemon.Log();

    std::optional<Tricklers> tricklers;
    tricklers.emplace(
        tolvaren::ops::kMetricsMaxConnections + 8, [&] { return ConnectUnix(f.metricsPath); }, 2s);
    size_t answered = 0;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(500ms);
        answered += Probe(f.metricsPath, 3s);
    }
    EXPECT_EQ(answered, 20u) << daemon.Log();
    EXPECT_GT(tricklers->Reconnected(), 0u) << "trickling clients are closed";
    tricklers.reset();
    EXPECT_TRUE(daemon.Running());
}

// How long a probe of /healthz on TCP took from its connect to the first byte of the answer;
// nullopt when none came within `timeout`.
std::optional<std::chrono::milliseconds> TcpProbe(uint16_t port,
                                                  std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    const auto left = [&] {
        return int(
            std::max<long>(0, (timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start))
                                  .count()));
    };
    const int fd = ConnectTcp(port);
    pollfd connected{fd, POLLOUT, 0};
    int error = -1;
    socklen_t size = sizeof error;
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::optional<std::chrono::milliseconds> took;
    if (::poll(&connected, 1, left()) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        pollfd answered{fd, POLLIN, 0};
        char reply[16] = {};
        if (::poll(&answered, 1, left()) == 1 && ::read(fd, reply, sizeof reply - 1) > 0 &&
            std::string(reply).rfind("HTTP/1.1 200", 0) == 0)
            took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
    }
    ::close(fd);
    return took;
}

// Hundreds of idle connections and of clients trickling their headers, all from the probe's own
// address: every probe of /healthz is answered within the second an orchestrator gives it.
TEST(MetricsEndpoint, AProbeIsAnsweredWithinASecondBesideIdleAndTricklingClients) {
    TcpMetricsFixture f;
    const uint16_t port = f.StartListening();
    auto& daemon = *f.daemon;
    ASSERT_NE(port, 0) << daemon.Log();

    std::vector<int> idle;
    for (size_t i = 0; i < 500; ++i) idle.push_back(ConnectTcp(port));
    std::optional<Tricklers> tricklers;
    tricklers.emplace(
        200, [port] { return ConnectTcp(port); }, 500ms);

    constexpr int kProbes = 10;
    std::chrono::milliseconds slowest{0};
    int answered = 0;
    for (int i = 0; i < kProbes; ++i) {
        std::this_thread::sleep_for(200ms);
        if (std::optional<std::chrono::milliseconds> took = TcpProbe(port, 1s)) {
            ++answered;
            slowest = std::max(slowest, *took);
        }
    }
    tricklers.reset();
    for (int fd : idle) ::close(fd);
    std::printf("%d of %d probes answered within 1 s, the slowest in %lld ms\n", answered, kProbes,
                static_cast<long long>(slowest.count()));
    EXPECT_EQ(answered, kProbes) << daemon.Log();
    EXPECT_TRUE(daemon.Running());
}

// A flood from one address closes that address's own connections, not the request another address
// is still sending.
TEST(MetricsEndpoint, AFloodFromOneAddressLeavesAnothersRequestAlone) {
    TcpMetricsFixture f;
    const uint16_t port = f.StartListening();
    ASSERT_NE(port, 0) << f.daemon->Log();

    // A scraper on 127.0.0.2, half-way through its request.
    const int scraper = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    ASSERT_EQ(::bind(scraper, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::connect(scraper, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string first = "GET /healthz HTTP/1.1\r\n";
    ASSERT_EQ(::send(scraper, first.data(), first.size(), MSG_NOSIGNAL), ssize_t(first.size()));

    // Many more connections than the endpoint keeps, from 127.0.0.1: all but its share are closed.
    constexpr size_t kFlood = 4 * tolvaren::ops::kMetricsMaxConnections;
    std::vector<int> flood;
    for (size_t i = 0; i < kFlood; ++i) flood.push_back(ConnectTcp(port));
    const auto closedByDaemon = [&] {
        size_t closed = 0;
        for (int fd : flood) {
            pollfd ready{fd, POLLIN, 0};
            char byte;
            if (::poll(&ready, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_PEEK) <= 0) ++closed;
        }
        return closed;
    };
    EXPECT_TRUE(WaitUntil(
        [&] { return closedByDaemon() >= kFlood - tolvaren::ops::kMetricsConnectionsPerAddress; },
        1500ms))
        << closedByDaemon();

    const std::string rest = "Host: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(scraper, rest.data(), rest.size(), MSG_NOSIGNAL), ssize_t(rest.size()));
    pollfd answered{scraper, POLLIN, 0};
    char reply[16] = {};
    ASSERT_EQ(::poll(&answered, 1, int(std::chrono::milliseconds(kGenerousWait).count())), 1);
    ASSERT_GT(::read(scraper, reply, sizeof reply - 1), 0);
    EXPECT_EQ(std::string(reply).rfind("HTTP/1.1 200", 0), 0u) << reply;
    ::close(scraper);
    for (int fd : flood) ::close(fd);
}

// An address that cannot be bound fails the start like the agent socket: the reason twice, then the
// stop.
TEST(MetricsEndpoint, AnAddressThatCannotBeBoundFailsTheStart) {
    SessionFixture f;
    const std::string path = f.dir.File("missing/metrics.sock");
    f.configPath =
        f.dir.Write("tolvaren.ini", ConfigFor(f.server.Port()) + "metrics_listen = " + path + "\n");
    auto& daemon = f.Start();
    EXPECT_EQ(daemon.WaitExit(), 1);
    EXPECT_EQ(daemon.CountInLog("failed to open metrics endpoint: listen " + path +
                                ": No such file or directory\n"),
              2u)
        << daemon.Log();
    EXPECT_TRUE(daemon.WaitForLog("agent stop", 0s));
}

// An address reachable from other hosts is named at start, with what it exposes.
TEST(MetricsEndpoint, NonLoopbackAddressIsWarnedAbout) {
    struct Case {
        std::string listen;
        bool warned;
    } cases[] = {
        {"0.0.0.0:0", true},    {"[::]:0", true},   {"127.0.0.1:0", false},
        {"127.0.0.2:0", false}, {"[::1]:0", false}, {"@socket", false},
    };
    for (const Case& c : cases) {
        SessionFixture f;
        const std::string listen = c.listen == "@socket" ? f.dir.File("metrics.sock") : c.listen;
        f.configPath = f.dir.Write(
            "tolvaren.ini", ConfigFor(f.server.Port()) + "metrics_listen = " + listen + "\n");
        auto& daemon = f.Start();
        ASSERT_TRUE(daemon.WaitForLog("metrics endpoint listening on")) << daemon.Log();
        const std::string shown = listen.substr(0, listen.rfind(':'));
        EXPECT_EQ(daemon.CountInLog("config warning: metrics_listen = \"" + shown +
                                    ":0\" is not a loopback address: whoever reaches it reads "
                                    "the data-server address, the version and the traffic counts"),
                  c.warned ? 1u : 0u)
            << daemon.Log();
        EXPECT_EQ(daemon.CountInLog("config warning"), c.warned ? 1u : 0u) << daemon.Log();
    }
}

}  // namespace
}  // namespace tolvaren::testing
