#pragma once

// Slaves' commands kept on disk while the record queue has no room for them (the file format is in
// format.h). Commands go in and come out whole, first in first out across files, and the reader
// holds one block at a time, never a file or the spool.
//
// Delivery is at least once. Read hands out the oldest commands not yet handed out; Commit, called
// once the kernel took them, releases them and rewrites the position record (a 28-byte write in
// place, no sync). A reopening hands the uncommitted ones out again. After a crash, reading
// resumes at the last position written: at most the commands of one write are sent twice.
//
// Flush policy. Append copies the command into a memory block and writes the block to the
// file (one write, no sync) once it holds kBlockBytes. Flush, which the daemon calls every second
// and at stop, writes out a partly filled block and syncs the data (fdatasync). So:
// - SIGKILL loses what is still in the memory block: at most one second of commands (and at
//   most one block); everything written to the kernel survives.
// - A power loss loses at most what came in since the last Flush's sync: about one second. A
//   block torn by it is cut at the next Open; a file it left damaged is set aside.
//
// Bounds: the bytes on disk plus the memory block stay within `maxBytes`, and the free space of
// the filesystem stays above `reserveFraction` of its size, whichever is tighter; past either,
// Append answers Full (the free space is looked at after each block written and each Flush; a
// disk full to its reserve counts a "full" fault once). Nothing here throws into the caller's path
// or logs: faults come back as results, causes and reports, and the caller logs them.
//
// Disk faults (ENOSPC, EROFS, EIO, a removed directory, ...) make the spool unavailable with a
// cause: Append answers Unavailable and the caller keeps commands in memory; the commands of a
// memory block that could not be written stay in memory and are still read, in order, and what
// the files hold stays readable if it can be. Retry (or Open) tries the directory again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/types/base/base.h"
#include "spool/format.h"

namespace tolvaren::spool {

// A memory block is written out once it holds this much: large enough that zstd finds the
// repeats of many transactions and a write costs little per command, small enough that SIGKILL
// loses little and the reader's memory stays small.
inline constexpr size_t kBlockBytes = 256 * 1024;
// A file is closed for appending once it holds this much, so that space is given back a file at a
// time as the spool drains (64 files at the default 1 GiB).
inline constexpr uint64_t kFileBytes = 16 * 1024 * 1024;
// Free space kept on the spool's filesystem whatever `spool_max_mib` says.
inline constexpr double kDefaultReserveFraction = 0.05;
inline constexpr uint64_t kDefaultMaxBytes = uint64_t{1024} * 1024 * 1024;

// What became of a command offered to the spool.
enum class Outcome { Stored, Full, Unavailable, TooLarge };

// Why the spool is unavailable or a fault was counted.
enum class Cause { Full, ReadOnly, Io, Permission, Unusable, Damaged };
inline constexpr size_t kCauseCount = 6;
// "full", "read_only", "io", "permission", "unusable", "damaged" (metrics labels).
const char* CauseName(Cause cause);

// A file (or a file's tail) renamed aside, or a torn tail cut.
struct Finding {
    std::string file;       // the data file's name
    std::string reason;     // what was wrong
    bool setAside = false;  // renamed to "<file>.damaged" (or its tail copied there); else cut
};

struct Limits {
    uint64_t maxBytes = kDefaultMaxBytes;
    double reserveFraction = kDefaultReserveFraction;
    size_t blockBytes = kBlockBytes;
    uint64_t fileBytes = kFileBytes;
};

struct State {
    bool available = false;
    std::string unavailable;  // the cause, readable, when not available
    uint64_t bytes = 0;       // on disk, in the data files
    size_t files = 0;
    uint64_t commands = 0;                // held and not committed, on disk and in memory
    std::optional<int64_t> oldestMillis;  // when the oldest held command came (Unix epoch ms)
    std::array<uint64_t, kCauseCount> errors{};  // faults counted by cause
};

class Spool {
  public:
    Spool(std::string dir, Limits chosen = {});
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Opens the directory (created when missing) and recovers it: torn tails are cut, damaged
    // files set aside, the position record read. Returns what it found. Never fails: a directory
    // that cannot be used leaves the spool unavailable.
    std::vector<Finding> Open();
    // Opens again when unavailable; the uncommitted commands are handed out again. Returns what
    // the recovery found.
    std::vector<Finding> Retry();
    bool Available() const { return !cause.has_value(); }

