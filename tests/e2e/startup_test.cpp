/*
 * Runs the daemon as a child process and checks what a user sees of its start and end: exit
 * status, log text, and the type, mode and group of the socket file. Tests of wrong command lines
 * build a DaemonProcess directly; the rest set paths, configuration or periods in a DaemonFixture
 * first and then call Start, which passes both paths. A start that should fail is followed by
 * WaitExit before its log is judged. A start that should succeed is first awaited through a log
 * line or a SlaveClient connection, which shows that the socket is open.
 */
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/daemon_fixture.h"

namespace tolvaren::testing {
namespace {

// The process is built by hand because the fixture's Start would supply both paths, and here the
// socket path has to be absent.
TEST(Startup, FewerThanTwoArgumentsEndsWithStatusTwoAndLogsNothing) {
    DaemonFixture f;
    DaemonProcess::Options options;
    options.binary = TOLVAREN_MASTER_BIN;
    options.args = {f.configPath};
    DaemonProcess p(options);
    EXPECT_EQ(p.WaitExit(), 2);
    std::string log = p.Log();
    // With position 0, rfind can match at the very start alone, so a result of 0 means the log
    // begins with this line and text later in the log cannot satisfy it.
    EXPECT_EQ(log.rfind("-1\n", 0), 0u) << log;
    EXPECT_EQ(log.find("start agent"), std::string::npos);
}

// Help and version asked for alone are answers on standard output with status 0; every other
// command line without both paths keeps the reason "-1", the usage line and status 2.
TEST(Startup, HelpAndVersionAloneAnswerOnStdoutOtherWrongCommandLinesFail) {
    const std::string usage = "usage: tolvaren-master CONFIG_PATH SOCKET_PATH [debug]\n";
    // Each text in shown must occur in the joined output and none in notShown may. The usage line
    // is compared with "-1" directly before it, so nothing can stand between the two.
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
          "exit status", "--check-config CONFIG_PATH"},
         {"5.3.0", "-1"}},
        {{"--Version"}, 2, {"-1\n" + usage}, {"5.3.0"}},
        {{"-h"}, 2, {"-1\n" + usage}, {"TMPDIR"}},
        {{"--check-config"}, 2, {"-1\n" + usage}, {"config ok"}},
    };
    for (const auto& c : cases) {
        const std::string what = c.args.empty() ? "no argument" : c.args[0];
        // Once with standard error alone, once with standard output joined to it.
        DaemonProcess::Options options;
        options.binary = TOLVAREN_MASTER_BIN;
        options.args = c.args;
        // Built before captureStdout is set, so this run yields standard error alone; the same
        // options then serve the joined run.
        DaemonProcess errOnly(options);
        options.captureStdout = true;
        DaemonProcess both(options);
        EXPECT_EQ(errOnly.WaitExit(), c.status) << what;
        EXPECT_EQ(both.WaitExit(), c.status) << what;
        const std::string stderrText = errOnly.Log();
        const std::string all = both.Log();
        if (c.status == 0) {
            // An empty standard error here, together with the texts found in the joined output
            // below, proves that the answer went to standard output.
            EXPECT_EQ(stderrText, "") << what;
        } else {
            EXPECT_EQ(stderrText.rfind("-1\n", 0), 0u) << what << "\n" << stderrText;
            // The two texts come from separate runs, so this equality also requires a refusal to
            // print nothing that varies, such as a time or a pid.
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
        // Having periods set makes Start run the test build; the reset further down switches the
        // same fixture to the shipped one.
        f.periods = ShortPeriods();
        DaemonProcess::Options options;
        options.env = {{kTestPeriodsVariable, bad}};
        auto& test = f.Start({}, options);
        EXPECT_EQ(test.WaitExit(), 2) << bad;
        EXPECT_NE(test.Log().find("bad periods"), std::string::npos) << test.Log();

        f.periods.reset();
        auto& shipped = f.Start({}, options);
        // Reaching the retry line means the start got past the point where the test build gave up
        // with status 2, although the environment still holds the refused value.
        EXPECT_TRUE(shipped.WaitForLog("retry to connect data server after 10 sec"))
            << bad << "\n"
            << shipped.Log();
        EXPECT_TRUE(shipped.Running());
    }
}

TEST(Startup, MissingConfigIsLoggedTwiceThenAgentStop) {
    DaemonFixture f;
    // The name is never written, so opening the configuration is what fails.
    f.configPath = f.dir.File("missing.ini");
    auto& p = f.Start();
    // Not 0: a service manager restarts only a daemon that failed.
    EXPECT_EQ(p.WaitExit(), 1);
    EXPECT_EQ(p.CountInLog("failed to read config file: "), 2u) << p.Log();
    // No waiting is needed: the process has ended, so the line must be there already.
    EXPECT_TRUE(p.WaitForLog("agent stop", 0s));
    EXPECT_NE(p.Log().find("start agent > pid: " + std::to_string(p.Pid())), std::string::npos);
    struct stat st;
    EXPECT_NE(::stat(f.socketPath.c_str(), &st), 0) << "no socket may be opened";
}

