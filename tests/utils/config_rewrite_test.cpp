// The configuration rewrite interrupted by SIGKILL at random moments, many times over.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "utils/config.h"

namespace tolvaren::utils {
namespace {

using testing::ReadFile;
using testing::TempDir;

// Lists what lies in the directory besides the kept file. The entries . and .. are skipped because
// readdir reports them too.
std::vector<std::string> Leftovers(const TempDir& dir, const std::string& keep) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.Path().c_str());
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != keep) names.push_back(name);
    }
    ::closedir(d);
    return names;
}

// A child process saves two texts in turn without a pause and is killed after a random delay; the
// parent then checks what is on disk. The 150 rounds share one directory, so a child also starts
// among whatever the one before it left.
TEST(ConfigRewrite, KilledAtAnyMomentLeavesTheOldOrTheNewFileAndAtMostOneLeftover) {
    TempDir dir;
    const std::string a =
        "[TOLVAREN]\nserver_address = 127.0.0.1\nserver_port = 7000\ninst_id = 1\n";
    // The two texts differ in length and in inst_id, so a cut or mixed file equals neither, and
    // the id tells which one was read.
    std::string b =
        "; rewritten\n[TOLVAREN]\nserver_address = 127.0.0.1\nserver_port = 7000\n"
        "inst_id = 2\n[OTHER]\n";
    for (int i = 0; i < 200; ++i) b += "key" + std::to_string(i) + " = some longer value\n";
    const std::string path = dir.Write("tolvaren.ini", a);

    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int landedInsideARewrite = 0;
    for (int round = 0; round < 150; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const ConfigDocument documents[] = {{a}, {b}};
            // The loop has no exit: the child ends by the signal and never returns into the test
            // framework.
            for (unsigned n = 0;; ++n) SaveConfigDocument(documents[n % 2], path);
        }
        // Between 0 and 3999 microseconds, so the kill may come before the first save, between two
        // saves or inside one.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        ::kill(child, SIGKILL);
        int status = 0;
        // kill only sends the signal; waiting for the child's end makes sure that it no longer
        // writes while the file is read.
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        const std::string now = ReadFile(path);
        ASSERT_TRUE(now == a || now == b)
            << "round " << round << ": a cut file of " << now.size() << " bytes";
        const Config config = ReadConfig(LoadConfigDocument(path)).config;
        EXPECT_EQ(config.InstanceId, now == a ? 1 : 2);
        // The killed rewrite may leave its own temporary file; the next one clears it.
        std::vector<std::string> left = Leftovers(dir, "tolvaren.ini");
        ASSERT_LE(left.size(), 1u) << "round " << round << ": " << left.size() << " leftovers";
        landedInsideARewrite += static_cast<int>(left.size());
    }
    // Without this the test proves nothing about interrupted rewrites.
    EXPECT_GT(landedInsideARewrite, 0);
    // A rewrite that runs to its end leaves nothing behind.
    ASSERT_TRUE(SaveConfigDocument(ConfigDocument{a}, path));
    EXPECT_EQ(ReadFile(path), a);
    EXPECT_TRUE(Leftovers(dir, "tolvaren.ini").empty());
}

// A temporary file that another writer is still filling holds that writer's lock and stays.
TEST(ConfigRewrite, TemporaryFileOfARewriteInProgressIsKept) {
    TempDir dir;
    const std::string path = dir.Write("tolvaren.ini", "[TOLVAREN]\ninst_id = 1\n");
    // Six characters behind tmp- make a name that the cleanup takes for a rewrite's own; toolong
    // has seven and is left alone.
    const std::string busy = dir.Write("tolvaren.ini.tmp-AbC123", "half");
    const std::string stale = dir.Write("tolvaren.ini.tmp-XyZ789", "half");
    const std::string unrelated = dir.Write("tolvaren.ini.tmp-toolong", "other");
    int fd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
    // An flock belongs to the open file description, so it also holds against a second open in
    // this same process, which is where the save runs.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    ASSERT_TRUE(SaveConfigDocument(ConfigDocument{"[TOLVAREN]\ninst_id = 2\n"}, path));
    EXPECT_EQ(::access(busy.c_str(), F_OK), 0);
    EXPECT_NE(::access(stale.c_str(), F_OK), 0);
    EXPECT_EQ(::access(unrelated.c_str(), F_OK), 0);
    ::close(fd);
}

}  // namespace
}  // namespace tolvaren::utils
