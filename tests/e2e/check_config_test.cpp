// `--check-config`: the file read as the start reads it, what the start would need asked of the
// host, the findings printed, and nothing listened on or connected to.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e/session_fixture.h"

namespace tolvaren::testing {
namespace {

// An empty status equals no number, so comparing it with 0 or 1 also fails for a run that gave
// none.
struct Check {
    std::optional<int> status;
    std::string output;
};

// Reads the output only after the wait for the exit, so that a finished run is compared and not a
// partial one.
Check RunCheck(const std::string& path) {
    DaemonProcess::Options options;
    options.binary = TOLVAREN_MASTER_BIN;
    options.args = {"--check-config", path};
    options.captureStdout = true;
    DaemonProcess check(options);
    Check result;
    result.status = check.WaitExit(30s);
    result.output = check.Log();
    return result;
}

// lstat does not follow links, so a dangling link counts as existing; any failure of the call
// counts as absent.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(CheckConfig, SoundFileIsZeroAndNothingIsListenedOnOrConnectedTo) {
    TempDir dir;
    FakeDataServer server;
    // Neither this socket nor the spool directory exists before the run, so finding one afterwards
    // would mean the check had made it.
    const std::string metrics = dir.File("metrics.sock");
    const std::string spool = dir.File("spool");
    const std::string path =
        dir.Write("tolvaren.ini", ConfigFor(server.Port()) + "metrics_listen = " + metrics +
                                      "\nspool_dir = " + spool + "\n");
    const Check check = RunCheck(path);
    EXPECT_EQ(check.status, 0) << check.output;
    // The whole output is compared, so a single additional warning fails the test.
    EXPECT_EQ(check.output, "config ok: " + path + "\n");
    // The configuration names this server's port, so a connection made by the check would be
    // counted here.
    EXPECT_EQ(server.Connections(), 0u);
    EXPECT_FALSE(Exists(metrics)) << "the endpoint's socket is not made";
    EXPECT_FALSE(Exists(spool)) << "the spool is not made";
}

// Each finding is a line naming the key and the value; any finding makes the status 1.
TEST(CheckConfig, EachFindingNamesTheKeyAndIsStatusOne) {
    TempDir dir;
    FakeDataServer server;
    const std::string good = ConfigFor(server.Port());
    // PATH in an expected line stands for the case's own file, whose full path is known only once
    // the loop has built it.
    struct Case {
        const char* name;
        std::string text;  // none: no file at the path
        std::vector<std::string> lines;
    } cases[] = {
        {"bad port",
         "[TOLVAREN]\nserver_address = 127.0.0.1\nserver_port = 70000\n",
         {"config warning: server_port = \"70000\" is not a TCP port (1-65535)"}},
        {"unknown key",
         good + "sever_port = 1\n",
         {"config warning: unknown key sever_port = \"1\" in [TOLVAREN]; ignored"}},
        {"section in lower case",
         "[tolvaren]\nserver_address = 127.0.0.1\nserver_port = 7001\n",
         {"config warning: section [tolvaren] is not read: the name must be [TOLVAREN], in "
          "capitals"}},
        {"not a group here",
         good + "socket_group = no-such-group-here\n",
         {"config error: socket_group = \"no-such-group-here\" is not a group of this host; the "
          "start fails"}},
        {"two at once",
         good + "outage_buffer_kib = 16M\nspool_dir = spool\n",
         {"config warning: outage_buffer_kib = \"16M\" is not a number of KiB; 16384 is used",
          "config warning: spool_dir = \"spool\" is not an absolute path; commands are kept in "
          "memory only"}},
        {"missing file", "", {"failed to read config file: open PATH: No such file or directory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string(c.name) + ".ini");
        if (!c.text.empty()) dir.Write(std::string(c.name) + ".ini", c.text);
        std::string want;
        // Taken by value, because the placeholder is replaced in the line itself.
        for (std::string line : c.lines) {
            if (size_t at = line.find("PATH"); at != std::string::npos) line.replace(at, 4, path);
            want += line + "\n";
        }
        const Check check = RunCheck(path);
        EXPECT_EQ(check.status, 1) << check.output;
        // An exact comparison fixes the number and the order of the findings: "two at once" has to
        // give the outage_buffer_kib line first and the spool_dir line second.
        EXPECT_EQ(check.output, want);
    }
    // The one server is shared by all cases, so this single count covers every run of the loop.
    EXPECT_EQ(server.Connections(), 0u);
}

// The start and the check read the file the same way: what one warns of, the other prints.
TEST(CheckConfig, PrintsWhatTheStartWarnsOf) {
    // The port ends in two letters O, not zeros. With inst_id and socket_mode that makes the three
    // findings counted at the end.
    DaemonFixture f(
        "[TOLVAREN]\nserver_address = 127.0.0.1\nserver_port = 76OO\ninst_id = 70000\n"
        "socket_mode = 0o770\n");
    const Check check = RunCheck(f.configPath);
    EXPECT_EQ(check.status, 1);
    f.Start();
    // Without this wait the counts below could be taken before the daemon had logged its warnings.
    ASSERT_TRUE(f.daemon->WaitForLog("config warning: socket_mode")) << f.daemon->Log();
    size_t lines = 0;
    // Walks the output by its newlines: at is the start of a line and end its newline. A last
    // piece without a newline would not be visited. Each line has to be in the daemon's log
    // exactly once, so a finding logged twice fails as well as one left out.
    for (size_t at = 0, end; (end = check.output.find('\n', at)) != std::string::npos;
         at = end + 1, ++lines)
        EXPECT_EQ(f.daemon->CountInLog(check.output.substr(at, end - at)), 1u)
            << check.output.substr(at, end - at) << "\n"
            << f.daemon->Log();
    EXPECT_EQ(lines, 3u) << check.output;
}

}  // namespace
}  // namespace tolvaren::testing
