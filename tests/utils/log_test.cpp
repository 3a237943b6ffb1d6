#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// systemd writes the stream's device and inode in decimal; anything else, or another file, is not
// the journal's stream.
TEST(JournalStreamNames, OnlyTheDeviceAndInodeOfTheDescriptor) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
    struct Case {
        std::string value;
        bool names;
    } cases[] = {
        {dev + ":" + ino, true},
        {dev + ":" + std::to_string(st.st_ino + 1), false},
        {std::to_string(st.st_dev + 1) + ":" + ino, false},
        {ino + ":" + dev, st.st_dev == st.st_ino},
        {dev + ":" + ino + "x", false},
        {dev + ":" + ino + ":1", false},
        {" " + dev + ":" + ino, false},
        {dev + ":", false},
        {":" + ino, false},
        {dev + ino, false},
        {"", false},
        {"-" + dev + ":" + ino, false},
        {"99999999999999999999999:" + ino, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JournalStreamNames(c.value.c_str(), fd), c.names) << c.value;
    EXPECT_FALSE(JournalStreamNames(nullptr, fd));
    const std::string named = dev + ":" + ino;
    ::close(fd);
    EXPECT_FALSE(JournalStreamNames(named.c_str(), fd)) << "a closed descriptor";
}

}  // namespace
}  // namespace tolvaren::utils
