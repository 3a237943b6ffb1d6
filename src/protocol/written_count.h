#pragma once

// Counts what went out to the data server, for the daemon's own counters.

#include <cstddef>
#include <cstdint>

#include "utils/stats.h"

namespace tolvaren::protocol {

// Counts in `s` the frames and records by kind of `size` bytes of whole frames, back to back, that
// the kernel took. Reads only the frames' headers and the record kind behind them.
void CountWritten(utils::Stats& s, const uint8_t* frames, size_t size);

}  // namespace tolvaren::protocol
