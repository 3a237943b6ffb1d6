// The configuration file as a careless operator or another local user may leave it: a FIFO, a
// device, a huge file, a value that makes no sense, edits not yet reloaded, a symlink. The daemon
// goes on serving agents, stays small and keeps the operator's file as the operator left it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <string>

#include "e2e/memory_bound.h"
#include "e2e/session_fixture.h"
#include "load/workload.h"

namespace tolvaren::testing {
namespace {

// A valid configuration of about 100 MB: the settings, then comment lines of 100 bytes.
void WriteHugeConfig(const std::string& path, uint16_t port) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The settings are valid and come first, which leaves the size as the only ground for refusing
    // the file.
    out << ConfigFor(port);
    // A line is 2 + 97 + 1 = 100 bytes and a chunk 10,240 lines, or 1,024,000 bytes. A hundred
    // chunks make 102,400,000 bytes, far past the limit of 1,048,576.
    const std::string lines = [] {
        std::string line = "; " + std::string(97, 'x') + "\n";
        std::string chunk;
        for (int i = 0; i < 10 * 1024; ++i) chunk += line;
        return chunk;
    }();
    for (int mib = 0; mib < 100; ++mib) out << lines;
}

// A transaction a slave sends arrives at the data server.
bool TransactionArrives(SessionFixture& f, SlaveClient& slave) {
    // Records of earlier calls stay in the list, so without this count an old transaction would
    // satisfy the wait at once.
    const size_t before = f.Records(722, 2).size();
    if (!slave.SendRaw(load::TransactionTemplate().Bytes())) return false;
    // The predicate ignores the frame it is handed and looks through all records from index before
    // on. A record matches only when its parameter begins with the four bytes, not when they
    // appear further in.
    return f.server
        .WaitForFrame(0,
                      [&](const Frame&) {
                          const std::vector<Frame> records = f.Records(722, 2);
                          for (size_t i = before; i < records.size(); ++i)
                              if (Hex(records[i].RequestParam()).rfind(Norm("00 00 00 06"), 0) == 0)
                                  return true;
                          return false;
                      })
        .has_value();
}

// Each of these would trouble a plain read in its own way: opening a FIFO blocks while it has no
// writer, /dev/zero has no end, and the large file would be taken into memory whole.
TEST(ConfigFile, WhatIsNotASmallRegularFileIsRefusedAtReloadWhileAgentsAreServed) {
    struct Case {
        const char* name;
        // Called once the regular file is unlinked, because mkfifo and symlink fail on a name that
        // exists.
        std::function<void(const std::string& path, uint16_t port)> place;
        std::string refusal;  // after the path
    } cases[] = {
        {"FIFO",
         [](const std::string& path, uint16_t) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         " is a FIFO, not a regular file; configuration unchanged"},
        {"symlink to /dev/zero",
         [](const std::string& path, uint16_t) {
             ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
         },
         " is a character device, not a regular file; configuration unchanged"},
        {"100 MB", WriteHugeConfig,
         " is larger than 1048576 bytes, the most a configuration file may hold; configuration "
         "unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        f.StartWithSession({"debug"});
        SlaveClient slave(f.socketPath);
        ASSERT_TRUE(slave.Handshake(61));
        // Shows the path from slave to data server working before the file is swapped, so that a
        // failure after the reload points to the reload.
        ASSERT_TRUE(TransactionArrives(f, slave)) << f.daemon->Log();

        ASSERT_EQ(::unlink(f.configPath.c_str()), 0);
        c.place(f.configPath, f.server.Port());
        f.daemon->Signal(SIGHUP);
        // The refusal is awaited before the next transaction, which therefore tests the daemon
        // after the reload and not before it.
        EXPECT_TRUE(
            f.daemon->WaitForLog("failed to reload config file: " + f.configPath + c.refusal))
            << f.daemon->Log();
        EXPECT_TRUE(TransactionArrives(f, slave)) << f.daemon->Log();
        EXPECT_LT(PeakResidentKiB(f.daemon->Pid()), kMemoryBoundKiB);
        // Still the connection of the start: a refused reload must not make the daemon connect
        // again.
        EXPECT_EQ(f.server.Connections(), 1u);
        EXPECT_TRUE(f.daemon->Running());
    }
}

TEST(ConfigFile, HugeConfigurationFailsTheStart) {
    DaemonFixture f;
    // Replaces the small file that the fixture's constructor wrote, so it has to come before
    // Start.
    WriteHugeConfig(f.configPath, 1);
    auto& p = f.Start();
    EXPECT_EQ(p.WaitExit(30s), 1) << p.Log();
    EXPECT_EQ(p.CountInLog("failed to read config file: " + f.configPath +
                           " is larger than 1048576 bytes"),
              2u)
        << p.Log();
    // The process has ended and can log nothing more, so the line has to be there without waiting.
    EXPECT_TRUE(p.WaitForLog("agent stop", 0s));
}

// Applied, the port would have dropped the working session for port 0.
TEST(ConfigFile, ReloadWithAPortThatIsNotANumberKeepsTheSession) {
    SessionFixture f;
    // Setting the periods selects the daemon's test build; at 100 ms each, the five keep-alives
    // awaited below take about half a second.
    f.periods = ShortPeriods();
    f.StartWithSession({"debug"});
    // The port begins with a digit, so a parse that stopped at the first bad character would
    // accept it as 7.
    f.dir.Write("tolvaren.ini",
                "[TOLVAREN]\nserver_address = 127.0.0.1\nserver_port = 7x\ndomain_id = 12\n"
                "inst_id = 1\n");
    f.daemon->Signal(SIGHUP);
    EXPECT_TRUE(f.daemon->WaitForLog("failed to reload config file: " + f.configPath +
                                     ": server_port = \"7x\" is not a decimal integer; "
                                     "configuration unchanged"))
        << f.daemon->Log();
    // Counted after the refusal is logged, so the growth checked below comes from records sent
    // after it.
    const size_t before = f.Records(722, 2).size();
    EXPECT_TRUE(f.WaitForKeepAlives(5)) << f.daemon->Log();
    EXPECT_GT(f.Records(722, 2).size(), before);
    EXPECT_EQ(f.server.Connections(), 1u);
    // A session dropped and opened again would log this line a second time.
    EXPECT_EQ(f.daemon->CountInLog("data server connected"), 1u) << f.daemon->Log();
    EXPECT_EQ(f.daemon->CountInLog("config reloaded"), 0u) << f.daemon->Log();
}

// The leading 12 is hexadecimal for 18, the length of the key that follows, and the closing 00 2A
// is 42, the id the tests expect in the file.
const Bytes kAssigned42 = Unhex("12" + HexOf("assignedInstanceId") + "02 00 2A");

TEST(ConfigFile, AnAssignedIdKeepsEditsNotYetReloaded) {
    SessionFixture f;
    f.Start();
    // Once connected, the daemon has already read the old file, while the id comes only with the
    // session accepted below. The edit falls between the two, so a save made from the settings in
    // memory would lose it.
    ASSERT_TRUE(f.daemon->WaitForLog("data server connected"));
    const std::string edited = "; moved to a bigger queue\n" + ConfigFor(f.server.Port()) +
                               "outage_buffer_kib = 65536\n[OTHER]\nx = y\n";
    f.dir.Write("tolvaren.ini", edited);
    f.AcceptSession(0, SessionResult("OK", 1, kAssigned42));
    ASSERT_TRUE(f.daemon->WaitForLog("data server session created"));
    // Differs from the edited text only in the id given to ConfigFor; the remark, the added key
    // and the foreign section have to survive byte for byte.
    const std::string want = "; moved to a bigger queue\n" + ConfigFor(f.server.Port(), 42) +
                             "outage_buffer_kib = 65536\n[OTHER]\nx = y\n";
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(f.configPath) == want; }))
        << ReadFile(f.configPath);
}

