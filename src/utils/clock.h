#pragma once

// The wall clock as records, the spool and the metrics state it: milliseconds since the Unix epoch.

#include <chrono>
#include <cstdint>

namespace tolvaren::utils {

inline int64_t EpochMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace tolvaren::utils
