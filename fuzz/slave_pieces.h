#pragma once

// What a slave and the link need of the daemon, built as the daemon builds them, for the fuzz
// targets that run slaves in-process.

#include <string>
#include <utility>

#include "agent/intake/commons.h"
#include "harness.h"
#include "link_probe.h"
#include "utils/bounds.h"
#include "utils/stats.h"

namespace tolvaren::fuzz {

struct SlavePieces {
    explicit SlavePieces(size_t outageBufferBytes = utils::kDefaultOutageBufferBytes,
                         std::string configPath = {})
        : link(Env().io, stats,
               link::Settings{.identity = {.configPath = std::move(configPath)},
                              .outageBufferBytes = outageBufferBytes}),
          slaves(link, stats, 0) {}

    utils::Stats stats;
    link::ProbedLink link;
    intake::SlaveCommons slaves;
};

}  // namespace tolvaren::fuzz