TEST(Startup, ListenerFailureFailsTheStartWithStatusOne) {
    // 200 characters are a valid file name on Linux, where the limit is 255, but do not fit the
    // 108 bytes of sun_path. This case therefore fails on the socket address and the other one on
    // the missing directories.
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

// The start fails at the bind, after the loops were started: they must be ended before what they
// read goes, in the shipped build and in the test build whose loops cycle every 100 ms. A report of
// the sanitizer build fails this test whatever the status (see DaemonProcess).
TEST(Startup, SocketInAMissingDirectoryFailsTheStartWithStatusOneAndNothingRunsAfter) {
    for (bool shortPeriods : {false, true}) {
        DaemonFixture f;
        if (shortPeriods) f.periods = ShortPeriods();
        f.socketPath = f.dir.File("missing/agent.sock");
        auto& p = f.Start();
        EXPECT_EQ(p.WaitExit(), 1) << (shortPeriods ? "test build" : "shipped build");
        const std::string log = p.Log();
        EXPECT_EQ(p.CountInLog("failed to open unix socket: "), 2u) << log;
        // "agent stop" is the last word.
        const std::string last = "agent stop\n";
        // On failure the message shows the log up to a sanitizer report. Without a report find
        // gives npos, and substr then returns the whole log.
        EXPECT_TRUE(log.ends_with(last)) << log.substr(0, log.find("==ERROR"));
    }
}

// A socket left at `path` by a process that has gone.
void LeaveSocket(const std::string& path) {
    // bind creates the file and close does not remove it, which leaves a socket nobody listens on.
    // The function must return void for ASSERT_EQ to compile, and a failed assertion leaves this
    // helper, not the calling test.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to fit sun_path with its terminator, 107 characters on Linux; a longer one
    // would be cut and the socket bound under another name.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
}

// The clean-up of a failed start looks for the socket's name in the temporary directory, where a
// file of that name belongs to whoever made it.
TEST(Startup, FailedStartLeavesAFileOfTheSocketsNameInTmpdir) {
    // Null where the host has no such user; the change of owner is then skipped and the file stays
    // with the test's own user.
    const passwd* nobody = ::getpwnam("nobody");
    for (bool socket : {false, true}) {
        DaemonFixture f;
        TempDir tmp;
        const std::string theirs = tmp.File("agent.sock");
        if (socket)
            LeaveSocket(theirs);
        else
            tmp.Write("agent.sock", "someone else's");
        if (nobody) {
            // Giving a file to another user needs privilege, so where "nobody" exists this test
            // has to run as root or with CAP_CHOWN.
            ASSERT_EQ(::lchown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        f.configPath = f.dir.File("missing.ini");
        // Relative, and resolved against the cwd set below: the daemon's socket path lies in the
        // fixture's directory, and just its last name equals that of the file in TMPDIR.
        f.socketPath = "agent.sock";
        DaemonProcess::Options options;
        // The appended "//./" names the same directory in another spelling, so the file has to
        // survive even when TMPDIR is not in its plain form.
        options.env = {{"TMPDIR", tmp.Path() + "//./"}};
        options.cwd = f.dir.Path();
        auto& p = f.Start({}, options);
        EXPECT_EQ(p.WaitExit(), 1);
        struct stat st {};
        ASSERT_EQ(::lstat(theirs.c_str(), &st), 0) << (socket ? "socket" : "file");
        if (!socket) {
            EXPECT_EQ(ReadFile(theirs), "someone else's");
        }
    }
}

// Only a socket at the socket path is the daemon's to replace; anything else stays and the start
// fails.
TEST(Startup, OnlyASocketAtTheSocketPathIsReplaced) {
    struct Case {
        const char* what;
        std::function<void(DaemonFixture&)> make;
        std::string line;
    } cases[] = {
        {"regular file", [](DaemonFixture& f) { f.dir.Write("agent.sock", "kept"); },
         "a regular file is at the path; only a socket is replaced"},
        {"directory", [](DaemonFixture& f) { ::mkdir(f.socketPath.c_str(), 0755); },
         "a directory is at the path; only a socket is replaced"},
        {"symbolic link",
         [](DaemonFixture& f) {
             ::symlink(f.dir.Write("target", "kept").c_str(), f.socketPath.c_str());
         },
         "a symbolic link is at the path; only a socket is replaced"},
    };
    for (const Case& c : cases) {
        DaemonFixture f;
        c.make(f);
        struct stat before {};
        // Also proves that make did its work, since the results of mkdir and symlink are not
        // looked at. lstat examines a symbolic link itself; stat would follow it to the target.
        ASSERT_EQ(::lstat(f.socketPath.c_str(), &before), 0);
        auto& p = f.Start();
        EXPECT_EQ(p.WaitExit(), 1) << c.what;
        EXPECT_EQ(
            p.CountInLog("failed to open unix socket: listen unix " + f.socketPath + ": " + c.line),
            2u)
            << p.Log();
        EXPECT_TRUE(p.WaitForLog("agent stop", 0s));
        struct stat after {};
        ASSERT_EQ(::lstat(f.socketPath.c_str(), &after), 0) << c.what;
        // The same inode and mode show that the object was left in place rather than removed and
        // made anew.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
    }
    // The target of the link is untouched too.
    DaemonFixture f;
    ::symlink(f.dir.Write("target", "kept").c_str(), f.socketPath.c_str());
    // The daemon must have ended before the target is read, or a later write to it would go
    // unseen.
    f.Start().WaitExit();
    EXPECT_EQ(ReadFile(f.dir.File("target")), "kept");
}

TEST(Startup, ConfigurationBlockShowsTheMappedValues) {
    // Numbers are cut to 16 bits: 70000 - 65536 = 4464 for inst_id, while 65535 read as signed
    // gives -1 for domain_id. The text "abc" becomes port 0, and the 5 under [OTHER] must not be
    // taken.
    DaemonFixture f(
        "; comment\n[OTHER]\nserver_port = 5\n[TOLVAREN]\nserver_address = db.example\n"
        "server_port = abc\ndomain_id = 65535\ninst_id = 70000\n");
    auto& p = f.Start();
    // Waits for the last line of the block, so that the whole block can then be compared in one
    // piece.
    ASSERT_TRUE(p.WaitForLog("Instance id: 4464"));
    EXPECT_NE(p.Log().find("Agent Config\n----------------------\nData server host: db.example\n"
                           "Data server port: 0\nDomain id: -1\nInstance id: 4464\n"),
              std::string::npos)
        << p.Log();
}

// A third argument other than exactly "debug" is named once as ignored, quoted so that it cannot
// forge a line of its own.
TEST(Startup, AnUnknownThirdArgumentIsLoggedAsIgnored) {
    struct Case {
        std::vector<std::string> args;
        std::string line;  // empty: none
    } cases[] = {
        {{"debug"}, ""},
        {{}, ""},
        {{"--debug"}, "ignoring unknown argument \"--debug\" (only \"debug\" is known)\n"},
        {{"Debug", "debug"}, "ignoring unknown argument \"Debug\" (only \"debug\" is known)\n"},
        {{"x\ngot SIGTERM"},
         "ignoring unknown argument \"x\\ngot SIGTERM\" (only \"debug\" is known)\n"},
    };
    for (const Case& c : cases) {
        DaemonFixture f;
        auto& p = f.Start(c.args);
        ASSERT_TRUE(p.WaitForLog("Agent Config")) << p.Log();
        // Counts the common prefix, so {"Debug", "debug"} must give a single line: the second
        // extra argument is neither reported nor able to silence the first.
        EXPECT_EQ(p.CountInLog("ignoring unknown argument"), c.line.empty() ? 0u : 1u) << p.Log();
        if (!c.line.empty()) {
            EXPECT_EQ(p.CountInLog(c.line), 1u) << p.Log();
        }
        // A raw line break from the argument would put "got SIGTERM" at the start of a line. The
        // escaped form has a backslash and an n there, which this search does not match.
        EXPECT_EQ(p.CountInLog("\ngot SIGTERM"), 0u) << "a line without its time: " << p.Log();
    }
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
        {"[TOLVAREN]\nserver_address = 127.0.0.1\nserver_port = 1\nsocket_mode = 0778\n",
         {"config warning: socket_mode = \"0778\" is not an octal mode (0-0777); 0777 is "
          "used"}},
        {"[TOLVAREN]\nserver_address = 127.0.0.1\nserver_port = 1\nsocket_mode = 1777\n",
         {"config warning: socket_mode = \"1777\" is not an octal mode"}},
    };
    // In the mode cases 0778 has a digit that is not octal, while 1777 is octal but above 0777.
    // Both must end in mode 0777, as must the cases that give no mode.
    for (const auto& c : cases) {
        DaemonFixture f(c.config);
        auto& p = f.Start();
        ASSERT_TRUE(SlaveClient(f.socketPath).Connected()) << p.Log();
        // Logged before the socket opened; the test's reader of the log may still be behind.
        for (const auto& warning : c.warnings) ASSERT_TRUE(p.WaitForLog(warning)) << p.Log();
        const std::string log = p.Log();
        const size_t block = log.find("Agent Config");
        for (const auto& warning : c.warnings) {
            EXPECT_EQ(p.CountInLog(warning), 1u) << log;
            // The warnings belong after the heading of the configuration block. If the heading
            // were absent, block would be npos and this would fail too.
            EXPECT_GT(log.find(warning), block) << log;
        }
        // The total must equal the number of expected warnings, so one that the case does not list
        // fails the test.
        EXPECT_EQ(p.CountInLog("config warning"), c.warnings.size()) << log;
        struct stat st {};
        ASSERT_EQ(::stat(f.socketPath.c_str(), &st), 0);
        // The mask 07777 keeps the setuid, setgid and sticky bits in view, so a sticky bit taken
        // over from 1777 would show.
        EXPECT_EQ(st.st_mode & 07777, 0777u) << c.config;
        EXPECT_TRUE(p.Running());
    }
    DaemonFixture sound;
    auto& p = sound.Start();
    ASSERT_TRUE(SlaveClient(sound.socketPath).Connected());
    EXPECT_EQ(p.CountInLog("config warning"), 0u) << p.Log();
}

TEST(Startup, SocketIsOpenForEveryoneAndAStaleSocketIsReplaced) {
    // A umask of 077 alone would reduce 0777 to 0700 at bind, so finding 0777 shows that the mode
    // does not depend on the inherited umask.
    for (mode_t umask : {mode_t{077}, mode_t{0}}) {
        DaemonFixture f;
        // Has to come before Start: bind refuses a path that already exists, so the daemon can
        // listen here only after removing the old file.
        LeaveSocket(f.socketPath);
        DaemonProcess::Options options;
        options.umask = umask;
        auto& p = f.Start({}, options);
        SlaveClient client(f.socketPath);
        ASSERT_TRUE(client.Connected());
        struct stat st {};
        ASSERT_EQ(::stat(f.socketPath.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0777u) << "umask " << umask;
        EXPECT_TRUE(p.Running());
    }
}

// The socket gets the configured mode and group however wide or narrow the daemon's umask.
TEST(Startup, SocketModeAndGroupAreAppliedWhateverTheUmask) {
    const group* daemonGroup = ::getgrnam("daemon");
    ASSERT_NE(daemonGroup, nullptr) << "the system group daemon";
    // Copied at once, because getgrnam returns storage that a later lookup may overwrite.
    const gid_t daemonGid = daemonGroup->gr_gid;
    // "600" without a leading zero must still be read as octal. Without socket_group the socket is
    // expected to have the group of the test process, which the daemon inherits.
    struct Case {
        std::string keys;
        mode_t mode;
        gid_t group;
    } cases[] = {
        {"socket_mode = 0660\nsocket_group = daemon\n", 0660, daemonGid},
        {"socket_mode = 600\n", 0600, ::getgid()},
        {"socket_group = daemon\n", 0777, daemonGid},
    };
    for (const Case& c : cases) {
        for (mode_t umask : {mode_t{0}, mode_t{077}}) {
            DaemonFixture f("[TOLVAREN]\nserver_address = 127.0.0.1\nserver_port = 1\n" + c.keys);
            DaemonProcess::Options options;
            options.umask = umask;
            auto& p = f.Start({}, options);
            ASSERT_TRUE(SlaveClient(f.socketPath).Connected()) << p.Log();
            struct stat st {};
            ASSERT_EQ(::stat(f.socketPath.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode) << c.keys << "umask " << umask;
            EXPECT_EQ(st.st_gid, c.group) << c.keys;
            EXPECT_EQ(p.CountInLog("config warning"), 0u) << p.Log();
        }
    }
}

TEST(Startup, UnknownSocketGroupFailsTheStart) {
    DaemonFixture f(
        "[TOLVAREN]\nserver_address = 127.0.0.1\nserver_port = 1\n"
        "socket_group = no-such-group-here\n");
    auto& p = f.Start();
    EXPECT_EQ(p.WaitExit(), 1);
    EXPECT_EQ(p.CountInLog("failed to open unix socket: listen unix " + f.socketPath +
                           ": socket_group \"no-such-group-here\" is not a group of this host"),
              2u)
        << p.Log();
    EXPECT_TRUE(p.WaitForLog("agent stop", 0s));
    struct stat st {};
    EXPECT_NE(::lstat(f.socketPath.c_str(), &st), 0) << "no socket may be opened";
}

TEST(Startup, SigtermAndSigintEndAtOnceWithoutCleanUp) {
    for (int sig : {SIGTERM, SIGINT}) {
        DaemonFixture f;
        auto& p = f.Start();
        // Connecting first makes sure that the signal meets a daemon that is already listening,
        // not one still starting.
        ASSERT_TRUE(SlaveClient(f.socketPath).Connected());
        p.Signal(sig);
        EXPECT_EQ(p.WaitExit(), 0);
        // Both signals are logged under this one name, so SIGINT also yields "got SIGTERM".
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