    // Stores a copy of one command's frames.
    Outcome Append(std::span<const uint8_t> command);
    // Writes out the memory block and syncs; false when that failed (the spool is then
    // unavailable, and the block stays in memory).
    bool Flush();

    // Hands out the oldest commands not yet handed out, appended to `out`, while their bytes fit
    // in `room` (one in any case when `out` is empty). Returns how many.
    size_t Read(std::vector<base::Buffer>& out, size_t room);
    // Releases the `count` oldest handed-out commands: the kernel took them.
    void Commit(size_t count);
    bool Empty() const { return commands == 0; }
    // The commands held and not committed.
    uint64_t Commands() const { return commands; }
    // The bytes Append may still take (its bound and the filesystem's reserve), and the bytes
    // held against them (on disk and in the memory block).
    uint64_t Room() const;
    uint64_t Bytes() const { return diskBytes + block.size(); }
    size_t Outstanding() const { return marks.size(); }

    State GetState() const;
    // Damage met while reading, since the last call.
    std::vector<Finding> TakeFindings();

  protected:
    // Reading starts again at the commit position: the handed-out commands not committed will be
    // handed out again.
    void resetReader();

  private:
    struct File {
        uint64_t seq = 0;
        uint64_t end = 0;  // bytes of whole blocks
        int64_t firstMillis = 0;
        uint64_t count = 0;  // commands in its blocks
    };
    // One handed-out command: where the commit position goes once it is committed.
    struct Mark {
        bool memory = false;
        uint64_t seq = 0;
        uint64_t blockOffset = 0;
        uint64_t blockNext = 0;
        uint32_t indexAfter = 0;
        uint32_t count = 0;
        size_t bytes = 0;  // memory marks: the encoded bytes in the memory block
        int64_t millis = 0;
        uint64_t before = 0;  // commands of the file in blocks before this one
    };

    void closeAll();
    void fail(Cause why, const std::string& text);
    void failErrno(int error, const std::string& what);
    bool checkDirectory();
    void scanFile(uint64_t seq, std::vector<Finding>& found, bool checkPayloads,
                  std::optional<Position> position, bool& positionFound);
    void setAside(const std::string& name, uint64_t from, uint64_t size, const std::string& reason,
                  std::vector<Finding>& found);
    void readPosition();
    void writePosition();
    bool writeBlock();
    bool startFile();
    bool loadBlock();
    void damagedWhileReading(const std::string& reason);
    void dropConsumedFiles();
    void refreshRoom();

    std::string directory;
    Limits limits;
    int dirFd = -1;
    std::optional<Cause> cause;
    std::string causeText;
    std::array<uint64_t, kCauseCount> errors{};
    std::vector<Finding> findings;

    std::deque<File> files;
    uint64_t diskBytes = 0;
    uint64_t commands = 0;
    uint64_t nextSeq = 1;
    uint64_t roomByReserve = 0;
    bool diskFull = false;  // refused for the reserve since the last command stored

    // Appending: the active file (the last of `files`) and the memory block.
    int writeFd = -1;
    bool writeDirty = false;
    bool directoryDirty = false;
    base::Buffer block;
    Codec codec;
    uint32_t blockCount = 0;
    int64_t blockMillis = 0;
    base::Buffer stored;

    // Reading: the commit position, the block loaded, the handed-out commands.
    Position commit;
    int readFd = -1;
    uint64_t readSeq = 0;
    uint64_t readOffset = 0;  // of the next block to load
    base::Buffer raw;
    base::Buffer readStored;
    size_t rawPos = 0;
    uint32_t loadedIndex = 0;
    uint32_t loadedCount = 0;
    uint64_t loadedOffset = 0;
    int64_t loadedMillis = 0;
    uint64_t loadedBefore = 0;  // commands of the file in blocks before the one loaded
    uint32_t skip = 0;          // commands of the next block loaded already committed
    uint64_t readBefore = 0;    // commands of the read file in blocks before readOffset
    uint64_t commitBefore = 0;  // and before the commit position
    size_t memoryReadPos = 0;   // bytes of the memory block handed out
    std::deque<Mark> marks;
    int positionFd = -1;
};

}  // namespace tolvaren::spool
