// Faults of the data-server link at awkward moments, and how fast the signals end the process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "e2e/session_fixture.h"
#include "support/test_transaction.h"

namespace tolvaren::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Nobody sends on a connection that is not the session yet, so a link that breaks before the
// session response arrives must be replaced by the daemon itself.
TEST(Reliability, LinkBrokenBeforeTheSessionResponseIsReplaced) {
    SessionFixture f;
    f.periods = ShortPeriods();
    auto& daemon = f.Start();
    ASSERT_TRUE(f.server.WaitForFrame(0, [](const Frame& fr) { return IsRecord(fr, 1, 1); }))
        << daemon.Log();
    f.server.Close(0);
    ASSERT_TRUE(daemon.WaitForLog("retry to connect data server after 10 sec")) << daemon.Log();
    ASSERT_TRUE(f.server.WaitForConnections(2)) << daemon.Log();
    f.AcceptSession(1);
    EXPECT_TRUE(daemon.WaitForLog("data server session created")) << daemon.Log();
    EXPECT_TRUE(f.WaitForRecord(722, 1, "00 67", 1)) << "the loops send on the new session";
    EXPECT_EQ(f.server.Connections(), 2u) << "one reconnection, not more";
}

// A refused session stays refused: the link is not replaced.
TEST(Reliability, RefusedSessionIsNotRetried) {
    SessionFixture f;
    f.periods = ShortPeriods();
    auto& daemon = f.Start();
    Bytes reason = Unhex("06" + HexOf("reason") + "12 00 02" + HexOf("no"));
    f.AcceptSession(0, SessionResult("FAIL", 1, reason));
    ASSERT_TRUE(daemon.WaitForLog("failed to create session: no")) << daemon.Log();
    f.server.Close(0);
    ASSERT_TRUE(f.server.WaitForClosed(0));
    // Nothing of the daemon's can be seen once the server closed: ten retry delays of the clock.
    EXPECT_FALSE(f.server.WaitForConnections(2, 10 * f.periods->retryDelay)) << daemon.Log();
}

// ---- Signals ----

// A data server that accepts the session and then reads nothing more, so that the daemon's writes
// back up.
class DeafServer {
  public:
    DeafServer() {
        listener = tools::ListenOnLoopback(port, 4);
        serverThread = std::thread([this] { serve(); });
    }
    ~DeafServer() {
        ::shutdown(listener, SHUT_RDWR);
        serverThread.join();
        ::close(listener);
        if (conn >= 0) ::close(conn);
    }
    uint16_t Port() const { return port; }
    bool Accepted() const { return accepted; }
    // Bytes the daemon has sent that wait unread.
    int Unread() const {
        int n = 0;
        if (accepted) ::ioctl(conn, FIONREAD, &n);
        return n;
    }

  private:
    void serve() {
        conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        if (!tools::AcceptSessionOn(conn, kGenerousWait)) return;
        accepted = true;
    }

    int listener = -1;
    int conn = -1;
    uint16_t port = 0;
    std::atomic<bool> accepted{false};
    std::thread serverThread;
};

// Slaves that send finished transactions as fast as the daemon takes them, until it is gone.
class Burst {
  public:
    Burst(const std::string& socketPath, int slaves) {
        for (int i = 0; i < slaves; ++i) {
            threads.emplace_back([this, socketPath, i] {
                SlaveClient slave(socketPath);
                if (!slave.Handshake(1000 + i)) return;
                std::string param = kTestTransaction;
                while (slave.Send("end_transaction", param)) ++sent;
            });
        }
    }
    ~Burst() {
        for (auto& t : threads) t.join();
    }
    uint64_t Sent() const { return sent; }

  private:
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> threads;
};

// The bound the signals are held to, from kill() to the parent seeing the process gone.
constexpr auto kSignalBound = std::chrono::milliseconds(100);
constexpr int kRounds = 4;

