// The notifications systemd asks for through NOTIFY_SOCKET and WATCHDOG_USEC, received on a
// datagram socket the test owns.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/session_fixture.h"

namespace tolvaren::testing {
namespace {

// Where the daemon's notifications arrive, in order.
class NotifySocket {
  public:
    explicit NotifySocket(std::string socketPath) : path(std::move(socketPath)) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind the notify socket");
        timeval timeout{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~NotifySocket() { ::close(fd); }
    const std::string& Path() const { return path; }

    // Receives until a message holds `needle`, `count` times in all, or the timeout passes.
    bool WaitFor(std::string_view needle, size_t count = 1,
                 std::chrono::milliseconds timeout = kGenerousWait) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            size_t seen = 0;
            for (const std::string& m : messages)
                if (m.find(needle) != std::string::npos) ++seen;
            if (seen >= count) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) messages.emplace_back(buffer, size_t(n));
        }
    }
    std::vector<std::string> messages;

  private:
    std::string path;
    int fd = -1;
};

TEST(ServiceNotify, ReadyStatusAndWatchdogArrive) {
    SessionFixture f;
    NotifySocket notify(f.dir.File("notify.sock"));
    DaemonProcess::Options options;
    options.env = {{"NOTIFY_SOCKET", notify.Path()}, {"WATCHDOG_USEC", "1000000"}};
    options.unsetEnv = {"WATCHDOG_PID"};
    f.periods = ShortPeriods();
    auto& daemon = f.StartWithSession({}, options);

    ASSERT_TRUE(notify.WaitFor("READY=1")) << daemon.Log();
    EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 3)) << "every half second";
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake());
    // The status is refreshed: the one after the slave came shows the session and the slave.
    const std::string address = "(127.0.0.1:" + std::to_string(f.server.Port()) + ")";
    EXPECT_TRUE(notify.WaitFor("STATUS=session up " + address, 2)) << daemon.Log();
    EXPECT_TRUE(notify.WaitFor("; slaves 1;"));
    for (const std::string& m : notify.messages) {
        if (m.rfind("STATUS=", 0) == 0) {
            RecordProperty("status_line", m);
            std::printf("%s\n", m.c_str());
        }
    }
    // READY=1 came once, when the listener accepted: before it, the socket file did not exist.
    size_t ready = 0;
    for (const std::string& m : notify.messages) ready += m.find("READY=1") != std::string::npos;
    EXPECT_EQ(ready, 1u);
}

TEST(ServiceNotify, NothingWithoutNotifySocket) {
    SessionFixture f;
    NotifySocket notify(f.dir.File("notify.sock"));
    DaemonProcess::Options options;
    options.unsetEnv = {"NOTIFY_SOCKET", "WATCHDOG_USEC"};
    auto& daemon = f.StartWithSession({}, options);
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake());
    EXPECT_FALSE(notify.WaitFor("READY=1", 1, 1500ms)) << daemon.Log();
}

}  // namespace
}  // namespace tolvaren::testing
