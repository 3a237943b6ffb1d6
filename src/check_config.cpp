#include "check_config.h"

#include <vector>

#include <fmt/format.h>

#include "utils/config.h"

namespace tolvaren {

int CheckConfigCommand(const std::string& path, std::FILE* out) {
    const utils::ConfigRead read = utils::ReadConfig(path);
    std::vector<std::string> lines = read.Lines();
    if (!read.Unreadable())
        for (const utils::ConfigFinding& finding : utils::CheckOnHost(read.config))
            lines.push_back(finding.Line());
    for (const std::string& line : lines) fmt::print(out, "{}\n", line);
    if (!lines.empty()) return 1;
    fmt::print(out, "config ok: {}\n", path);
    return 0;
}

}  // namespace tolvaren
