#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/daemon_fixture.h"

namespace tolvaren::testing {
namespace {

TEST(Startup, FewerThanTwoArgumentsEndsWithStatusTwoAndLogsNothing) {
    DaemonFixture f;
    DaemonProcess::Options options;
    options.binary = TOLVAREN_MASTER_BIN;
    options.args = {f.configPath};
    DaemonProcess p(options);
    EXPECT_EQ(p.WaitExit(), 2);
    std::string log = p.Log();
    EXPECT_EQ(log.rfind("-1\n", 0), 0u) << log;
    EXPECT_EQ(log.find("start agent"), std::string::npos);
}

// Help and version asked for alone are answers on standard output with status 0; every other
// command line without both paths keeps the reason "-1", the usage line and status 2.
TEST(Startup, HelpAndVersionAloneAnswerOnStdoutOtherWrongCommandLinesFail) {
    const std::string usage = "usage: tolvaren-master CONFIG_PATH SOCKET_PATH [debug]\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> shown;
        std::vector<std::string> notShown;
    } cases[] = {
        {{}, 2, {"-1\n" + usage}, {"5.3.0", "TMPDIR"}},
        {{"--version"}, 0, {"tolvaren-master 5.3.0\n"}, {"usage:", "-1"}},
        {{"--help"},
         0,
         {usage, "TMPDIR", "HOST_PROC", "server_address", "inst_id", "debug", "SIGTERM",
          "exit status"},
         {"5.3.0", "-1"}},
        {{"--Version"}, 2, {"-1\n" + usage}, {"5.3.0"}},
        {{"-h"}, 2, {"-1\n" + usage}, {"TMPDIR"}},
    };
    for (const auto& c : cases) {
        const std::string what = c.args.empty() ? "no argument" : c.args[0];
        // Once with standard error alone, once with standard output joined to it.
        DaemonProcess::Options options;
        options.binary = TOLVAREN_MASTER_BIN;
        options.args = c.args;
        DaemonProcess errOnly(options);
        options.captureStdout = true;
        DaemonProcess both(options);
        EXPECT_EQ(errOnly.WaitExit(), c.status) << what;
        EXPECT_EQ(both.WaitExit(), c.status) << what;
        const std::string stderrText = errOnly.Log();
        const std::string all = both.Log();
        if (c.status == 0) {
            EXPECT_EQ(stderrText, "") << what;
        } else {
            EXPECT_EQ(stderrText.rfind("-1\n", 0), 0u) << what << "\n" << stderrText;
            EXPECT_EQ(all, stderrText) << what << ": nothing on standard output";
        }
        for (const auto& text : c.shown) EXPECT_NE(all.find(text), std::string::npos) << what;
        for (const auto& text : c.notShown) EXPECT_EQ(all.find(text), std::string::npos) << what;
        EXPECT_EQ(all.find("start agent"), std::string::npos) << what;
    }
}

// Periods can be shortened only in the test build: the shipped daemon does not read the variable,
// so a value that the test build refuses changes nothing there.
TEST(Startup, OnlyTheTestBuildTakesShortenedPeriods) {
    for (const char* bad : {"cycle=0", "cycle=100,cycle=200", "nap=100", "retry=1s"}) {
        DaemonFixture f;
        f.periods = ShortPeriods();
        DaemonProcess::Options options;
        options.env = {{kTestPeriodsVariable, bad}};
        auto& test = f.Start({}, options);
        EXPECT_EQ(test.WaitExit(), 2) << bad;
        EXPECT_NE(test.Log().find("bad periods"), std::string::npos) << test.Log();

        f.periods.reset();
        auto& shipped = f.Start({}, options);
        EXPECT_TRUE(shipped.WaitForLog("retry to connect data server after 10 sec"))
            << bad << "\n"
            << shipped.Log();
        EXPECT_TRUE(shipped.Running());
    }
}

TEST(Startup, MissingConfigIsLoggedTwiceThenAgentStop) {
    DaemonFixture f;
    f.configPath = f.dir.File("missing.ini");
    auto& p = f.Start();
    // Not 0: a service manager restarts only a daemon that failed.
    EXPECT_EQ(p.WaitExit(), 1);
    EXPECT_EQ(p.CountInLog("failed to read config file: "), 2u) << p.Log();
    EXPECT_TRUE(p.WaitForLog("agent stop", 0s));
    EXPECT_NE(p.Log().find("start agent > pid: " + std::to_string(p.Pid())), std::string::npos);
    struct stat st;
    EXPECT_NE(::stat(f.socketPath.c_str(), &st), 0) << "no socket may be opened";
}

TEST(Startup, ListenerFailureFailsTheStartWithStatusOne) {
    const std::string tooLong(200, 'x');
    for (const char* name : {"no/such/dir/agent.sock", tooLong.c_str()}) {
        DaemonFixture f;
        f.socketPath = f.dir.File(name);
        auto& p = f.Start();
        EXPECT_EQ(p.WaitExit(), 1) << name;
        EXPECT_EQ(p.CountInLog("failed to open unix socket: "), 2u) << p.Log();
        EXPECT_TRUE(p.WaitForLog("agent stop", 0s));
    }
}

TEST(Startup, FailedStartRemovesTheSocketNameFromTmpdir) {
    DaemonFixture f;
    TempDir tmp;
    std::string stale = tmp.Write("agent.sock", "");
    f.configPath = f.dir.File("missing.ini");
    f.socketPath = "agent.sock";
    DaemonProcess::Options options;
    options.env = {{"TMPDIR", tmp.Path() + "//./"}};
    options.cwd = f.dir.Path();
    auto& p = f.Start({}, options);
    EXPECT_EQ(p.WaitExit(), 1);
    struct stat st;
    EXPECT_NE(::stat(stale.c_str(), &st), 0);
}

TEST(Startup, ConfigurationBlockShowsTheMappedValues) {
    DaemonFixture f(
        "; comment\n[OTHER]\nserver_port = 5\n[TOLVAREN]\nserver_address = db.example\n"
        "server_port = abc\ndomain_id = 65535\ninst_id = 70000\n");
    auto& p = f.Start();
    ASSERT_TRUE(p.WaitForLog("Instance id: 4464"));
    EXPECT_NE(p.Log().find("Agent Config\n----------------------\nData server host: db.example\n"
                           "Data server port: 0\nDomain id: -1\nInstance id: 4464\n"),
              std::string::npos)
        << p.Log();
}

// The mapping is kept, so the daemon runs on; each problem is named once, at start.
TEST(Startup, NonsenseConfigurationIsNamedAtStart) {
    struct Case {
        std::string config;
        std::vector<std::string> warnings;
    } cases[] = {
        {"[tolvaren]\nserver_address = 127.0.0.1\nserver_port = 7600\n",
         {"config warning: section [tolvaren] is not read: the name must be [TOLVAREN]"}},
        {"[TOLVAREN]\nserver_address =\nserver_port = 76OO\nserver = db\n",
         {"config warning: server_address = \"\" is empty",
          "config warning: server_port = \"76OO\" is not a decimal integer",
          "config warning: unknown key server = \"db\""}},
        {"[TOLVAREN]\nserver_address = 127.0.0.1\nserver_port = 0\n",
         {"config warning: server_port = \"0\" is not a TCP port"}},
    };
    for (const auto& c : cases) {
        DaemonFixture f(c.config);
        auto& p = f.Start();
        ASSERT_TRUE(SlaveClient(f.socketPath).Connected()) << p.Log();
        const std::string log = p.Log();
        const size_t block = log.find("Agent Config");
        for (const auto& warning : c.warnings) {
            EXPECT_EQ(p.CountInLog(warning), 1u) << log;
            EXPECT_GT(log.find(warning), block) << log;
        }
        EXPECT_EQ(p.CountInLog("config warning"), c.warnings.size()) << log;
        EXPECT_TRUE(p.Running());
    }
    DaemonFixture sound;
    auto& p = sound.Start();
    ASSERT_TRUE(SlaveClient(sound.socketPath).Connected());
    EXPECT_EQ(p.CountInLog("config warning"), 0u) << p.Log();
}

TEST(Startup, SocketIsOpenForEveryoneAndAStaleFileIsReplaced) {
    DaemonFixture f;
    f.dir.Write("agent.sock", "stale");
    DaemonProcess::Options options;
    options.umask = 077;
    auto& p = f.Start({}, options);
    SlaveClient client(f.socketPath);
    ASSERT_TRUE(client.Connected());
    struct stat st {};
    ASSERT_EQ(::stat(f.socketPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    EXPECT_TRUE(p.Running());
}

TEST(Startup, SigtermAndSigintEndAtOnceWithoutCleanUp) {
    for (int sig : {SIGTERM, SIGINT}) {
        DaemonFixture f;
        auto& p = f.Start();
        ASSERT_TRUE(SlaveClient(f.socketPath).Connected());
        p.Signal(sig);
        EXPECT_EQ(p.WaitExit(), 0);
        EXPECT_EQ(p.CountInLog("got SIGTERM"), 1u) << p.Log();
        EXPECT_EQ(p.Log().find("agent stop"), std::string::npos);
        // The socket file stays behind and does not keep the next start from listening.
        auto& again = f.Start();
        EXPECT_TRUE(SlaveClient(f.socketPath).Connected());
        EXPECT_TRUE(again.Running());
    }
}

}  // namespace
}  // namespace tolvaren::testing
