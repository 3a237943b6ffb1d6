#pragma once

// The spool's files. All integers are big-endian.
//
// A spool directory holds data files named "spool-<16 lower-case hex digits>.data", numbered in
// the order they were started, and one position record, "spool.position". Other names are not
// the spool's and are never touched; a damaged file is renamed "<name>.damaged" and left alone.
//
// Data file:
//   file header, 16 bytes: "TVSPOOL\n", version (u32, 1), reserved (u32, 0)
//   blocks, back to back, each:
//     header, 36 bytes:
//       0  magic "SBLK"
//       4  codec (u8: 0 stored as is, 1 zstd), 3 reserved bytes (0)
//       8  stored length (u32): the payload's bytes in the file
//      12  raw length (u32): the payload's bytes once decompressed
//      16  command count (u32, at least 1)
//      20  time of the first command (i64, milliseconds since the Unix epoch)
//      28  crc32 of the stored payload (u32)
//      32  crc32 of header bytes 0-31 (u32)
//     payload: the raw form, compressed as one zstd frame when the codec says so:
//       for each command: length (u32), crc32 of the command's bytes (u32), the bytes (the
//       command's frames, whole, as the record queue holds them)
//
// Each block is compressed on its own, so a torn or damaged block loses only itself and the blocks
// behind it in its file.
//
// Position record, 28 bytes, rewritten in place: "SPOS", file number (u64), offset of the block
// (u64), commands of that block already delivered (u32), crc32 of bytes 0-23 (u32).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/types/base/base.h"

// zstd's contexts, as its header declares them.
struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace tolvaren::spool {

inline constexpr std::string_view kFileMagic = "TVSPOOL\n";
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr size_t kFileHeaderSize = 16;
inline constexpr uint32_t kBlockMagic = 0x53424C4B;  // "SBLK"
inline constexpr size_t kBlockHeaderSize = 36;
inline constexpr uint32_t kPositionMagic = 0x53504F53;  // "SPOS"
inline constexpr size_t kPositionSize = 28;
inline constexpr size_t kCommandHeaderSize = 8;

inline constexpr uint8_t kCodecNone = 0;
inline constexpr uint8_t kCodecZstd = 1;

// A command is one slave's command's frames; the largest the daemon builds stays far below this
// (a slave parameter is at most 16 MiB of JSON, and its records are smaller than it). A longer
// one is refused rather than spooled.
inline constexpr size_t kMaxCommandBytes = 16 * 1024 * 1024;
// A block holds at least one command, so its raw form can be one largest command plus its header.
// Every length read from a file is checked against these before memory is reserved: a larger one
// is damage.
inline constexpr size_t kMaxRawBlockBytes = kMaxCommandBytes + kCommandHeaderSize;
// zstd's bound for the largest raw block, rounded up; stored blocks are never larger than raw ones
// (a block that would grow is stored as is).
inline constexpr size_t kMaxStoredBlockBytes = kMaxRawBlockBytes;

inline constexpr std::string_view kDataPrefix = "spool-";
inline constexpr std::string_view kDataSuffix = ".data";
inline constexpr std::string_view kPositionName = "spool.position";
inline constexpr std::string_view kDamagedSuffix = ".damaged";

// The data file name of number `seq`, and the number of a name (none when it is not the spool's).
std::string DataFileName(uint64_t seq);
std::optional<uint64_t> DataFileNumber(std::string_view name);

struct BlockHeader {
    uint8_t codec = kCodecNone;
    uint32_t storedLength = 0;
    uint32_t rawLength = 0;
    uint32_t count = 0;
    int64_t firstMillis = 0;
    uint32_t payloadCrc = 0;
};

uint32_t Crc32(std::span<const uint8_t> bytes);

void AppendFileHeader(base::Buffer& out);
// Empty when the 16 bytes are a file header of this version, else what is wrong.
std::string CheckFileHeader(std::span<const uint8_t, kFileHeaderSize> bytes);

void EncodeBlockHeader(const BlockHeader& header, uint8_t* out);
// The header, or what is wrong with it (a bad check value, a length over the bounds).
std::optional<BlockHeader> DecodeBlockHeader(std::span<const uint8_t, kBlockHeaderSize> bytes,
                                             std::string& problem);

// Appends one command to a raw payload.
void AppendCommand(base::Buffer& raw, std::span<const uint8_t> command);

// Compresses and decompresses blocks. Its zstd contexts are made on first use and kept: making
// one costs more than compressing a block.
class Codec {
  public:
    Codec();
    ~Codec();
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;

    // Makes the stored payload of `raw`: compressed when that makes it smaller. Returns the codec.
    uint8_t Compress(std::span<const uint8_t> raw, base::Buffer& stored);
    // The raw payload of a stored one whose crc was checked; empty when all is well, else the
    // fault.
    std::string Decompress(const BlockHeader& header, std::span<const uint8_t> stored,
                           base::Buffer& raw);

  private:
    struct Free {
        void operator()(ZSTD_CCtx_s* context) const;
        void operator()(ZSTD_DCtx_s* context) const;
    };
    std::unique_ptr<ZSTD_CCtx_s, Free> compressor;
    std::unique_ptr<ZSTD_DCtx_s, Free> decompressor;
};

// Reads the command at `pos` of a raw payload and moves `pos` past it. Empty when it is whole and
// its check value matches, else what is wrong.
std::string NextCommand(std::span<const uint8_t> raw, size_t& pos,
                        std::span<const uint8_t>& command);

struct Position {
    uint64_t seq = 0;
    uint64_t offset = 0;
    uint32_t index = 0;
};
void EncodePosition(const Position& position, uint8_t* out);
std::optional<Position> DecodePosition(std::span<const uint8_t> bytes);

}  // namespace tolvaren::spool
