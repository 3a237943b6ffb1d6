/*
 * Queues commands on disk until they are delivered, and hands them out oldest first. Append
 * gathers commands in one block in memory, and writeBlock compresses that block onto the newest
 * data file. Read takes commands from the files and then from the block in memory, leaving a mark
 * for each; Commit takes those marks in the same order, moves the position record and removes
 * files that were fully sent. Open must succeed before anything can be stored, and rebuilds the
 * counts and the position from the directory. A failure sets `cause`, which makes Append and Flush
 * refuse until Open or Retry clears it.
 */
#include "spool/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "spool/data_file.h"
#include "utils/clock.h"
#include "utils/path.h"

namespace tolvaren::spool {

namespace {

// Bytes copied per read when a damaged tail is set aside.
constexpr size_t kCopyChunk = 64 * 1024;

// Writes all of `data` or returns false with errno set. A short write carries on from where it
// stopped, and a write of 0 bytes is turned into EIO so that callers have an error to report.
// After a false, part of the data may be in the file.
bool WriteAt(int fd, const uint8_t* data, size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Leaves -1 behind, so closing the same member twice does nothing and a test for `fd >= 0` tells
// whether it is open.
void Close(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Empty when `st` (not followed if a link) is a regular file of the daemon's user, else what it
// is: anything else in the directory was put there by someone else, and is neither read nor
// written.
std::string Untrusted(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != geteuid()) return fmt::format("owned by uid {}, not the daemon's", st.st_uid);
    return {};
}

}  // namespace

const char* CauseName(Cause cause) {
    switch (cause) {
        case Cause::Full:
            return "full";
        case Cause::ReadOnly:
            return "read_only";
        case Cause::Io:
            return "io";
        case Cause::Permission:
            return "permission";
        case Cause::Unusable:
            return "unusable";
        case Cause::Damaged:
            return "damaged";
        case Cause::Untrusted:
            return "untrusted";
    }
    // Reached only with a value that no case above names.
    return "io";
}

// Starts out unavailable without touching the disk: Append and Flush refuse until Open has run.
// The cause is set directly rather than through fail, so this state is not counted as an error.
Spool::Spool(std::string dir, Limits chosen) : directory(std::move(dir)), limits(chosen) {
    cause = Cause::Unusable;
    causeText = "not opened";
}

// The flush has to come first, since it needs the directory's and the data file's descriptors to
// write out the block still in memory.
Spool::~Spool() {
    Flush();
    closeAll();
}

void Spool::closeAll() {
    Close(writeFd);
    Close(readFd);
    Close(positionFd);
    Close(dirFd);
}

// Counts an error only on the step from working to failed. A further failure while `cause` is set
// replaces the cause and its text but leaves the counters alone.
void Spool::fail(Cause why, const std::string& text) {
    if (!cause) ++errors[static_cast<size_t>(why)];
    cause = why;
    causeText = text;
    // Nothing more is written until the directory is tried again; what the files hold stays
    // readable through the reader's descriptor.
    Close(writeFd);
    writeDirty = false;
}

// Sorts an errno into a cause; what is not about space, a read-only filesystem or permission is
// Io. The value is passed in because cleanup calls made after the failure may overwrite errno.
void Spool::failErrno(int error, const std::string& what) {
    Cause why = Cause::Io;
    if (error == ENOSPC || error == EDQUOT) {
        why = Cause::Full;
    } else if (error == EROFS) {
        why = Cause::ReadOnly;
    } else if (error == EACCES || error == EPERM) {
        why = Cause::Permission;
    }
    fail(why, fmt::format("{}: {}", what, std::strerror(error)));
}

bool Spool::checkDirectory() {
    struct stat st {};
    if (lstat(directory.c_str(), &st) != 0) {
        // The chain stops at the first call that fails, so errno is that call's. mkdir makes one
        // level only: with a missing parent it fails with ENOENT and the directory counts as
        // unusable for now.
        if (errno != ENOENT || mkdir(directory.c_str(), 0700) != 0 ||
            lstat(directory.c_str(), &st) != 0) {
            failErrno(errno, "cannot create " + directory);
            return false;
        }
    }
    if (S_ISLNK(st.st_mode)) {
        fail(Cause::Unusable, directory + " is a symbolic link");
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        fail(Cause::Unusable, directory + " is not a directory");
        return false;
    }
    // The flags make the open fail if the name has become a link or a plain file since lstat
    // looked at it.
    dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        failErrno(errno, "cannot open " + directory);
        return false;
    }
    // The directory opened decides, not the name looked at before. Whoever else may write in it
    // could plant commands, or a position record that has files removed: it must be the daemon's
    // user's alone.
    if (fstat(dirFd, &st) != 0) {
        failErrno(errno, "cannot look at " + directory);
        return false;
    }
    if (st.st_uid != geteuid()) {
        fail(Cause::Permission, fmt::format("{} is owned by uid {}, not the daemon's (uid {})",
                                            directory, st.st_uid, geteuid()));
        return false;
    }
    if (utils::WritableByOthers(st.st_mode)) {
        fail(Cause::Permission, fmt::format("{} is writable by others than its owner (mode {:04o})",
                                            directory, st.st_mode & 07777));
        return false;
    }
    // A failing fstatvfs is passed over, because access below also fails with EROFS on a read-only
    // filesystem and failErrno turns that into the same cause.
    struct statvfs vfs {};
    if (fstatvfs(dirFd, &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) {
        fail(Cause::ReadOnly, directory + " is on a read-only filesystem");
        return false;
    }
    if (access(directory.c_str(), W_OK | X_OK) != 0) {
        failErrno(errno, "cannot write " + directory);
        return false;
    }
    return true;
}

// Rebuilds everything that is derived from the directory, and returns what was found wrong or
// removed there. The order matters: the position is read first because scanFile matches blocks
// against it, the files are then scanned oldest first, `commit` is settled from both, and only
// then are consumed files dropped and the reader set to `commit`. The block in memory and nextSeq
// are kept, so a reopen loses no command that was not yet written. A failure on the way leaves all
// descriptors closed and `cause` set.
std::vector<Finding> Spool::Open() {
    closeAll();
    writeDirty = false;
    cause.reset();
    causeText.clear();
    files.clear();
    marks.clear();
    outstandingBytes = 0;
    diskBytes = 0;
    // Commands handed out from memory but not committed will be read again. Their marks are gone,
    // so a late Commit for them finds nothing to take.
    memoryReadPos = 0;
    commands = blockCount;
    commit = {};
    commitBefore = 0;
    std::vector<Finding> found;
    if (!checkDirectory()) {
        closeAll();
        return found;
    }

    std::vector<uint64_t> seqs;
    // closedir closes the descriptor it was given, so it gets a duplicate and dirFd stays open.
    // The two share one directory offset, which is at the start because checkDirectory has just
    // opened dirFd.
    if (const int listFd = dup(dirFd); listFd >= 0) {
        if (DIR* d = fdopendir(listFd)) {
            while (const dirent* entry = readdir(d)) {
                if (auto seq = DataFileNumber(entry->d_name)) seqs.push_back(*seq);
            }
            closedir(d);
        } else {
            close(listFd);
        }
    }
    // readdir gives names in no useful order. Oldest first is what `files`, positionHolds and the
    // test for the newest file below rely on.
    std::sort(seqs.begin(), seqs.end());

    std::optional<Position> position;
    if (!openPosition(found, position)) {
        closeAll();
        return found;
    }

    bool positionFound = false;
    std::vector<uint64_t> ours;  // the data files of the daemon's user, set aside or not
    // A false from scanFile means the number does not count, because the file is gone or is not
    // the daemon's. A damaged file still counts, so its number is not given to a new file.
    for (uint64_t seq : seqs) {
        if (!scanFile(seq, found, seq == seqs.back(), position, positionFound)) continue;
        ours.push_back(seq);
        nextSeq = std::max(nextSeq, seq + 1);
    }
    if (position && !positionHolds(*position, ours, positionFound)) {
        // Nothing is removed on its word: every file is read from its start, and what was sent
        // already is sent again.
        setPositionAside(fmt::format("names byte {} of {}, which the files do not hold",
                                     position->offset, DataFileName(position->seq)),
                         false, found);
        position.reset();
        positionFound = false;
        commitBefore = 0;
        if (!Available()) {
            closeAll();
            return found;
        }
    }
    // Without a file the position names, reading starts at the oldest file.
    if (position && (positionFound || files.empty())) {
        commit = *position;
    } else if (!files.empty()) {
        // Covers both no position and one naming a file already removed. With a position in file 5
        // and file 6 the oldest left, reading starts at byte 16 of file 6, right behind its
        // header.
        commit = {files.front().seq, kFileHeaderSize, 0};
        commitBefore = 0;
    }
    // Numbers are never used twice: a position naming a file read and removed stays behind
    // every new file.
    if (position && position->seq < UINT64_MAX) nextSeq = std::max(nextSeq, position->seq + 1);
    for (const File& f : files) {
        diskBytes += f.end;
        commands += f.count;
    }
    // The sum still includes commands sent before the restart: those in the blocks before the
    // position, and `index` more in its own block. With files of 100 and 40 commands, 3 in memory,
    // and a position 60 commands into the first file with index 5, 143 - 65 = 78 remain. The min
    // keeps the unsigned count from wrapping.
    commands -= std::min<uint64_t>(commands, commitBefore + commit.index);
    // A process that ended between writing the position and removing the file leaves a consumed
    // file behind, which goes here. This can move `commit` on to the next file, so it has to
    // precede resetReader.
    dropConsumedFiles(&found);
    refreshRoom();
    resetReader();
    return found;
}

// Opens again after a failure, then proves that writing works: with the waiting block if there is
// one, else with a probe. Open clears `cause`, so fail would count a lasting fault at each retry;
// the saved counter is put back when the cause is still the same.
std::vector<Finding> Spool::Retry() {
    if (Available()) return {};
    const Cause before = *cause;
    const uint64_t counted = errors[static_cast<size_t>(before)];
    std::vector<Finding> found = Open();
    if (Available()) {
        if (block.empty()) {
            probe();
        } else {
            Flush();
        }
    }
    // The same fault found again is the one counted already.
    if (cause == before) errors[static_cast<size_t>(before)] = counted;
    return found;
}

// Writes and syncs as many bytes as a block may gather, since merely creating a file can succeed
// on a disk that has no room for data.
bool Spool::probe() {
    // An unnamed file leaves nothing behind, whenever the process ends.
    const int fd = openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A filesystem without unnamed files: the next block written is the test.
        if (errno == EOPNOTSUPP || errno == EISDIR) return true;
        failErrno(errno, "write in " + directory);
        return false;
    }
    const base::Buffer zeros(limits.blockBytes);
    const bool written = WriteAt(fd, zeros.data(), zeros.size(), 0) && fdatasync(fd) == 0;
    // Saved before close, which may change it.
    const int error = errno;
    close(fd);
    if (!written) failErrno(error, "write in " + directory);
    return written;
}

// Leaves positionFd open on a record that can be rewritten, and fills `position` if the old record
// was whole. No record, an empty one and a damaged one all return true with `position` empty,
// provided a record could be created where needed. False means the spool has failed and `cause`
// says why.
bool Spool::openPosition(std::vector<Finding>& found, std::optional<Position>& position) {
    const std::string name(kPositionName);
    struct stat st {};
    const bool exists = fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) {
        failErrno(errno, "cannot look at " + name);
        return false;
    }
    std::string why = exists ? Untrusted(st) : std::string();
    if (exists && why.empty()) {
        positionFd = openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (positionFd < 0 || fstat(positionFd, &st) != 0) {
            failErrno(errno, "cannot open " + name);
            return false;
        }
        // Looked at again through the descriptor, because the name may by now stand for another
        // file than the one checked above.
        why = Untrusted(st);
    }
    if (!why.empty()) {
        setPositionAside(why, true, found);
        return Available();
    }
    if (!exists) {
        positionFd =
            openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (positionFd < 0) failErrno(errno, "cannot create " + name);
        return positionFd >= 0;
    }
    if (st.st_size == 0) return true;  // nothing committed yet
    uint8_t bytes[kPositionSize];
    if (st.st_size == static_cast<off_t>(kPositionSize) &&
        ReadAt(positionFd, bytes, kPositionSize, 0)) {
        position = DecodePosition(bytes);
    }
    if (!position) setPositionAside("damaged", false, found);
    return Available();
}