// Signals the daemon and returns how long it took to be gone; checks how it ended.
std::chrono::milliseconds EndBy(DaemonProcess& daemon, int sig) {
    auto sent = Clock::now();
    daemon.Signal(sig);
    auto status = daemon.WaitExit(10s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    EXPECT_EQ(status, 0) << daemon.Log();
    EXPECT_TRUE(daemon.WaitForLog("got SIGTERM", 0s)) << daemon.Log();
    return took;
}

struct SignalCase {
    const char* name;
    // Brings a started daemon into the state to be interrupted in; returns what must outlive the
    // signal.
    std::function<std::shared_ptr<void>(DaemonFixture&)> start;
};

const SignalCase kSignalCases[] = {
    {"waiting to reconnect",
     [](DaemonFixture& f) -> std::shared_ptr<void> {
         auto& daemon = f.Start();
         EXPECT_TRUE(daemon.WaitForLog("retry to connect data server after 10 sec"))
             << daemon.Log();
         return nullptr;
     }},
    {"in a burst of slave traffic",
     [](DaemonFixture& f) -> std::shared_ptr<void> {
         auto server = std::make_shared<FakeDataServer>();
         f.configPath = f.dir.Write("tolvaren.ini", ConfigFor(server->Port()));
         auto& daemon = f.Start();
         auto request = server->WaitForFrame(0, [](const Frame& fr) { return IsRecord(fr, 1, 1); });
         EXPECT_TRUE(request) << daemon.Log();
         server->Send(0, ResponseFrame(request->RequestId(), 1, SessionResult("OK")));
         EXPECT_TRUE(daemon.WaitForLog("data server session created")) << daemon.Log();
         auto burst = std::make_shared<Burst>(f.socketPath, 8);
         EXPECT_TRUE(server->WaitForBytes(0, 200'000)) << daemon.Log();
         // The burst ends by itself once the daemon is gone; the server outlives it.
         return std::make_shared<
             std::pair<std::shared_ptr<FakeDataServer>, std::shared_ptr<Burst>>>(server, burst);
     }},
    {"with the data server not reading",
     [](DaemonFixture& f) -> std::shared_ptr<void> {
         auto server = std::make_shared<DeafServer>();
         f.configPath = f.dir.Write("tolvaren.ini", ConfigFor(server->Port()));
         auto& daemon = f.Start();
         EXPECT_TRUE(daemon.WaitForLog("data server session created")) << daemon.Log();
         auto burst = std::make_shared<Burst>(f.socketPath, 8);
         // The server's receive buffer is full: the daemon's writes are waiting.
         int unread = 0;
         for (auto until = Clock::now() + 10s; Clock::now() < until;
              std::this_thread::sleep_for(10ms)) {
             int now = server->Unread();
             if (now > 60'000 && now == unread) break;
             unread = now;
         }
         EXPECT_GT(server->Unread(), 60'000);
         return std::make_shared<std::pair<std::shared_ptr<DeafServer>, std::shared_ptr<Burst>>>(
             server, burst);
     }},
};

TEST(Signals, TermAndIntEndTheProcessWithinTheBoundWhateverItIsDoing) {
    for (const SignalCase& c : kSignalCases) {
        for (int sig : {SIGTERM, SIGINT}) {
            std::chrono::milliseconds worst{0};
            for (int round = 0; round < kRounds; ++round) {
                DaemonFixture f;
                std::shared_ptr<void> state = c.start(f);
                ASSERT_TRUE(f.daemon->Running()) << c.name;
                worst = std::max(worst, EndBy(*f.daemon, sig));
            }
            std::cout << c.name << ", " << (sig == SIGTERM ? "SIGTERM" : "SIGINT")
                      << ": slowest end " << worst.count() << " ms\n";
            EXPECT_LE(worst, kSignalBound) << c.name << (sig == SIGTERM ? " SIGTERM" : " SIGINT");
        }
    }
}

}  // namespace
}  // namespace tolvaren::testing
