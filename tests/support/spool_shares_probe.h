#pragma once

// What tests see of the spool's accounts beyond what the daemon asks of them.

#include <cstddef>
#include <cstdint>

#include "link/fair_share.h"

namespace tolvaren::link {

struct ProbedSpoolShares : SpoolShares {
    using SpoolShares::SpoolShares;
    // The segments counted: what bounds the accounts' memory.
    size_t Segments() const { return segments.size(); }
    uint64_t Commands() const { return commands; }
};

}  // namespace tolvaren::link
