/*
 * Checks that a child process which wrote a sanitizer report fails the test even when its exit
 * status is the expected one, and that a child without a report passes. Shell scripts play the
 * child and print the text to stderr.
 */
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/daemon_process.h"

namespace tolvaren::testing {
namespace {

DaemonProcess::Options Shell(const std::string& script) {
    DaemonProcess::Options options;
    options.binary = "/bin/sh";
    options.args = {"-c", script};
    return options;
}

// A child that ends with the very status the test expects still fails the test once it wrote a
// sanitizer's report.
TEST(SanitizerReportGate, FailsTheTestWhateverTheStatusWas) {
    for (const char* report :
         {"==9==ERROR: AddressSanitizer: heap-use-after-free on address 0x620000000398",
          "src/agent/loops.cpp:57:1: runtime error: member access within null pointer",
          "==9==ERROR: LeakSanitizer: detected memory leaks"}) {
        const std::string script = std::string("echo 'agent stop' >&2; echo '") + report +
                                   "' >&2; echo '    #0 in f' >&2; exit 1";
        // The macro wants exactly one failure, containing the report. The child lives inside the
        // block so that its destructor runs there too, and a wrong status would add a second
        // failure.
        EXPECT_NONFATAL_FAILURE(
            {
                DaemonProcess child(Shell(script));
                EXPECT_EQ(child.WaitExit(), 1);
            },
            report);
    }
}

TEST(SanitizerReportGate, LetsACleanChildPass) {
    DaemonProcess child(Shell("echo 'failed to read config file: error' >&2; exit 1"));
    EXPECT_EQ(child.WaitExit(), 1);
    EXPECT_EQ(child.SanitizerReport(), std::nullopt);
}

}  // namespace
}  // namespace tolvaren::testing
