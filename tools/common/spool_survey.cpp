/*
 * Walks a spool directory read-only and tallies what its data files hold. SurveySpool picks the
 * files by name, sorts them by number and hands each open descriptor to SurveyFile, which goes
 * block by block: header, stored bytes, decompression, then the commands, each given to the
 * visitor. Problems travel as text, an empty string meaning none. A fault ends its own file, and
 * the next one is still read.
 */
#include "common/spool_survey.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "spool/data_file.h"
#include "spool/format.h"

namespace tolvaren::tools {

namespace {

// Empty when the file is whole.
std::string SurveyFile(int fd, const std::string& name, spool::Codec& codec, SpoolSummary& summary,
                       const CommandVisitor& visit) {
    // The size is taken once, so blocks appended while this runs are left out.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    summary.bytes += size;
    if (std::string problem = spool::ReadFileHeader(fd, size); !problem.empty()) return problem;
    base::Buffer stored;
    base::Buffer raw;
    for (uint64_t offset = spool::kFileHeaderSize; offset < size;) {
        spool::BlockHeader header;
        std::string problem;
        switch (spool::ReadBlockHeader(fd, offset, size, header, problem)) {
            case spool::BlockRead::Whole:
                break;
            case spool::BlockRead::TornHeader:
            case spool::BlockRead::Unreadable:
                return fmt::format("torn block header at byte {}", offset);
            case spool::BlockRead::TornPayload:
                return fmt::format("torn block at byte {}", offset);
            case spool::BlockRead::Damaged:
                return fmt::format("at byte {}: {}", offset, problem);
        }
        switch (spool::ReadBlockPayload(fd, offset, header, stored)) {
            case spool::BlockRead::Whole:
                break;
            case spool::BlockRead::Damaged:
                return fmt::format("at byte {}: block checksum mismatch", offset);
            default:
                return fmt::format("unreadable block at byte {}", offset);
        }
        if (problem = codec.Decompress(header, stored, raw); !problem.empty()) {
            return fmt::format("at byte {}: {}", offset, problem);
        }
        // NextCommand moves pos on; after header.count commands it must stand exactly at the end
        // of raw, or the count and the bytes disagree.
        size_t pos = 0;
        for (uint32_t i = 0; i < header.count; ++i) {
            std::span<const uint8_t> command;
            if (problem = spool::NextCommand(raw, pos, command); !problem.empty()) {
                return fmt::format("at byte {}, command {}: {}", offset, i, problem);
            }
            // A command is passed on and counted before the ones behind it are checked, so both
            // stand even when the block turns out faulty further on.
            if (visit) visit(name, header.firstMillis, command);
            ++summary.commands;
        }
        if (pos != raw.size()) return fmt::format("at byte {}: bytes after the commands", offset);
        // Files come in number order, so the first block read gives the oldest time; the newest is
        // a maximum.
        if (summary.oldestMillis == 0) summary.oldestMillis = header.firstMillis;
        summary.newestMillis = std::max(summary.newestMillis, header.firstMillis);
        offset += spool::kBlockHeaderSize + header.storedLength;
    }
    return {};
}

}  // namespace

SpoolSummary SurveySpool(const std::string& directory, const CommandVisitor& visit) {
    SpoolSummary summary;
    spool::Codec codec;
    std::vector<std::pair<uint64_t, std::string>> names;
    DIR* d = opendir(directory.c_str());
    if (d == nullptr) {
        summary.problems.push_back(fmt::format("{}: {}", directory, std::strerror(errno)));
        return summary;
    }
    while (const dirent* entry = readdir(d)) {
        if (auto seq = spool::DataFileNumber(entry->d_name))
            names.emplace_back(*seq, entry->d_name);
    }
    closedir(d);
    // Pairs compare by number first, so file 10 follows file 9 however the names are padded.
    std::sort(names.begin(), names.end());
    for (const auto& [seq, name] : names) {
        const std::string path = fmt::format("{}/{}", directory, name);
        // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO from blocking the open;
        // the fstat in SurveyFile then turns the FIFO away.
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            summary.problems.push_back(fmt::format("{}: {}", name, std::strerror(errno)));
            continue;
        }
        ++summary.files;
        if (std::string problem = SurveyFile(fd, name, codec, summary, visit); !problem.empty()) {
            summary.problems.push_back(fmt::format("{}: {}", name, problem));
        }
        close(fd);
    }
    return summary;
}

}  // namespace tolvaren::tools
