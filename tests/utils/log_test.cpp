/*
 * Captures what Log writes to stderr and checks its shape: date and time, a blank, the message,
 * and a line break added only where the message does not end with one.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "utils/log.h"

namespace tolvaren::utils {
namespace {

std::string Captured(std::string_view message) {
    testing::internal::CaptureStderr();
    Log(message);
    return testing::internal::GetCapturedStderr();
}

TEST(Log, PrefixesLocalTimeAndEndsWithOneLineBreak) {
    const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    struct Case {
        std::string message, rest;
    } cases[] = {
        {"agent stop", "agent stop\n"},
        {"slave connected(pid: 7)\n", "slave connected(pid: 7)\n"},
        {"Agent Config\n---\nHost: x", "Agent Config\n---\nHost: x\n"},
        {"", "\n"},
    };
    for (const auto& c : cases) {
        std::string out = Captured(c.message);
        ASSERT_TRUE(std::regex_search(out, prefix)) << out;
        // The date takes 10 characters, the time 8 and the two blanks 2, so the message starts at
        // offset 20.
        EXPECT_EQ(out.substr(20), c.rest);
    }
}

}  // namespace
}  // namespace tolvaren::utils
