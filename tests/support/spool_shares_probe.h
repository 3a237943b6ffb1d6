#pragma once

// What tests see of the spool's accounts beyond what the daemon asks of them.

#include <cstddef>
#include <cstdint>

#include "link/fair_share.h"

namespace tolvaren::link {

struct SpoolSharesProbe {
    // The segments counted: what bounds the accounts' memory.
    static size_t Segments(const SpoolShares& shares) { return shares.segments.size(); }
    static uint64_t Commands(const SpoolShares& shares) { return shares.commands; }
};

}  // namespace tolvaren::link
