#include "link/record_queue.h"

#include <algorithm>

#include "utils/bounds.h"
#include "utils/stats.h"

namespace tolvaren::link {

namespace {

// A command that will wait in the queue keeps slack up to an eighth of its frames; trimming costs
// one copy of the frames, paid only while there is no session or the writer is behind.
constexpr size_t kQueuedSlackDivisor = 8;

}  // namespace

size_t RecordQueue::bound(bool sessionUp) const {
    // While a session is up the queue only smooths the writes, and it holds at least what a
    // healthy link ever has waiting.
    return sessionUp ? std::max(outageBytes, utils::kMaxQueuedWriteBytes) : outageBytes;
}

bool RecordQueue::PushCommand(base::Buffer&& frames, bool sessionUp) {
    if (frames.empty()) {
        entries.Recycle(std::move(frames));
        return true;
    }
    const size_t size = frames.size();
    // A command that will wait (out an outage, or behind a writer that is behind) gives back its
    // buffer's slack (a grown or reused buffer can hold twice its frames), so that the queue's
    // bound holds as many commands as it can.
    if ((!sessionUp || Behind()) && frames.capacity() - size > size / kQueuedSlackDivisor) {
        frames.shrink_to_fit();
    }
    if (entries.Push(protocol::Outgoing(std::move(frames), true), bound(sessionUp))) return true;
    ++dropped.commands;
    dropped.bytes += size;
    utils::stats.Drop(utils::DropCause::QueueFull);
    return false;
}

bool RecordQueue::PushSnapshot(base::Buffer&& frames) {
    if (frames.empty()) return true;
    return entries.Push(protocol::Outgoing(std::move(frames)), bound(true));
}

RecordQueue::Dropped RecordQueue::SessionBegan() {
    if (!KeepsCommands()) entries.Clear();
    const Dropped was = dropped;
    dropped = {};
    return was;
}

void RecordQueue::SessionEnded() {
    if (KeepsCommands()) {
        entries.DropTransient();
    } else {
        entries.Clear();
    }
}

}  // namespace tolvaren::link
