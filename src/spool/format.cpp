/*
 * Encodes and decodes what the spool keeps on disk: file names, file headers, blocks of commands
 * and the position record. On the way out, AppendCommand gathers commands in a raw buffer,
 * Codec::Compress turns it into the stored payload, and EncodeBlockHeader describes that payload.
 * Reading runs the other way: DecodeBlockHeader, Codec::Decompress, then NextCommand until the raw
 * bytes are used up. Block headers, commands and positions each carry their own CRC, and integers
 * are big-endian.
 */
#include "spool/format.h"

#include <zlib.h>
#include <zstd.h>

#include <cstring>

#include <fmt/format.h>

#include "protocol/wire.h"

namespace tolvaren::spool {

namespace {

// The cheapest level: records repeat whole texts and shapes, which level 1 already finds, and the
// spool must keep up with an outage at full rate on one core.
constexpr int kZstdLevel = 1;

}  // namespace

std::string DataFileName(uint64_t seq) {
    // Zero padding to 16 hex digits makes names sort in number order: 255 becomes 00000000000000ff
    // between prefix and suffix.
    return fmt::format("{}{:016x}{}", kDataPrefix, seq, kDataSuffix);
}

std::optional<uint64_t> DataFileNumber(std::string_view name) {
    // The exact length leaves 16 digits, which just fill 64 bits, so the sum below cannot
    // overflow.
    if (name.size() != kDataPrefix.size() + 16 + kDataSuffix.size() ||
        !name.starts_with(kDataPrefix) || !name.ends_with(kDataSuffix)) {
        return std::nullopt;
    }
    uint64_t seq = 0;
    for (char c : name.substr(kDataPrefix.size(), 16)) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            // Uppercase digits are refused, so a number has only the one name that DataFileName
            // gives it.
            digit = c - 'a' + 10;
        } else {
            return std::nullopt;
        }
        seq = seq * 16 + static_cast<uint64_t>(digit);
    }
    return seq;
}

uint32_t Crc32(std::span<const uint8_t> bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        // zlib takes the length as a uInt, which a size_t may exceed, so long input goes in
        // pieces: 3 GiB takes three rounds of 1 GiB. Empty input skips the loop and yields 0.
        const uInt n = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
        crc = crc32(crc, p, n);
        p += n;
        left -= n;
    }
    return static_cast<uint32_t>(crc);
}

void AppendFileHeader(base::Buffer& out) {
    const size_t at = out.size();
    out.resize(at + kFileHeaderSize, 0);
    std::memcpy(out.data() + at, kFileMagic.data(), kFileMagic.size());
    protocol::StoreU32(out.data() + at + 8, kFormatVersion);
}

std::string CheckFileHeader(std::span<const uint8_t, kFileHeaderSize> bytes) {
    if (std::memcmp(bytes.data(), kFileMagic.data(), kFileMagic.size()) != 0) return "bad magic";
    const uint32_t version = protocol::LoadU32(bytes.data() + 8);
    if (version != kFormatVersion) return fmt::format("unknown version {}", version);
    return {};
}

void EncodeBlockHeader(const BlockHeader& header, uint8_t* out) {
    // Bytes 5 to 7 belong to no field but are under the checksum; clearing them keeps stale memory
    // out of the file.
    std::memset(out, 0, kBlockHeaderSize);
    protocol::StoreU32(out, kBlockMagic);
    out[4] = header.codec;
    protocol::StoreU32(out + 8, header.storedLength);
    protocol::StoreU32(out + 12, header.rawLength);
    protocol::StoreU32(out + 16, header.count);
    protocol::StoreBig(out + 20, static_cast<uint64_t>(header.firstMillis), 8);
    protocol::StoreU32(out + 28, header.payloadCrc);
    // Comes last, because it covers the 32 bytes filled in above.
    protocol::StoreU32(out + 32, Crc32({out, 32}));
}

std::optional<BlockHeader> DecodeBlockHeader(std::span<const uint8_t, kBlockHeaderSize> bytes,
                                             std::string& problem) {
    const uint8_t* p = bytes.data();
    if (protocol::LoadU32(p) != kBlockMagic) {
        problem = "bad block magic";
        return std::nullopt;
    }
    // Checked before any other field is read, so a damaged length is reported as a checksum
    // mismatch and not as a bad length.
    if (protocol::LoadU32(p + 32) != Crc32({p, 32})) {
        problem = "block header checksum mismatch";
        return std::nullopt;
    }
    BlockHeader h;
    h.codec = p[4];
    h.storedLength = protocol::LoadU32(p + 8);
    h.rawLength = protocol::LoadU32(p + 12);
    h.count = protocol::LoadU32(p + 16);
    h.firstMillis = static_cast<int64_t>(protocol::LoadBig(p + 20, 8));
    h.payloadCrc = protocol::LoadU32(p + 28);
    // A matching checksum does not prove sensible values. Callers size buffers from these lengths,
    // so they are bounded here.
    if (h.codec != kCodecNone && h.codec != kCodecZstd) {
        problem = fmt::format("unknown codec {}", h.codec);
    } else if (h.rawLength > kMaxRawBlockBytes || h.storedLength > kMaxStoredBlockBytes) {
        problem = fmt::format("block length {} over the bound", h.rawLength);
    } else if (h.count == 0 || uint64_t{h.count} * kCommandHeaderSize > h.rawLength) {
        // Holds the count to what the raw bytes have room for, as each command needs at least its
        // header. The product is taken in 64 bits because a large count would wrap in 32.
        problem = fmt::format("block of {} commands in {} bytes", h.count, h.rawLength);
    } else if (h.codec == kCodecNone && h.storedLength != h.rawLength) {
        problem = "stored block length differs from its raw length";
    } else {
        return h;
    }
    return std::nullopt;
}

