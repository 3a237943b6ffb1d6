#pragma once

// The memory a daemon may reach under hostile input, and how it is read.

#include <sys/types.h>

#include <sstream>
#include <string>

#include "support/daemon_process.h"

namespace tolvaren::testing {

// Peak resident memory of the daemon, whatever it was made to do. Under AddressSanitizer its shadow
// memory and quarantine come on top, so there the bound only catches unbounded growth.
#ifdef TOLVAREN_SANITIZED
inline constexpr long kMemoryBoundKiB = 1024 * 1024;
#else
inline constexpr long kMemoryBoundKiB = 64 * 1024;
#endif

inline long PeakResidentKiB(pid_t pid) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace tolvaren::testing
