/*
 * Reads spool files at absolute offsets, leaving the descriptor's own position alone. A block
 * takes two steps: ReadBlockHeader checks the header and that the payload fits, then
 * ReadBlockPayload fetches the bytes, still in stored form, and compares their checksum with that
 * header.
 */
#include "spool/data_file.h"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace tolvaren::spool {

bool ReadAt(int fd, uint8_t* out, size_t size, uint64_t offset) {
    // pread may return less than asked, so the loop goes on from where it stopped.
    while (size > 0) {
        const ssize_t n = pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = 0;
            return false;
        }
        out += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

std::string ReadFileHeader(int fd, uint64_t size) {
    if (size == 0) return "empty file";
    std::array<uint8_t, kFileHeaderSize> head{};
    if (size < kFileHeaderSize || !ReadAt(fd, head.data(), head.size(), 0)) {
        return "cut short inside the file header";
    }
    return CheckFileHeader(head);
}

BlockRead ReadBlockHeader(int fd, uint64_t offset, uint64_t size, BlockHeader& header,
                          std::string& problem) {
    std::array<uint8_t, kBlockHeaderSize> bytes{};
    // The sizes are unsigned: without the first test, an offset past the end would wrap to a huge
    // remainder and pass.
    if (offset > size || size - offset < kBlockHeaderSize) return BlockRead::TornHeader;
    if (!ReadAt(fd, bytes.data(), bytes.size(), offset)) return BlockRead::Unreadable;
    const auto decoded = DecodeBlockHeader(bytes, problem);
    if (!decoded) return BlockRead::Damaged;
    if (decoded->storedLength > size - offset - kBlockHeaderSize) return BlockRead::TornPayload;
    // Set only on Whole; on other results the caller's header is unchanged.
    header = *decoded;
    return BlockRead::Whole;
}

BlockRead ReadBlockPayload(int fd, uint64_t offset, const BlockHeader& header,
                           base::Buffer& stored) {
    stored.resize(header.storedLength);
    if (!ReadAt(fd, stored.data(), stored.size(), offset + kBlockHeaderSize)) {
        return BlockRead::Unreadable;
    }
    return Crc32(stored) == header.payloadCrc ? BlockRead::Whole : BlockRead::Damaged;
}

}  // namespace tolvaren::spool
