/*
 * Walks a spool directory in file-number order and validates each data file front to back, adding
 * to one shared Summary as it goes. Survey lists and opens the files; SurveyFile checks the file
 * header, then takes each block through header, length, checksum, decompression and command
 * splitting, handing commands to the visitor. A fault comes back as text and ends only that file,
 * so totals and visits made before it stand.
 */
#include "spool/survey.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "spool/format.h"

namespace tolvaren::spool {

namespace {

// Loops because pread may return fewer bytes than asked; end of file counts as failure, so true
// means the buffer is full.
bool ReadAll(int fd, uint8_t* out, size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t n = pread(fd, out, size, static_cast<off_t>(offset));
        if (n <= 0) return false;
        out += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Empty when the file is whole.
std::string SurveyFile(int fd, const std::string& name, Summary& summary,
                       const CommandVisitor& visit) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
    // The size is taken once, so bytes appended during the survey are ignored. It is counted
    // before validation, so damaged files add their full length too.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    summary.bytes += size;
    if (size == 0) return "empty file";
    std::array<uint8_t, kFileHeaderSize> head{};
    if (size < kFileHeaderSize || !ReadAll(fd, head.data(), head.size(), 0)) {
        return "cut short inside the file header";
    }
    if (std::string problem = CheckFileHeader(head); !problem.empty()) return problem;
    base::Buffer stored;
    base::Buffer raw;
    for (uint64_t offset = kFileHeaderSize; offset < size;) {
        std::array<uint8_t, kBlockHeaderSize> bytes{};
        if (size - offset < kBlockHeaderSize || !ReadAll(fd, bytes.data(), bytes.size(), offset)) {
            return fmt::format("torn block header at byte {}", offset);
        }
        std::string problem;
        const auto header = DecodeBlockHeader(bytes, problem);
        if (!header) return fmt::format("at byte {}: {}", offset, problem);
        // The header check above keeps this subtraction from wrapping. Testing before the resize
        // bounds the buffer by the file: with 100 bytes left after the header, a length of 100
        // passes and 101 is torn.
        if (header->storedLength > size - offset - kBlockHeaderSize) {
            return fmt::format("torn block at byte {}", offset);
        }
        stored.resize(header->storedLength);
        if (!ReadAll(fd, stored.data(), stored.size(), offset + kBlockHeaderSize)) {
            return fmt::format("unreadable block at byte {}", offset);
        }
        if (Crc32(stored) != header->payloadCrc) {
            return fmt::format("at byte {}: block checksum mismatch", offset);
        }
        if (problem = Decompress(*header, stored, raw); !problem.empty()) {
            return fmt::format("at byte {}: {}", offset, problem);
        }
        size_t pos = 0;
        for (uint32_t i = 0; i < header->count; ++i) {
            std::span<const uint8_t> command;
            if (problem = NextCommand(raw, pos, command); !problem.empty()) {
                return fmt::format("at byte {}, command {}: {}", offset, i, problem);
            }
            // Runs before the rest of the block is split, so a visitor may already hold commands
            // from a block that then fails.
            if (visit) visit(name, header->firstMillis, command);
            ++summary.commands;
        }
        if (pos != raw.size()) return fmt::format("at byte {}: bytes after the commands", offset);
        // Zero means unset, so the first whole block in file order sets this, whereas the newest
        // time is a maximum.
        if (summary.oldestMillis == 0) summary.oldestMillis = header->firstMillis;
        summary.newestMillis = std::max(summary.newestMillis, header->firstMillis);
        offset += kBlockHeaderSize + header->storedLength;
    }
    return {};
}

}  // namespace

Summary Survey(const std::string& directory, const CommandVisitor& visit) {
    Summary summary;
    std::vector<std::pair<uint64_t, std::string>> names;
    DIR* d = opendir(directory.c_str());
    if (d == nullptr) {
        summary.problems.push_back(fmt::format("{}: {}", directory, std::strerror(errno)));
        return summary;
    }
    while (const dirent* entry = readdir(d)) {
        if (auto seq = DataFileNumber(entry->d_name)) names.emplace_back(*seq, entry->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& [seq, name] : names) {
        const std::string path = fmt::format("{}/{}", directory, name);
        // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO from hanging the open;
        // SurveyFile then rejects it as not regular.
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            summary.problems.push_back(fmt::format("{}: {}", name, std::strerror(errno)));
            continue;
        }
        ++summary.files;
        if (std::string problem = SurveyFile(fd, name, summary, visit); !problem.empty()) {
            summary.problems.push_back(fmt::format("{}: {}", name, problem));
        }
        close(fd);
    }
    return summary;
}

}  // namespace tolvaren::spool