// Keeps the spool working: the error is counted directly instead of through fail, and an empty
// record takes the old one's place. The caller has to drop the position it decoded.
void Spool::setPositionAside(const std::string& reason, bool untrusted,
                             std::vector<Finding>& found) {
    Close(positionFd);
    ++errors[static_cast<size_t>(untrusted ? Cause::Untrusted : Cause::Damaged)];
    const std::string name(kPositionName);
    // The result shows in the next open: if the old record is still under its name, O_EXCL makes
    // the create fail and the spool becomes unavailable.
    renameat(dirFd, name.c_str(), dirFd, (name + std::string(kDamagedSuffix)).c_str());
    found.push_back(
        {name, reason + ": reading from the oldest file", Finding::Action::SetAside, untrusted});
    positionFd =
        openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (positionFd < 0) failErrno(errno, "cannot create " + name);
}

// With files 4 and 5, a position in file 3 holds, one in file 4 holds if scanFile met it at a
// block, and one in file 5 or 7 does not. `seqs` also has the files just set aside, so damage to
// the oldest file does not make the next one pass for the oldest.
bool Spool::positionHolds(const Position& position, const std::vector<uint64_t>& seqs,
                          bool positionFound) const {
    // Files are read oldest first and each is removed once the position passed its end, so the
    // position names a place in the oldest file, or a file older than all that was removed.
    if (seqs.empty() || position.seq < seqs.front()) return true;
    return position.seq == seqs.front() && positionFound;
}