TEST(ConfigFile, ASymlinkedConfigurationHasItsTargetUpdated) {
    SessionFixture f;
    ASSERT_EQ(::mkdir(f.dir.File("etc").c_str(), 0755), 0);
    const std::string target = f.dir.Write("etc/real.ini", ConfigFor(f.server.Port()));
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // As root, the file is given to someone else, whose it must stay.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    // Taken after the chown, so the comparison at the end holds both for root and for an ordinary
    // user.
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    ASSERT_EQ(::unlink(f.configPath.c_str()), 0);
    // A relative target is resolved from the link's own directory, so this leads to the file
    // written above.
    ASSERT_EQ(::symlink("etc/real.ini", f.configPath.c_str()), 0);

    f.Start();
    f.AcceptSession(0, SessionResult("OK", 1, kAssigned42));
    ASSERT_TRUE(f.daemon->WaitForLog("data server session created"));
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(target) == ConfigFor(f.server.Port(), 42); }))
        << ReadFile(target) << f.daemon->Log();
    struct stat st {};
    // lstat looks at the link itself. A save that renamed a new file over this path would have
    // left a regular file here.
    ASSERT_EQ(::lstat(f.configPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, before.st_uid);
    EXPECT_EQ(st.st_gid, before.st_gid);
}

// A stock install: the configuration's directory root's and set-group-id, the file root's and
// writable by the group, the daemon a user of that group. The id is saved; the file keeps its group
// and mode.
TEST(ConfigFile, TheIdIsSavedByADaemonOfTheFilesGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
    constexpr uid_t kDaemonUser = 65534;
    constexpr gid_t kGroup = 64123;
    SessionFixture f;
    // The daemon's user needs search permission here to reach anything below.
    ASSERT_EQ(::chmod(f.dir.Path().c_str(), 0755), 0);
    const std::string etc = f.dir.File("etc");
    ASSERT_EQ(::mkdir(etc.c_str(), 0755), 0);
    ASSERT_EQ(::chown(etc.c_str(), 0, kGroup), 0);
    // mkdir's mode is cut by the umask, so the exact one is set here. With the set-group-id bit,
    // files created in the directory take its group.
    ASSERT_EQ(::chmod(etc.c_str(), 02775), 0);
    f.configPath = f.dir.Write("etc/tolvaren.ini", ConfigFor(f.server.Port()));
    // The daemon's user does not own the file; it may write it only through the group bit of the
    // mode set next.
    ASSERT_EQ(::chown(f.configPath.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(f.configPath.c_str(), 0664), 0);
    const std::string run = f.dir.File("run");
    ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
    // The daemon makes its socket in this directory, so its user has to own it.
    ASSERT_EQ(::chown(run.c_str(), kDaemonUser, kGroup), 0);
    f.socketPath = run + "/agent.sock";

    // The fixture's Start would run the daemon as root, so the process is put together by hand:
    // setpriv changes the ids and then executes the daemon.
    DaemonProcess::Options options;
    options.binary = "/usr/bin/setpriv";
    // Clearing the supplementary groups leaves kGroup as the daemon's only group, so no group
    // inherited from root can help it.
    options.args = {"--reuid=" + std::to_string(kDaemonUser),
                    "--regid=" + std::to_string(kGroup),
                    "--clear-groups",
                    TOLVAREN_MASTER_BIN,
                    f.configPath,
                    f.socketPath};
    f.daemon = std::make_unique<DaemonProcess>(std::move(options));
    f.AcceptSession(0, SessionResult("OK", 1, kAssigned42));
    ASSERT_TRUE(f.daemon->WaitForLog("data server session created")) << f.daemon->Log();
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(f.configPath) == ConfigFor(f.server.Port(), 42); }))
        << ReadFile(f.configPath) << f.daemon->Log();
    struct stat st {};
    ASSERT_EQ(::stat(f.configPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(f.daemon->CountInLog("failed to save"), 0u) << f.daemon->Log();
}

// Another user's link at the configuration's path is read, but never written through.
TEST(ConfigFile, TheIdIsNotSavedThroughAnotherUsersLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's link";
    SessionFixture f;
    const std::string target = f.dir.Write("elsewhere.ini", ConfigFor(f.server.Port()));
    ASSERT_EQ(::unlink(f.configPath.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), f.configPath.c_str()), 0);
    // lchown changes the link and not its target, so the two now have different owners.
    ASSERT_EQ(::lchown(f.configPath.c_str(), 65534, 65534), 0);

    f.Start();
    // The server's port stands only in the link's target, so a session shows that the daemon did
    // read through the link.
    f.AcceptSession(0, SessionResult("OK", 1, kAssigned42));
    EXPECT_TRUE(f.daemon->WaitForLog(
        "failed to save the assigned instance id 42 to " + f.configPath +
        ": it is kept in memory only and is lost when the daemon stops: " + f.configPath +
        " is a symbolic link of uid 65534, neither root nor the daemon's user: not followed\n"))
        << f.daemon->Log();
    // The refusal has been logged by now, so the unchanged text is the outcome of the save and not
    // a look taken too early.
    EXPECT_EQ(ReadFile(target), ConfigFor(f.server.Port()));
}

}  // namespace
}  // namespace tolvaren::testing
