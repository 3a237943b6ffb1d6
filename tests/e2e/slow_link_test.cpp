// A data server behind a thin line: the daemon's writes are held back by a window that opens only
// slowly, for longer than any of the link's deadlines, while the server reads all the time. The
// link is never given up: a slow peer that reads is not a dead one.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/session_fixture.h"
#include "support/text_records.h"
#include "support/throttling_relay.h"

namespace tolvaren::testing {
namespace {

// Log lines of a link given up, whatever found it.
constexpr const char* kBreaks[] = {"failed to write data server", "failed to read data server",
                                   "data server write made no progress",
                                   "data server connection error"};

// A slave that sends `bytesPerSecond` of text records from a thread of its own until stopped.
class SteadySlave {
  public:
    SteadySlave(const std::string& socketPath, size_t bytesPerSecond)
        : client(socketPath), rate(bytesPerSecond) {
        EXPECT_TRUE(client.Handshake(31));
        thread = std::thread([this] { run(); });
    }
    ~SteadySlave() { Stop(); }
    void Stop() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    int Sent() const { return sent; }

  private:
    static constexpr size_t kRecordBytes = 4000;
    void run() {
        const std::string filler(kRecordBytes, 'x');
        const auto start = std::chrono::steady_clock::now();
        while (!stop) {
            if (!client.Send("record_text",
                             RecordText(fmt::format("w{:06}-{}", sent.load(), filler))))
                return;
            ++sent;
            std::this_thread::sleep_until(
                start + std::chrono::microseconds(sent * kRecordBytes * 1'000'000 / rate));
        }
    }
    SlaveClient client;
    const size_t rate;
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread thread;
};

struct SlowLinkRun {
    size_t lineBytesPerSecond;
    std::chrono::seconds length;
};

// The numbers of the "w000042-" marks in a byte stream, in the order they appear.
std::vector<int> Marks(const std::string& bytes) {
    std::vector<int> marks;
    for (size_t at = bytes.find('w'); at != std::string::npos; at = bytes.find('w', at + 1)) {
        if (at + 8 > bytes.size() || bytes[at + 7] != '-') continue;
        const std::string digits = bytes.substr(at + 1, 6);
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        marks.push_back(std::stoi(digits));
    }
    return marks;
}

// Commands the log told dropped, all its "record queue full" lines together.
size_t DropsTold(const std::string& log) {
    size_t dropped = 0;
    const std::regex line(R"(record queue full: (\d+) commands)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
        dropped += std::stoul((*it)[1]);
    return dropped;
}

// Twice what the line carries is sent for `length`; all the while the one connection stays up and
// the server receives bytes, and nothing tells of a link given up.
void RunOverASlowLine(const SlowLinkRun& run) {
    FakeDataServer server;
    ThrottlingRelay relay(server.Port(), run.lineBytesPerSecond);
    DaemonFixture f(ConfigFor(relay.Port()));
    f.Start({"debug"});
    auto request = server.WaitForFrame(0, [](const Frame& fr) { return IsRecord(fr, 1, 1); });
    ASSERT_TRUE(request) << f.daemon->Log();
    ASSERT_TRUE(server.Send(0, ResponseFrame(request->RequestId(), 1, SessionResult("OK"))));
    ASSERT_TRUE(f.daemon->WaitForLog("data server session created")) << f.daemon->Log();

    SteadySlave slave(f.socketPath, run.lineBytesPerSecond * 2);
    const auto start = std::chrono::steady_clock::now();
    size_t received = server.Received(0).size();
    auto lastGrowth = start;
    while (std::chrono::steady_clock::now() - start < run.length) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const size_t now = server.Received(0).size();
        if (now > received) lastGrowth = std::chrono::steady_clock::now();
        received = now;
        ASSERT_EQ(server.Connections(), 1u) << f.daemon->Log().substr(0, 4000);
        for (const char* line : kBreaks)
            ASSERT_EQ(f.daemon->CountInLog(line), 0u) << line << "\n"
                                                      << f.daemon->Log().substr(0, 4000);
        // The line is never idle: what the server receives grows all the time.
        ASSERT_LT(std::chrono::steady_clock::now() - lastGrowth, std::chrono::seconds(10));
    }
    slave.Stop();
    EXPECT_EQ(relay.Accepted(), 1u);
    // Whatever arrived came in order and whole; what is missing before the last one to arrive was
    // dropped by the queue's bound, and told.
    const Bytes bytes = server.Received(0);
    const std::vector<int> marks = Marks(std::string(bytes.begin(), bytes.end()));
    ASSERT_FALSE(marks.empty());
    EXPECT_TRUE(std::is_sorted(marks.begin(), marks.end()));
    EXPECT_EQ(std::adjacent_find(marks.begin(), marks.end()), marks.end());
    const size_t missing = size_t(marks.back()) + 1 - marks.size();
    // The last drops are told within a second of the loss report period.
    ASSERT_TRUE(WaitUntil([&] { return DropsTold(f.daemon->Log()) >= missing; }, 10s))
        << missing << " missing\n"
        << f.daemon->Log().substr(0, 4000);
    EXPECT_TRUE(f.daemon->Running());
    std::printf("%zu bytes/s line: %d records sent, %zu bytes received in %lld s, %zu dropped\n",
                run.lineBytesPerSecond, slave.Sent(), received,
                static_cast<long long>(run.length.count()), missing);
}

// Minutes long: run by `make soak`, not by ctest. At twice the line's rate the 100 KB/s run
// overflows the queue's bound while a session is up; the drops are counted and told, and the link
// stays.
TEST(SlowLinkSoak, TwoMinutesAt20KBPerSecond) {
    RunOverASlowLine({20 * 1000, std::chrono::seconds(130)});
}
TEST(SlowLinkSoak, TwoMinutesAt100KBPerSecond) {
    RunOverASlowLine({100 * 1000, std::chrono::seconds(130)});
}

// Longer than the kernel's own timeout of unacknowledged data used to be.
TEST(SlowLink, ALineSlowerThanTheSlaveIsNeverGivenUp) {
    RunOverASlowLine({20 * 1000, std::chrono::seconds(50)});
}

}  // namespace
}  // namespace tolvaren::testing