// Walks the block headers of one file and adds it to `files` if it holds at least one whole block.
// Bytes behind the last whole block are cut off when torn and moved to a side file when damaged.
// On the way it looks for the position's block and sets positionFound and commitBefore. Returns
// true even for a file set aside as damaged.
bool Spool::scanFile(uint64_t seq, std::vector<Finding>& found, bool checkPayloads,
                     std::optional<Position> position, bool& positionFound) {
    const std::string name = DataFileName(seq);
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;  // gone
    std::string why = Untrusted(st);
    const int fd = why.empty()
                       ? openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
                       : -1;
    if (why.empty() && (fd < 0 || fstat(fd, &st) != 0)) {
        why = std::strerror(errno);
        if (fd >= 0) close(fd);
        setAside(name, 0, 0, why, found);
        return true;
    }
    if (why.empty()) why = Untrusted(st);
    if (!why.empty()) {
        // Not the daemon's: renamed, never read, written or removed.
        if (fd >= 0) close(fd);
        ++errors[static_cast<size_t>(Cause::Untrusted)];
        found.push_back({name, why, Finding::Action::SetAside, true});
        renameat(dirFd, name.c_str(), dirFd, (name + std::string(kDamagedSuffix)).c_str());
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::string problem = ReadFileHeader(fd, size);
    if (!problem.empty()) {
        close(fd);
        setAside(name, 0, size, problem, found);
        return true;
    }

    File file{seq, kFileHeaderSize, 0, 0};
    uint64_t offset = kFileHeaderSize;
    while (offset < size) {
        BlockHeader header;
        const BlockRead read = ReadBlockHeader(fd, offset, size, header, problem);
        if (read == BlockRead::TornHeader || read == BlockRead::TornPayload) break;
        if (read == BlockRead::Unreadable) {
            problem = fmt::format("unreadable at byte {}: {}", offset, std::strerror(errno));
            break;
        }
        if (read == BlockRead::Damaged) {
            problem = fmt::format("at byte {}: {}", offset, problem);
            break;
        }
        // Open asks for this on the newest file only, the one a crash can have left half written.
        // Payloads of older files are checked when loadBlock reads them, which spares reading the
        // whole spool at start.
        if (checkPayloads && ReadBlockPayload(fd, offset, header, readStored) != BlockRead::Whole) {
            problem = fmt::format("at byte {}: block checksum mismatch", offset);
            break;
        }
        // An index equal to the count is not a valid place, since Commit then writes the next
        // block's offset with index 0. file.count does not include this block yet, so it is the
        // number of commands before it.
        if (position && position->seq == seq && position->offset == offset &&
            position->index < header.count) {
            positionFound = true;
            commitBefore = file.count;
        }
        if (file.count == 0) file.firstMillis = header.firstMillis;
        file.count += header.count;
        // A block at byte 16 with 1000 stored bytes is followed by the next at 16 + 36 + 1000 =
        // 1052.
        offset += kBlockHeaderSize + header.storedLength;
    }
    file.end = offset;
    if (position && position->seq == seq && position->offset == offset && position->index == 0) {
        positionFound = true;  // at the end of the file: all of it was read
        commitBefore = file.count;
    }
    if (!problem.empty()) {
        close(fd);
        setAside(name, offset, size, problem, found);
    } else {
        // What is left is a block whose writing was interrupted. Without the cut, each later Open
        // would find the same tail again.
        if (offset < size) {
            found.push_back(
                {name, fmt::format("torn tail of {} bytes cut at byte {}", size - offset, offset),
                 Finding::Action::Cut});
            if (ftruncate(fd, static_cast<off_t>(offset)) != 0) failErrno(errno, "cut " + name);
        }
        close(fd);
    }
    // Also true of a file whose only block was torn, now that the cut has brought it back to its
    // 16-byte header. A file damaged in its first block does not come here: setAside has renamed
    // it whole.
    if (file.count == 0 && offset == kFileHeaderSize && problem.empty()) {
        unlinkat(dirFd, name.c_str(), 0);
        found.push_back({name, "started and never written to", Finding::Action::Removed});
        return true;
    }
    if (file.count > 0) files.push_back(file);
    return true;
}

// Keeps the bytes before `from` in place and moves the rest out of the reader's way. With nothing
// but the header before `from`, the whole file is renamed. Otherwise the tail is copied and cut:
// with `from` 1052 and `size` 5000, the side file gets 3948 bytes, starting at its own byte 0 and
// without a file header.
void Spool::setAside(const std::string& name, uint64_t from, uint64_t size,
                     const std::string& reason, std::vector<Finding>& found) {
    ++errors[static_cast<size_t>(Cause::Damaged)];
    found.push_back({name, reason, Finding::Action::SetAside});
    const std::string aside = name + std::string(kDamagedSuffix);
    if (from <= kFileHeaderSize) {
        renameat(dirFd, name.c_str(), dirFd, aside.c_str());
        return;
    }
    // The whole blocks before the damage are kept; the rest goes to the side file.
    const int in = openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    const int out =
        openat(dirFd, aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (in >= 0 && out >= 0) {
        base::Buffer chunk(kCopyChunk);
        for (uint64_t at = from; at < size;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, size - at));
            if (!ReadAt(in, chunk.data(), n, at) || !WriteAt(out, chunk.data(), n, at - from)) {
                break;
            }
            at += n;
        }
        // The copy is synced before the cut, so that a crash in between leaves the tail in both
        // files rather than in neither.
        fdatasync(out);
        if (ftruncate(in, static_cast<off_t>(from)) != 0) failErrno(errno, "cut " + name);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
}

// Works out how many bytes may be written before the free space falls below the reserved share of
// the filesystem. With a reserveFraction of 0.1, 100 GB in total and 30 GB free give 20 GB; 8 GB
// free give 0. Doubles let the difference go below zero without wrapping. If the filesystem cannot
// be asked, the room is 0 and Append answers Full.
void Spool::refreshRoom() {
    struct statvfs vfs {};
    if (dirFd < 0 || fstatvfs(dirFd, &vfs) != 0) {
        roomByReserve = 0;
        return;
    }
    const double total = static_cast<double>(vfs.f_blocks) * static_cast<double>(vfs.f_frsize);
    const double free = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
    const double room = free - total * limits.reserveFraction;
    roomByReserve = room > 0 ? static_cast<uint64_t>(room) : 0;
}

// The block in memory counts against both limits at its raw size, as it still has to go to disk.
// With maxBytes 1000, diskBytes 700, a block of 100 and roomByReserve 250, the bound leaves 200
// and the disk 150, so the result is 150.
uint64_t Spool::Room() const {
    const uint64_t held = diskBytes + block.size();
    const uint64_t byBound = limits.maxBytes > held ? limits.maxBytes - held : 0;
    const uint64_t byDisk = roomByReserve > block.size() ? roomByReserve - block.size() : 0;
    return std::min(byBound, byDisk);
}

// Takes a command into the block in memory. Stored does not mean it is on disk: that happens when
// the block reaches blockBytes, or at Flush. Full and Unavailable leave the command with the
// caller.
Outcome Spool::Append(std::span<const uint8_t> command) {
    if (cause) return Outcome::Unavailable;
    if (command.size() > kMaxCommandBytes) return Outcome::TooLarge;
    const uint64_t need = kCommandHeaderSize + command.size();
    // The block has to be written before it outgrows what a reader of the file accepts. That
    // cannot be done while part of it is handed out, so the answer is Full until those commands
    // are committed. An empty block needs no such test, as the largest command and its 8-byte
    // header just fit.
    if (!block.empty() && block.size() + need > kMaxRawBlockBytes &&
        (memoryReadPos != 0 || !writeBlock())) {
        return cause ? Outcome::Unavailable : Outcome::Full;
    }
    if (diskBytes + block.size() + need > limits.maxBytes) return Outcome::Full;
    if (block.size() + need > roomByReserve) {
        // The disk is full to its reserve: a fault, counted once until there is room again.
        if (!diskFull) ++errors[static_cast<size_t>(Cause::Full)];
        diskFull = true;
        return Outcome::Full;
    }
    diskFull = false;
    if (block.empty()) blockMillis = utils::EpochMillis();
    AppendCommand(block, command);
    ++blockCount;
    ++commands;
    // A block being handed out from memory is written once its commands are committed.
    if (block.size() >= limits.blockBytes && memoryReadPos == 0) writeBlock();
    // Holds even when writeBlock has just failed: the command is still in the block, and the next
    // Append sees `cause`.
    return Outcome::Stored;
}

// Leaves the current data file and starts the next. The old file is synced here because Flush
// syncs only the one behind writeFd. A number is used up even when its file cannot be created.
bool Spool::startFile() {
    if (writeFd >= 0) {
        if (writeDirty && fdatasync(writeFd) != 0) {
            failErrno(errno, "sync " + DataFileName(files.back().seq));
            return false;
        }
        writeDirty = false;
        Close(writeFd);
    }
    const uint64_t seq = nextSeq++;
    const std::string name = DataFileName(seq);
    writeFd =
        openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (writeFd < 0) {
        failErrno(errno, "create " + name);
        return false;
    }
    base::Buffer head;
    AppendFileHeader(head);
    if (!WriteAt(writeFd, head.data(), head.size(), 0)) {
        const int error = errno;
        unlinkat(dirFd, name.c_str(), 0);
        failErrno(error, "write " + name);
        return false;
    }
    files.push_back({seq, kFileHeaderSize, 0, 0});
    diskBytes += kFileHeaderSize;
    // A new file's name survives a power loss only once the directory is synced too, which Flush
    // does.
    directoryDirty = true;
    return true;
}

// Moves the block from memory to the end of the newest file. On failure the block stays as it was
// and can be written later. Callers must make sure memoryReadPos is 0: the marks of commands
// handed out from memory count on their bytes still being at the front of the block.
bool Spool::writeBlock() {
    if (block.empty()) return true;
    if (cause) return false;
    // The size is tested before the block is added, so a file can pass fileBytes by up to one
    // block. writeFd is closed after Open and after a failure, so writing then goes on in a new
    // file rather than behind old data.
    if ((writeFd < 0 || files.empty() || files.back().end >= limits.fileBytes) && !startFile()) {
        return false;
    }
    BlockHeader header;
    header.codec = codec.Compress(block, stored);
    header.storedLength = static_cast<uint32_t>(stored.size());
    header.rawLength = static_cast<uint32_t>(block.size());
    header.count = blockCount;
    header.firstMillis = blockMillis;
    // Taken over the bytes as stored, so a reader can check them before decompressing.
    header.payloadCrc = Crc32(stored);
    uint8_t head[kBlockHeaderSize];
    EncodeBlockHeader(header, head);

    File& file = files.back();
    iovec parts[2] = {{head, sizeof head}, {stored.data(), stored.size()}};
    const size_t total = sizeof head + stored.size();
    size_t done = 0;
    while (done < total) {
        // Rebuilt each time: a short write leaves the rest of the parts to go.
        iovec left[2];
        // With a 36-byte header, 1000 stored bytes and 40 already written, the header is skipped
        // whole and one part of 996 bytes is left, starting at the payload's byte 4.
        int count = 0;
        size_t skipBytes = done;
        for (const iovec& part : parts) {
            if (skipBytes >= part.iov_len) {
                skipBytes -= part.iov_len;
                continue;
            }
            left[count++] = {static_cast<uint8_t*>(part.iov_base) + skipBytes,
                             part.iov_len - skipBytes};
            skipBytes = 0;
        }
        const ssize_t n = pwritev(writeFd, left, count, static_cast<off_t>(file.end + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n == 0 ? EIO : errno;
            // Whatever part of the block went in is taken off again; the block stays in memory.
            [[maybe_unused]] const int cut = ftruncate(writeFd, static_cast<off_t>(file.end));
            // A link count of 0 means the directory was deleted while dirFd kept it open. That is
            // then reported in place of the write's own error.
            struct stat st {};
            if (fstat(dirFd, &st) == 0 && st.st_nlink == 0) {
                fail(Cause::Io, directory + " was removed");
            } else {
                failErrno(error, "write " + DataFileName(file.seq));
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The counts change only now that the whole block is in the file, so `end` stays at a block
    // boundary and loadBlock does not see a partial block.
    if (file.count == 0) file.firstMillis = blockMillis;
    file.end += total;
    file.count += blockCount;
    diskBytes += total;
    writeDirty = true;
    block.clear();
    blockCount = 0;
    refreshRoom();
    return true;
}

// Writes the block in memory and makes the data, then the names of new files, durable. A block
// partly handed out stays in memory, and true then says only that the blocks written before it are
// synced.
bool Spool::Flush() {
    if (cause) return false;
    struct stat st {};
    // Writes through open descriptors go on succeeding after the directory is deleted, and the
    // data would vanish with the last close.
    if (fstat(dirFd, &st) == 0 && st.st_nlink == 0) {
        fail(Cause::Io, directory + " was removed");
        return false;
    }
    if (memoryReadPos == 0 && !writeBlock()) return false;
    refreshRoom();
    if (writeDirty && writeFd >= 0) {
        if (fdatasync(writeFd) != 0) {
            failErrno(errno, "sync " + DataFileName(files.back().seq));
            return false;
        }
        writeDirty = false;
    }
    if (directoryDirty) {
        fsync(dirFd);
        directoryDirty = false;
    }
    return true;
}

// Puts the reader back to the last commit, so whatever was handed out and not committed is read
// again.
void Spool::resetReader() {
    Close(readFd);
    readSeq = commit.seq;
    readOffset = commit.offset;
    // Applies to the first block loaded. With an index of 3, loadBlock passes over three commands
    // and Read starts with the fourth.
    skip = commit.index;
    readBefore = commitBefore;
    loadedIndex = loadedCount = 0;
    raw.clear();
    rawPos = 0;
    marks.clear();
    outstandingBytes = 0;
    memoryReadPos = 0;
}

// Gives up the rest of the file being read, from readOffset on. readOffset and readBefore must
// name the start of the bad block. The file's entry is shortened to that point, which makes
// loadBlock go on to the next file. What happened is kept in `findings`, since no Open is there to
// return it.
void Spool::damagedWhileReading(const std::string& reason) {
    const std::string name = DataFileName(readSeq);
    auto it =
        std::find_if(files.begin(), files.end(), [&](const File& f) { return f.seq == readSeq; });
    if (it != files.end()) {
        if (it->seq == files.back().seq) Close(writeFd);  // appends go to a new file
        setAside(name, readOffset, it->end, fmt::format("at byte {}: {}", readOffset, reason),
                 findings);
        // In a file of 50 commands with 30 before the bad block, 20 are lost and leave the total.
        const uint64_t lost = it->count - std::min(it->count, readBefore);
        commands -= std::min(commands, lost);
        diskBytes -= it->end - std::min(it->end, readOffset);
        it->count = readBefore;
        it->end = std::min(it->end, readOffset);
    }
    Close(readFd);
    loadedIndex = loadedCount = 0;
}

// Loads the next readable block from the files into `raw`; false means they have no more and Read
// can turn to memory. Each repeat either moves to a later file or has shortened a damaged one, so
// the loop ends. Afterwards readOffset is behind the block, while loadedOffset still names its
// start for the marks.
bool Spool::loadBlock() {
    for (;;) {
        // The file last read may have been removed by a commit, so the first one that is not older
        // is taken.
        auto it = std::find_if(files.begin(), files.end(),
                               [&](const File& f) { return f.seq >= readSeq; });
        if (it == files.end()) return false;
        if (it->seq != readSeq) {
            Close(readFd);
            readSeq = it->seq;
            readOffset = kFileHeaderSize;
            readBefore = 0;
            skip = 0;
        }
        if (readOffset >= it->end) {
            // The reader stays at the end of the newest file, so a block written there later is
            // picked up from readOffset.
            if (it + 1 == files.end()) return false;
            readSeq = (it + 1)->seq;
            Close(readFd);
            readOffset = kFileHeaderSize;
            readBefore = 0;
            skip = 0;
            continue;
        }
        if (readFd < 0) {
            readFd = openat(dirFd, DataFileName(readSeq).c_str(),
                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (readFd < 0) {
                damagedWhileReading(fmt::format("cannot open: {}", std::strerror(errno)));
                continue;
            }
        }
        BlockHeader header;
        std::string problem;
        BlockRead read = ReadBlockHeader(readFd, readOffset, it->end, header, problem);
        if (read == BlockRead::Whole)
            read = ReadBlockPayload(readFd, readOffset, header, readStored);
        if (read == BlockRead::Whole) {
            problem = codec.Decompress(header, readStored, raw);
        } else if (read == BlockRead::Damaged) {
            if (problem.empty()) problem = "block checksum mismatch";
        } else {
            problem = read == BlockRead::Unreadable && errno ? std::strerror(errno) : "cut short";
        }
        if (!problem.empty()) {
            damagedWhileReading(problem);
            continue;
        }
        loadedOffset = readOffset;
        loadedCount = header.count;
        loadedMillis = header.firstMillis;
        loadedIndex = 0;
        rawPos = 0;
        readOffset += kBlockHeaderSize + header.storedLength;
        loadedBefore = readBefore;
        readBefore += header.count;
        // Commands a crash made us read again from the middle of a block: already committed.
        for (; skip > 0 && loadedIndex < loadedCount; --skip, ++loadedIndex) {
            std::span<const uint8_t> command;
            if (!NextCommand(raw, rawPos, command).empty()) break;
        }
        // A break above can leave some over, and they must not be taken from the next block.
        skip = 0;
        return true;
    }
}

// Adds commands to `out` until `room` bytes are used, files first and memory last, which keeps the
// order they were appended in. If `out` is empty, its first command is taken whatever its size:
// with a room of 100, a command of 150 bytes still goes out, alone. Otherwise a command that does
// not fit stays for the next call. Each one taken leaves a mark, so Commit must count them in this
// order.
size_t Spool::Read(std::vector<base::Buffer>& out, size_t room) {
    size_t taken = 0;
    size_t bytes = 0;
    for (;;) {
        if (loadedIndex < loadedCount) {
            size_t pos = rawPos;
            std::span<const uint8_t> command;
            const std::string problem = NextCommand(raw, pos, command);
            if (!problem.empty()) {
                // loadBlock has already moved these past the block. They go back to its start, so
                // that the whole block is set aside and the blocks before it are kept.
                readOffset = loadedOffset;
                readBefore = loadedBefore;
                damagedWhileReading(problem);
                continue;
            }
            if (!out.empty() && bytes + command.size() > room) break;
            out.emplace_back(command.begin(), command.end());
            rawPos = pos;
            ++loadedIndex;
            marks.push_back({false, readSeq, loadedOffset, readOffset, loadedIndex, loadedCount, 0,
                             command.size(), loadedMillis, loadedBefore});
        } else if (loadBlock()) {
            continue;
        } else if (memoryReadPos < block.size()) {
            size_t pos = memoryReadPos;
            std::span<const uint8_t> command;
            if (!NextCommand(block, pos, command).empty()) break;  // our own memory: cannot be
            if (!out.empty() && bytes + command.size() > room) break;
            out.emplace_back(command.begin(), command.end());
            // The mark has two sizes: a command of 100 bytes takes 108 in the block with its
            // header, which Commit erases, and counts as 100 in outstandingBytes.
            marks.push_back(
                {true, 0, 0, 0, 0, 0, pos - memoryReadPos, command.size(), blockMillis, 0});
            memoryReadPos = pos;
        } else {
            break;
        }
        bytes += out.back().size();
        outstandingBytes += out.back().size();
        ++taken;
    }
    return taken;
}

// Takes the oldest `count` marks as delivered; a count beyond the marks is ignored. Commands from
// files move `commit`, which is written once at the end and also whenever the marks pass into
// another file. Commands from memory are just erased from the block.
void Spool::Commit(size_t count) {
    bool moved = false;
    for (; count > 0 && !marks.empty(); --count) {
        const Mark m = marks.front();
        marks.pop_front();
        outstandingBytes -= std::min<uint64_t>(outstandingBytes, m.size);
        if (commands > 0) --commands;
        if (m.memory) {
            // The erase shifts the block, so the read position moves back by as much. With three
            // commands of 108 bytes read, it goes from 324 to 216 after one is committed. Once it
            // reaches 0 the block may be written again.
            block.erase(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(m.bytes));
            memoryReadPos -= m.bytes;
            if (--blockCount == 0) block.clear();
            continue;
        }
        // A file is removed only once a position written says all of it was sent, and the
        // position never runs ahead of a file not yet removed: at each file left behind, the
        // position at its end is written and the file removed before the next one counts.
        if (moved && m.seq != commit.seq) {
            writePosition();
            dropConsumedFiles();
        }
        moved = true;
        // For a block at byte 16 with 10 commands and the next block at 1052, the tenth commit
        // gives offset 1052 and index 0, while the fourth gives offset 16 and index 4.
        if (m.indexAfter >= m.count) {
            commit = {m.seq, m.blockNext, 0};
            commitBefore = m.before + m.count;
        } else {
            commit = {m.seq, m.blockOffset, m.indexAfter};
            commitBefore = m.before;
        }
    }
    // Commands committed from memory were not in a file, so the record on disk is still right.
    if (!moved) return;
    writePosition();
    dropConsumedFiles();
}

// Removes files from the oldest on for as long as `commit` lies behind their last block. The
// newest can go too; its descriptor is closed first, so the next block starts a new file.
// `removed` is passed by Open, which reports such files; during normal delivery their removal is
// routine.
void Spool::dropConsumedFiles(std::vector<Finding>* removed) {
    while (!files.empty()) {
        const File& f = files.front();
        const bool consumed = commit.seq > f.seq || (commit.seq == f.seq && commit.offset >= f.end);
        if (!consumed) break;
        if (f.seq == files.back().seq) Close(writeFd);
        if (f.seq == readSeq) Close(readFd);
        unlinkat(dirFd, DataFileName(f.seq).c_str(), 0);
        if (removed) {
            removed->push_back(
                {DataFileName(f.seq), "all its commands were sent", Finding::Action::Removed});
        }
        diskBytes -= std::min(diskBytes, f.end);
        files.pop_front();
    }
    // The record on disk may go on naming the removed file. positionHolds accepts that, and Open
    // then makes this same step.
    if (!files.empty() && commit.seq < files.front().seq) {
        commit = {files.front().seq, kFileHeaderSize, 0};
        commitBefore = 0;
    }
}

// Rewrites the record in place without syncing it. fail leaves positionFd open, so deliveries are
// still recorded while appends are refused.
void Spool::writePosition() {
    if (positionFd < 0) return;
    uint8_t bytes[kPositionSize];
    EncodePosition(commit, bytes);
    // Lost or torn, it costs only commands sent again: the record is checked when read.
    WriteAt(positionFd, bytes, sizeof bytes, 0);
}

// `commands` includes those in memory, while `bytes` covers the files alone. Times are kept per
// block, so oldestMillis is that of the first command in the block and can be earlier than the
// oldest command still waiting. It is looked for in the order of delivery: handed out, loaded, in
// files, in memory.
State Spool::GetState() const {
    State s;
    s.available = Available();
    if (cause) s.unavailable = causeText;
    s.bytes = diskBytes;
    s.files = files.size();
    s.commands = commands;
    s.errors = errors;
    if (!marks.empty()) {
        s.oldestMillis = marks.front().millis;
    } else if (loadedIndex < loadedCount) {
        s.oldestMillis = loadedMillis;
    } else if (!files.empty()) {
        s.oldestMillis = readSeq == files.front().seq && loadedCount > 0
                             ? loadedMillis
                             : files.front().firstMillis;
    } else if (blockCount > 0) {
        s.oldestMillis = blockMillis;
    }
    return s;
}

// Hands over what reading has found since the last call and empties the list, so each finding is
// reported once. Those of Open and Retry are returned by these directly.
std::vector<Finding> Spool::TakeFindings() {
    return std::exchange(findings, {});
}

}  // namespace tolvaren::spool
