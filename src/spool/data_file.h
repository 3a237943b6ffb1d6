#pragma once

// Reading the files of format.h from a descriptor: the spool's recovery and reads, and whatever
// looks at a spool directory from outside, go through these, so that each says the same of a file.

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/types/base/base.h"
#include "spool/format.h"

namespace tolvaren::spool {

// Reads exactly `size` bytes at `offset`; false on a short read or an error (errno set, 0 when
// the file ended).
bool ReadAt(int fd, uint8_t* out, size_t size, uint64_t offset);

// Empty when a data file of `size` bytes starts with a file header of this version, else what is
// wrong.
std::string ReadFileHeader(int fd, uint64_t size);

enum class BlockRead {
    Whole,
    TornHeader,   // the header does not fit in the bytes left
    TornPayload,  // the payload does not fit in the bytes left
    Unreadable,   // reading failed (errno set, 0 when the file ended)
    Damaged,      // not a block header, or its payload's checksum does not match
};

// The header of the block at `offset`, in a data file whose first `size` bytes are whole: on
// Damaged, `problem` says what is wrong with it.
BlockRead ReadBlockHeader(int fd, uint64_t offset, uint64_t size, BlockHeader& header,
                          std::string& problem);
// The stored payload of the block at `offset` whose header is `header`, its checksum checked.
BlockRead ReadBlockPayload(int fd, uint64_t offset, const BlockHeader& header,
                           base::Buffer& stored);

}  // namespace tolvaren::spool
