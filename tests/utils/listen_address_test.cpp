// The optional "metrics_listen" key: what it takes, and the warning for what it does not.

#include <gtest/gtest.h>

#include "utils/config.h"

namespace tolvaren::utils {
namespace {

TEST(ParseListenAddress, TakesIpLiteralsWithPortsAndAbsolutePaths) {
    // An accepted text fills either path or host and port, and the other part stays empty or 0.
    // The host comes back without its brackets, so [::1]:9464 gives ::1. Port 0 is accepted, while
    // 65536 is one more than a uint16_t holds and is refused.
    struct Case {
        const char* text;
        bool ok;
        std::string path;
        std::string host;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:9464", true, "", "127.0.0.1", 9464},
        {"[::1]:9464", true, "", "::1", 9464},
        {"0.0.0.0:0", true, "", "0.0.0.0", 0},
        {"/run/tolvaren/metrics.sock", true, "/run/tolvaren/metrics.sock", "", 0},
        {"", false, "", "", 0},
        {"localhost:9464", false, "", "", 0},  // no name resolution
        {"::1:9464", false, "", "", 0},        // IPv6 needs its brackets
        {"[127.0.0.1]:9464", false, "", "", 0},
        {"127.0.0.1", false, "", "", 0},
        {"127.0.0.1:", false, "", "", 0},
        {"127.0.0.1:65536", false, "", "", 0},
        {"127.0.0.1:94x", false, "", "", 0},
        {"127.0.0.1:-1", false, "", "", 0},
        {"relative.sock", false, "", "", 0},
    };
    for (const Case& c : cases) {
        std::optional<ListenAddress> got = ParseListenAddress(c.text);
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        // A refused text has no members to compare.
        if (!got) continue;
        EXPECT_EQ(got->path, c.path) << c.text;
        EXPECT_EQ(got->host, c.host) << c.text;
        EXPECT_EQ(got->port, c.port) << c.text;
    }
    // A path longer than a socket address holds.
    EXPECT_FALSE(ParseListenAddress("/" + std::string(200, 'a')));
}

TEST(ParseListenAddress, KeyIsKnownAndWarnedAboutWhenUnreadable) {
    const std::string base = "[TOLVAREN]\nserver_address = h\nserver_port = 1\n";
    ConfigDocument good{base + "metrics_listen = [::1]:9464\n"};
    EXPECT_TRUE(ReadConfig(good).findings.empty());
    EXPECT_EQ(ReadConfig(good).config.MetricsListen, "[::1]:9464");
    EXPECT_EQ(ReadConfig(ConfigDocument{base}).config.MetricsListen, "");

    ConfigDocument bad{base + "metrics_listen = localhost:9464\n"};
    EXPECT_EQ(ReadConfig(bad).Lines(),
              std::vector<std::string>{
                  "config warning: metrics_listen = \"localhost:9464\" is not an address "
                  "(ip:port, [ipv6]:port or an absolute socket path); the metrics endpoint is "
                  "off"});
}

}  // namespace
}  // namespace tolvaren::utils
