#pragma once

#include <cstdint>

#include <simdjson.h>

#include "agent/intake/budget.h"
#include "agent/intake/new_data.h"
#include "agent/intake/registry.h"
#include "agent/intake/text_storage.h"
#include "utils/bounds.h"
#include "utils/buffered_reader.h"
#include "utils/stats.h"

namespace tolvaren::link {
class Link;
}

namespace tolvaren::intake {

// What every slave shares: the read buffers, the memory budget, the JSON parser, the text storage,
// the decode state, the registry, the arrival counts, and the link their commands go to. One
// thread runs every slave, and a command uses the parser and the decode state only before it
// first suspends, so one of each serves all.
struct SlaveCommons {
    SlaveCommons(link::Link& dataServer, utils::Stats& counters, int16_t instance,
                 MemoryBounds memory = {})
        : link(dataServer),
          stats(counters),
          budget(memory, &readBuffers, counters.slavesClosedForMemory),
          registry(counters),
          instanceId(instance) {}
    SlaveCommons(const SlaveCommons&) = delete;
    SlaveCommons& operator=(const SlaveCommons&) = delete;

    // The parsers grow to the largest parameter they read (tens of bytes for each byte of a
    // parameter of up to 16 MiB) and keep it: after a parameter past kSlaveParamKeepCapacity
    // their memory is given back, so that one burst does not keep it for the daemon's life.
    void AfterParameter(size_t bytes) {
        if (bytes <= utils::kSlaveParamKeepCapacity) return;
        jsonParser = simdjson::dom::parser{};
        decoding.kernel->Release();
    }

    link::Link& link;
    utils::Stats& stats;
    // Declared before the registry, whose slaves give their buffers back when they go.
    utils::ReadBufferPool readBuffers{utils::kSlaveReadBufferSize, utils::kSpareSlaveReadBuffers};
    // Likewise: each slave's account leaves it when the slave goes.
    MemoryBudget budget;
    simdjson::dom::parser jsonParser;
    TextStorage texts;
    DecodeState decoding;
    Registry registry;
    Arrivals arrivals;
    // The instance id of the running configuration; a reload may change it.
    int16_t instanceId;
    // Numbers the slaves' connections for the record queue: a gone slave's commands may still
    // wait when a new slave takes its place in memory, so an address would not do.
    uint64_t connectionsNumbered = 0;
};

}  // namespace tolvaren::intake
