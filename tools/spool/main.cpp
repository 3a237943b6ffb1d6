// tolvaren-spool: reads a spool directory without changing it. "verify" checks every file and exits
// non-zero on damage, "summary" counts what it holds, "dump" prints every command's records
// decoded, one line each.

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/node.h"
#include "common/raw_reader.h"
#include "common/records.h"
#include "common/spool_survey.h"
#include "protocol/frame.h"
#include "utils/failure.h"

namespace {

using namespace tolvaren;

// Checks or prints a spool directory by way of spool::Survey, which returns a Summary with totals
// and a list of problems. For "dump" main also passes a callback, and Survey hands it commands
// that DumpCommand splits into frames and decodes. All three modes then list the problems on
// standard error and take the exit status from them.
constexpr char kUsage[] = R"(usage: tolvaren-spool verify|summary|dump DIR

Reads the daemon's spool directory DIR without changing it.
  verify   checks every file, block and command; exit status 1 when anything is damaged
  summary  files, commands, bytes, and the times of the oldest and newest block
  dump     every spooled command's records, decoded, one line each
)";

std::string Time(int64_t millis) {
    // Zero stands for no time and prints as a dash instead of 1970.
    if (millis == 0) return "-";
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    // strftime has no milliseconds, so they are added here, padded to three digits: 1005 gives
    // 1970-01-01T00:00:01.005Z. The Z holds because gmtime_r yields UTC.
    return fmt::format("{}.{:03}Z", text, millis % 1000);
}

// Prints the records of one command's frames.
void DumpCommand(const std::string& file, uint64_t number, std::span<const uint8_t> command) {
    size_t pos = 0;
    while (pos < command.size()) {
        const size_t left = command.size() - pos;
        const protocol::FrameView head(command.data() + pos, left);
        const size_t frameSize = protocol::frame::LengthBytes + head.Length();
        if (left < protocol::frame::LengthBytes || frameSize > left) {
            fmt::print("{} #{}: frame cut short at byte {}\n", file, number, pos);
            return;
        }
        const protocol::FrameView f(command.data() + pos, frameSize);
        pos += frameSize;
        if (!f.IsRequest() || frameSize < protocol::frame::RequestParamAt ||
            f.Category() != protocol::CommandAgentData) {
            fmt::print("{} #{}: frame of {} bytes that is not a record\n", file, number, frameSize);
            continue;
        }
        tools::RawReader r(f.Tail(protocol::frame::RequestParamAt),
                           f.TailSize(protocol::frame::RequestParamAt));
        try {
            const tools::Record record = tools::ReadAgentData(f.Method(), r);
            fmt::print("{} #{} {} {}\n", file, number, record.kind, record.fields.Line());
        } catch (const utils::Failure& failure) {
            fmt::print("{} #{}: malformed record: {}\n", file, number, failure.what());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs(kUsage, argc == 2 && std::string_view(argv[1]) == "--help" ? stdout : stderr);
        return argc == 2 && std::string_view(argv[1]) == "--help" ? 0 : 2;
    }
    const std::string_view what = argv[1];
    const std::string directory = argv[2];
    tools::SpoolSummary summary;
    if (what == "dump") {
        uint64_t number = 0;
        summary = tools::SurveySpool(
            directory, [&](const std::string& file, int64_t, std::span<const uint8_t> command) {
                DumpCommand(file, ++number, command);
            });
    } else if (what == "verify" || what == "summary") {
        summary = tools::SurveySpool(directory);
    } else {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (what == "summary") {
        fmt::print("files={} commands={} bytes={} oldest={} newest={}\n", summary.files,
                   summary.commands, summary.bytes, Time(summary.oldestMillis),
                   Time(summary.newestMillis));
    }
    for (const std::string& problem : summary.problems)
        fmt::print(stderr, "damaged: {}\n", problem);
    if (what == "verify" && summary.problems.empty()) {
        fmt::print("ok: {} files, {} commands\n", summary.files, summary.commands);
    }
    return summary.problems.empty() ? 0 : 1;
}
