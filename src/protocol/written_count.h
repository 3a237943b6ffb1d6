#pragma once

// Counts what went out to the data server, for the daemon's own counters.

#include <array>
#include <cstddef>
#include <cstdint>

#include "utils/stats.h"

namespace tolvaren::protocol {

// Frames and records by kind, counted while a batch's frames are walked for their ids (their
// headers are in the cache then; the batch is up to a mebibyte) and added to the daemon's
// counters once the kernel took the batch.
struct WrittenTally {
    uint64_t frames = 0;
    std::array<uint64_t, size_t(utils::RecordKind::Count)> records{};
};

// Counts the frame at `frame`, with `size` bytes from there to the end of the buffer (at least
// the length field's), and returns the bytes to the next frame, which may lie past the end. Reads
// only the frame's header and the record kind behind it.
size_t TallyFrame(WrittenTally& tally, const uint8_t* frame, size_t size);

// Counts `size` bytes of whole frames, back to back.
void TallyFrames(WrittenTally& tally, const uint8_t* frames, size_t size);

void AddWritten(utils::Stats& s, const WrittenTally& tally);

// Counts in `s` the frames and records by kind of `size` bytes of whole frames, back to back, that
// the kernel took.
void CountWritten(utils::Stats& s, const uint8_t* frames, size_t size);

}  // namespace tolvaren::protocol
