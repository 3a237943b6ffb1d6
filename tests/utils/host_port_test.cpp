/*
 * Checks that host and port are joined with a colon, and that a host containing colons gets square
 * brackets unless it already has them, so [::1] is not wrapped twice.
 */
#include "utils/host_port.h"

#include <gtest/gtest.h>

namespace tolvaren::utils {
namespace {

TEST(HostPortText, BracketsAnIpv6LiteralOnce) {
    struct Case {
        const char* host;
        int64_t port;
        const char* text;
    } cases[] = {
        {"127.0.0.1", 7100, "127.0.0.1:7100"}, {"data.example", 80, "data.example:80"},
        {"::1", 7100, "[::1]:7100"},           {"fe80::1%eth0", 1, "[fe80::1%eth0]:1"},
        {"[::1]", 7100, "[::1]:7100"},         {"", 0, ":0"},
    };
    for (const auto& c : cases) EXPECT_EQ(HostPortText(c.host, c.port), c.text) << c.host;
}

}  // namespace
}  // namespace tolvaren::utils
