#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/daemon_fixture.h"

namespace tolvaren::testing {
namespace {

using Entry = std::map<std::string, std::string>;

// One datagram of the journal's native protocol: "KEY=value\n", or for a value that may hold line
// breaks "KEY\n", its length as 64 bits little-endian, the value and "\n".
Entry ParseEntry(std::string_view datagram) {
    Entry entry;
    while (!datagram.empty()) {
        const size_t newline = datagram.find('\n');
        const size_t equals = datagram.find('=');
        if (newline == std::string_view::npos) break;
        if (equals < newline) {
            entry[std::string(datagram.substr(0, equals))] =
                std::string(datagram.substr(equals + 1, newline - equals - 1));
            datagram.remove_prefix(newline + 1);
            continue;
        }
        const std::string key(datagram.substr(0, newline));
        datagram.remove_prefix(newline + 1);
        if (datagram.size() < 8) break;
        uint64_t size = 0;
        for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(datagram[i]);
        datagram.remove_prefix(8);
        if (datagram.size() < size + 1) break;
        entry[key] = std::string(datagram.substr(0, size));
        datagram.remove_prefix(size + 1);
    }
    return entry;
}

// A stand-in for journald's native socket: what the daemon sends there, entry by entry.
class FakeJournal {
  public:
    explicit FakeJournal(const std::string& path) : fd(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~FakeJournal() { ::close(fd); }
    bool Bound() const { return bound; }

    // Takes entries until one's message holds `needle`; false when none came within the timeout.
    bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<char> buffer(256 * 1024);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) continue;
            entries.push_back(ParseEntry({buffer.data(), static_cast<size_t>(n)}));
            if (entries.back()["MESSAGE"].find(needle) != std::string::npos) return true;
        }
        return false;
    }

    const Entry* Find(std::string_view start) const {
        for (const Entry& e : entries)
            if (e.count("MESSAGE") && e.at("MESSAGE").starts_with(start)) return &e;
        return nullptr;
    }

    std::vector<Entry> entries;

  private:
    int fd;
    bool bound = false;
};

// The daemon as systemd runs it with its output to the journal: JOURNAL_STREAM names its standard
// error. It runs in a mount namespace of its own whose /run/systemd/journal is `journalDir`, so
// that the journal it finds is the test's (or none, when `journalDir` holds no socket).
DaemonProcess::Options UnderJournal(const DaemonFixture& f, const std::string& journalDir) {
    DaemonProcess::Options options;
    options.binary = "/usr/bin/unshare";
    options.args = {
        "--mount",
        "--propagation",
        "private",
        "/bin/sh",
        "-c",
        "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/journal && "
        "mount --bind \"$1\" /run/systemd/journal && "
        "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) && export JOURNAL_STREAM && "
        "shift && exec \"$@\"",
        "sh",
        journalDir,
        TOLVAREN_MASTER_BIN,
        f.configPath,
        f.socketPath};
    return options;
}

bool CanMakeMountNamespace() {
    return ::geteuid() == 0 &&
           std::system("unshare --mount --propagation private true >/dev/null 2>&1") == 0;
}

// Each entry is one journal entry with its priority and the daemon's name, a multi-line message
// included, and nothing of it goes to standard error.
TEST(Journal, EachEntryIsOneJournalEntryWithItsPriority) {
    if (!CanMakeMountNamespace()) GTEST_SKIP() << "needs root and a mount namespace";
    DaemonFixture f;
    const std::string journalDir = f.dir.File("journal");
    ASSERT_EQ(::mkdir(journalDir.c_str(), 0755), 0);
    FakeJournal journal(journalDir + "/socket");
    ASSERT_TRUE(journal.Bound());
    DaemonProcess p(UnderJournal(f, journalDir));
    ASSERT_TRUE(journal.WaitFor("retry to connect data server after 10 sec")) << p.Log();

    const Entry* config = journal.Find("Agent Config\n");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->at("MESSAGE"),
              "Agent Config\n----------------------\nData server host: 127.0.0.1\nData server "
              "port: 1\nDomain id: 1\nInstance id: 1");
    const Entry* start = journal.Find("start agent > pid: ");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->at("PRIORITY"), "6");
    for (const Entry& e : journal.entries) {
        ASSERT_EQ(e.count("MESSAGE"), 1u);
        EXPECT_EQ(e.at("SYSLOG_IDENTIFIER"), "tolvaren-master") << e.at("MESSAGE");
        const std::string& priority = e.at("PRIORITY");
        EXPECT_TRUE(priority == "3" || priority == "4" || priority == "6") << e.at("MESSAGE");
        EXPECT_FALSE(e.at("MESSAGE").ends_with("\n")) << e.at("MESSAGE");
        EXPECT_FALSE(e.at("MESSAGE").starts_with("20")) << "no date of our own";
    }
    EXPECT_EQ(p.Log().find("Agent Config"), std::string::npos) << p.Log();
    EXPECT_EQ(p.Log().find("start agent"), std::string::npos) << p.Log();
}

// With no journal to take them, the entries are the plain dated lines on standard error.
TEST(Journal, WithoutTheJournalEntriesStayOnStandardError) {
    if (!CanMakeMountNamespace()) GTEST_SKIP() << "needs root and a mount namespace";
    DaemonFixture f;
    const std::string journalDir = f.dir.File("journal");
    ASSERT_EQ(::mkdir(journalDir.c_str(), 0755), 0);
    DaemonProcess p(UnderJournal(f, journalDir));
    ASSERT_TRUE(p.WaitForLog("retry to connect data server after 10 sec")) << p.Log();
    const std::string log = p.Log();
    const size_t at =
        log.find(" Agent Config\n----------------------\nData server host: 127.0.0.1\n");
    ASSERT_NE(at, std::string::npos) << log;
    ASSERT_GE(at, 19u);
    EXPECT_TRUE(std::regex_match(log.substr(at - 19, 19),
                                 std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})")))
        << log;
}

}  // namespace
}  // namespace tolvaren::testing
