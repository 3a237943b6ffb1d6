/*
 * Writes a small spool file into a scratch directory, damages one spot of it, and checks what
 * SurveySpool counts, reports and hands to its callback. The rows start from the same sound file,
 * which holds the one command AB, and differ in the function that edits the bytes before they are
 * written. A damaged file is still counted with its size, gives one problem line, and passes no
 * command on.
 */
#include "common/spool_survey.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/process.h"
#include "support/hex.h"
#include "support/spool_files.h"

namespace tolvaren::tools {
namespace {

using testing::Unhex;

constexpr const char* kName = "spool-0000000000000001.data";

// What the survey reports of each fault, in the words the spool tool prints.
TEST(SurveySpool, NamesEachFaultOfAFile) {
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* problem;  // empty: the file is whole
    };
    // The offsets follow the layout. The block starts at byte 16, so 40 bytes end inside its
    // header, while 57 hold the whole header and cut the payload. Byte 27 lies in the block header
    // and byte 61 in the payload, which is why changing them fails two different checksums.
    const Case cases[] = {
        {"whole", [](std::vector<uint8_t>&) {}, ""},
        {"empty", [](std::vector<uint8_t>& b) { b.clear(); }, "empty file"},
        {"file header cut", [](std::vector<uint8_t>& b) { b.resize(10); },
         "cut short inside the file header"},
        {"wrong version", [](std::vector<uint8_t>& b) { b[11] = 2; }, "unknown version 2"},
        {"block header cut", [](std::vector<uint8_t>& b) { b.resize(40); },
         "torn block header at byte 16"},
        {"payload cut", [](std::vector<uint8_t>& b) { b.resize(57); }, "torn block at byte 16"},
        {"block header changed", [](std::vector<uint8_t>& b) { b[27] = 0x0B; },
         "at byte 16: block header checksum mismatch"},
        {"payload changed", [](std::vector<uint8_t>& b) { b[61] = 'C'; },
         "at byte 16: block checksum mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each row keeps the file count at 1.
        ScratchDir dir("spool-survey-test");
        std::vector<uint8_t> bytes = Unhex(testing::kHandWrittenSpoolFile);
        c.damage(bytes);
        dir.Write(kName, std::string(bytes.begin(), bytes.end()));
        std::vector<std::string> seen;
        const SpoolSummary summary =
            SurveySpool(dir.Path(), [&](const std::string&, int64_t, std::span<const uint8_t> cmd) {
                seen.emplace_back(cmd.begin(), cmd.end());
            });
        EXPECT_EQ(summary.files, 1u);
        EXPECT_EQ(summary.bytes, bytes.size());
        if (*c.problem == '\0') {
            EXPECT_TRUE(summary.problems.empty());
            EXPECT_EQ(seen, std::vector<std::string>{"AB"});
            EXPECT_EQ(summary.oldestMillis, 1700000000000);
        } else {
            EXPECT_EQ(summary.problems,
                      std::vector<std::string>{std::string(kName) + ": " + c.problem});
            EXPECT_TRUE(seen.empty());
        }
    }
}

}  // namespace
}  // namespace tolvaren::tools
