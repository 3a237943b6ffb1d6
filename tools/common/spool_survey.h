#pragma once

// A spool directory read without changing it: for the spool tool, which may look at a
// spool the daemon is using, and the load tool's outage run.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tolvaren::tools {

struct SpoolSummary {
    size_t files = 0;
    uint64_t commands = 0;
    uint64_t bytes = 0;
    int64_t oldestMillis = 0;           // of the first block, 0 when there is none
    int64_t newestMillis = 0;           // of the last block
    std::vector<std::string> problems;  // "<file>: <what is wrong>"; damage makes verify fail
};

using CommandVisitor = std::function<void(const std::string& file, int64_t blockMillis,
                                          std::span<const uint8_t> command)>;

// Reads every data file in order, every block checked and decompressed, and passes each command
// to `visit` (when given). A file stops at its first fault, which is listed.
SpoolSummary SurveySpool(const std::string& directory, const CommandVisitor& visit = {});

}  // namespace tolvaren::tools
