/*
 * Gathers findings about a configuration file as text lines, first from reading it, then from
 * checks on the host and a trial build of the TLS context, prints them and turns an empty list
 * into exit status 0.
 */
#include "check_config.h"

#include <vector>

#include <fmt/format.h>

#include "protocol/tls.h"
#include "utils/config.h"
#include "utils/failure.h"

namespace tolvaren {
namespace {

// The CA, certificate and key files read and parsed as the link does at each connection attempt.
std::vector<std::string> CheckTlsFiles(const utils::Config& config) {
    std::vector<std::string> lines;
    if (!config.ServerTls) return lines;
    std::vector<std::string> warnings;
    try {
        // The context built is discarded; only whether building it throws, and its warnings,
        // matter here.
        protocol::MakeTlsContext(protocol::TlsSettingsOf(config), warnings);
    } catch (const utils::Failure& failure) {
        lines.push_back(fmt::format(
            "config warning: {}; no connection to the data server can be made", failure.what()));
    }
    for (const std::string& warning : warnings) lines.push_back("config warning: " + warning);
    return lines;
}

}  // namespace

int CheckConfigCommand(const std::string& path, std::FILE* out) {
    const utils::ConfigRead read = utils::ReadConfig(path);
    std::vector<std::string> lines = read.Lines();
    // Without a readable file there are no settings to check, so only the read's own lines remain.
    if (!read.Unreadable()) {
        for (const utils::ConfigFinding& finding : utils::CheckOnHost(read.config))
            lines.push_back(finding.Line());
        for (std::string& line : CheckTlsFiles(read.config)) lines.push_back(std::move(line));
    }
    for (const std::string& line : lines) fmt::print(out, "{}\n", line);
    if (!lines.empty()) return 1;
    fmt::print(out, "config ok: {}\n", path);
    return 0;
}

}  // namespace tolvaren