void AppendCommand(base::Buffer& raw, std::span<const uint8_t> command) {
    const size_t at = raw.size();
    // This may move the buffer, so the place is kept as an offset, and `command` must not point
    // into `raw`.
    raw.resize(at + kCommandHeaderSize + command.size());
    protocol::StoreU32(raw.data() + at, static_cast<uint32_t>(command.size()));
    protocol::StoreU32(raw.data() + at + 4, Crc32(command));
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!command.empty()) {
        std::memcpy(raw.data() + at + kCommandHeaderSize, command.data(), command.size());
    }
}

void Codec::Free::operator()(ZSTD_CCtx_s* context) const {
    ZSTD_freeCCtx(context);
}
void Codec::Free::operator()(ZSTD_DCtx_s* context) const {
    ZSTD_freeDCtx(context);
}

Codec::Codec() = default;
Codec::~Codec() = default;

uint8_t Codec::Compress(std::span<const uint8_t> raw, base::Buffer& stored) {
    // The context is made on first use and kept for later blocks. If that fails, the block is
    // stored uncompressed, so this method reports no error.
    if (!compressor) compressor.reset(ZSTD_createCCtx());
    stored.resize(ZSTD_compressBound(raw.size()));
    size_t n = 0;
    if (compressor) {
        n = ZSTD_compressCCtx(compressor.get(), stored.data(), stored.size(), raw.data(),
                              raw.size(), kZstdLevel);
    }
    // Compression has to save at least one byte: 100 raw bytes that compress to 100 are stored as
    // they are. The caller must put the returned codec into the block header, since Decompress
    // goes by it.
    if (compressor && !ZSTD_isError(n) && n < raw.size()) {
        stored.resize(n);
        return kCodecZstd;
    }
    stored.assign(raw.begin(), raw.end());
    return kCodecNone;
}

// Takes a header that passed DecodeBlockHeader: any codec but kCodecNone is treated as zstd, and
// the raw length decides how much is allocated.
std::string Codec::Decompress(const BlockHeader& header, std::span<const uint8_t> stored,
                              base::Buffer& raw) {
    if (header.codec == kCodecNone) {
        raw.assign(stored.begin(), stored.end());
        return {};
    }
    if (!decompressor) decompressor.reset(ZSTD_createDCtx());
    if (!decompressor) return "no memory for decompression";
    // The header's raw length is bounded, and zstd writes no more than the room it is given.
    raw.resize(header.rawLength);
    const size_t n = ZSTD_decompressDCtx(decompressor.get(), raw.data(), raw.size(), stored.data(),
                                         stored.size());
    if (ZSTD_isError(n)) return fmt::format("decompression failed: {}", ZSTD_getErrorName(n));
    // zstd also succeeds when it produces less than the room given, which would leave bytes at the
    // end of `raw` that belong to no command.
    if (n != header.rawLength) return "decompressed length differs from the header";
    return {};
}

// Steps through a raw block: `pos` starts at 0 and moves past a command only when that command is
// whole and its checksum matches. It must not exceed the size of `raw`, or the subtraction wraps.
// Standing exactly at the end is an error here, so the caller tests for the end first. `command`
// is a view into `raw` and lasts only while that buffer is unchanged.
std::string NextCommand(std::span<const uint8_t> raw, size_t& pos,
                        std::span<const uint8_t>& command) {
    if (raw.size() - pos < kCommandHeaderSize) return "command header cut short";
    const uint32_t length = protocol::LoadU32(raw.data() + pos);
    const uint32_t crc = protocol::LoadU32(raw.data() + pos + 4);
    if (length > raw.size() - pos - kCommandHeaderSize) return "command longer than its block";
    command = raw.subspan(pos + kCommandHeaderSize, length);
    if (Crc32(command) != crc) return "command checksum mismatch";
    pos += kCommandHeaderSize + length;
    return {};
}

// Fills 28 bytes: magic at 0, seq at 4, offset at 12, index at 20, and at 24 the CRC of all before
// it.
void EncodePosition(const Position& position, uint8_t* out) {
    protocol::StoreU32(out, kPositionMagic);
    protocol::StoreBig(out + 4, position.seq, 8);
    protocol::StoreBig(out + 12, position.offset, 8);
    protocol::StoreU32(out + 20, position.index);
    protocol::StoreU32(out + 24, Crc32({out, 24}));
}

std::optional<Position> DecodePosition(std::span<const uint8_t> bytes) {
    // The size test must stay first, as the loads after it read at fixed offsets.
    if (bytes.size() != kPositionSize || protocol::LoadU32(bytes.data()) != kPositionMagic ||
        protocol::LoadU32(bytes.data() + 24) != Crc32(bytes.first(24))) {
        return std::nullopt;
    }
    return Position{protocol::LoadBig(bytes.data() + 4, 8), protocol::LoadBig(bytes.data() + 12, 8),
                    protocol::LoadU32(bytes.data() + 20)};
}

}  // namespace tolvaren::spool
