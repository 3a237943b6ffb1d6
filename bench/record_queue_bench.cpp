// The record queue's push path, paid once per transaction: a session's writer that keeps up, and
// a full queue during an outage where a flooder gives way to a quiet agent.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "link/record_queue.h"
#include "protocol/outgoing.h"
#include "utils/stats.h"

namespace {

using namespace tolvaren;

// About the size of a standard transaction's frames.
constexpr size_t kCommandBytes = 2048;

base::Buffer Command(link::RecordQueue& queue) {
    base::Buffer frames = queue.SpareBuffer();
    frames.resize(kCommandBytes, 1);
    return frames;
}

// Pushes with a session up, and a write every 64 commands, as a writer that keeps up does.
void BM_RecordQueuePushWithASession(benchmark::State& state) {
    utils::Stats stats;
    link::RecordQueue queue(stats, size_t{64} * 1024 * 1024);
    queue.SessionBegan();
    protocol::OutgoingQueue& entries = queue.Entries();
    std::vector<protocol::Outgoing> batch;
    const protocol::Owner owner{.user = 1, .connection = 1};
    size_t pushed = 0;
    for (auto _ : state) {
        queue.PushCommand(Command(queue), true, owner);
        if (++pushed % 64 == 0) {
            entries.Refill();
            entries.Take(batch, SIZE_MAX);
            entries.StoredWritten(0);
            for (protocol::Outgoing& entry : batch) entries.Recycle(std::move(entry.frames));
            batch.clear();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RecordQueuePushWithASession);

// An outage with the queue full of one flooder's commands: each flooder push is dropped, each
// quiet one makes the flooder's newest give way.
void BM_RecordQueuePushWhenFull(benchmark::State& state) {
    utils::Stats stats;
    link::RecordQueue queue(stats, size_t{4} * 1024 * 1024);
    const protocol::Owner flooder{.user = 1, .connection = 1};
    const protocol::Owner quiet{.user = 2, .connection = 2};
    while (queue.PushCommand(Command(queue), false, flooder)) {
    }
    size_t pushed = 0;
    for (auto _ : state) {
        queue.PushCommand(Command(queue), false, ++pushed % 2 == 0 ? quiet : flooder);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RecordQueuePushWhenFull);

}  // namespace
