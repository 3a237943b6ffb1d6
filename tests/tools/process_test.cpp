#include "common/process.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tolvaren::tools {
namespace {

// Each runtime's first line as it writes it, amid a daemon's own lines; the report is taken from
// the start of that line to the end.
TEST(SanitizerReport, FindsEachRuntimesReportAmidOrdinaryLines) {
    const std::string before = "2027/01/03 10:00:00 start agent > pid: 7\n";
    struct Case {
        const char* log;
        std::optional<std::string> report;
    } cases[] = {
        {"", std::nullopt},
        {"2027/01/03 10:00:00 failed to open unix socket: error runtime\nagent stop\n",
         std::nullopt},
        {"==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x6\n    #0 in f\n",
         "==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x6\n    #0 in f\n"},
        {"src/a.cpp:3:9: runtime error: signed integer overflow\n",
         "src/a.cpp:3:9: runtime error: signed integer overflow\n"},
        {"\n==12==ERROR: LeakSanitizer: detected memory leaks\n",
         "==12==ERROR: LeakSanitizer: detected memory leaks\n"},
        {"==12==ERROR: UndefinedBehaviorSanitizer: SEGV on unknown address",
         "==12==ERROR: UndefinedBehaviorSanitizer: SEGV on unknown address"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SanitizerReport(c.log), c.report) << c.log;
        EXPECT_EQ(SanitizerReport(before + c.log), c.report) << c.log;
    }
}

// Two reports: the first one's line starts what is returned.
TEST(SanitizerReport, StartsAtTheFirstReport) {
    const std::string log =
        "x\nb.cpp:1:1: runtime error: load of null pointer\n==3==ERROR: LeakSanitizer: leaks\n";
    EXPECT_EQ(SanitizerReport(log), log.substr(2));
}

}  // namespace
}  // namespace tolvaren::tools
