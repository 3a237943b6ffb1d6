/*
 * Checks how paths are joined and cleaned: doubled slashes, single dots and parent steps are
 * folded away.
 */
#include <gtest/gtest.h>

#include "utils/path.h"

namespace tolvaren::utils {
namespace {

TEST(Path, JoinCleansLexically) {
    // Parent steps above the root are dropped, but a relative path keeps those left over, as in
    // ../a.sock.
    struct Case {
        const char *dir, *name, *want;
    } cases[] = {
        {"/tmp", "agent.sock", "/tmp/agent.sock"},
        {"/tmp/", "/run//x/./agent.sock", "/tmp/run/x/agent.sock"},
        {"/tmp", "../../etc/a.sock", "/etc/a.sock"},
        {"tmp", "../../a.sock", "../a.sock"},
        {"/tmp", "", "/tmp"},
        {"", "", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " " << c.name;
    EXPECT_EQ(CleanPath(""), ".");
}

}  // namespace
}  // namespace tolvaren::utils
