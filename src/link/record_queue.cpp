#include "link/record_queue.h"

#include <malloc.h>

#include <algorithm>

#include "utils/bounds.h"
#include "utils/clock.h"
#include "utils/stats.h"

namespace tolvaren::link {

namespace {

// A command that will wait in the queue keeps slack up to an eighth of its frames; trimming costs
// one copy of the frames, paid only while there is no session or the writer is behind.
constexpr size_t kQueuedSlackDivisor = 8;

}  // namespace

RecordQueue::RecordQueue(utils::Stats& counters, size_t outageLimit,
                         std::optional<SpoolSettings> spoolSettings)
    : stats(counters),
      outageBytes(outageLimit),
      spooled(spoolSettings ? spoolSettings->maxBytes : spool::kDefaultMaxBytes) {
    if (spoolSettings) {
        spoolMaxBytes = spoolSettings->maxBytes;
        spool = std::make_unique<spool::Spool>(spoolSettings->directory,
                                               spool::Limits{.maxBytes = spoolSettings->maxBytes});
    }
    entries.SetKeeper(this);
}

RecordQueue::~RecordQueue() {
    entries.SetKeeper(nullptr);
}

size_t RecordQueue::bound(bool sessionUp) const {
    // While a session is up the queue only smooths the writes, and it holds at least what a
    // healthy link ever has waiting.
    return sessionUp ? std::max(outageBytes, utils::kMaxQueuedWriteBytes) : outageBytes;
}

bool RecordQueue::PushCommand(base::Buffer&& frames, bool sessionUp, protocol::Owner owner) {
    if (frames.empty()) {
        entries.Recycle(std::move(frames));
        return true;
    }
    const size_t size = frames.size();
    const int64_t now = utils::EpochMillis();
    rate.Add(now, size);
    // A command that will wait (out an outage, or behind a writer that is behind) gives back its
    // buffer's slack (a grown or reused buffer can hold twice its frames), so that the queue's
    // bound holds as many commands as it can.
    if ((!sessionUp || Behind()) && frames.capacity() - size > size / kQueuedSlackDivisor) {
        frames.shrink_to_fit();
    }
    protocol::Outgoing entry(std::move(frames), true);
    entry.owner = owner;
    entry.queuedMillis = now;
    const size_t footprint = protocol::Footprint(entry);
    const size_t limit = bound(sessionUp);

    // With a spool, what does not fit in memory goes to disk, and so does all that comes while the
    // disk holds any: first in first out across the two.
    if (spool && spool->Available() && (entries.Bytes() + footprint > limit || !spool->Empty())) {
        // Down to its reserve, the spool takes nothing more from the owner holding the most of
        // memory and spool together.
        if (owner.connection != 0 && DownToTheReserve(spool->Bytes(), spool->Room()) &&
            !WhoGivesWay(inMemory, spooled, owner, footprint)) {
            return refuse(std::move(entry));
        }
        // What waits in memory goes before the first command spooled.
        Dropped moved;
        const bool spilled =
            !spool->Empty() || spill(std::chrono::steady_clock::time_point::max(), moved);
        const spool::Outcome outcome =
            spilled ? spool->Append(entry.frames) : spool::Outcome::Unavailable;
        if (outcome == spool::Outcome::Stored) {
            spooled.Add(owner, size);
            entries.Recycle(std::move(entry.frames));
            return true;
        }
        // A spool that still holds older commands would be overtaken by one kept in memory,
        // unless it failed: keeping then beats order.
        if (outcome != spool::Outcome::Unavailable && !spool->Empty()) {
            return refuse(std::move(entry));
        }
    }

    // In memory (some may have gone to the spool above, so what fits is looked at again): when
    // full, the owner holding the most gives way to one holding less; nobody's command gives way.
    if (entries.Bytes() + footprint > limit && (owner.connection == 0 || !makeRoom(entry, limit))) {
        return refuse(std::move(entry));
    }
    if (entry.owner.connection != 0) entry.owner = inMemory.Add(entry.owner, footprint);
    entries.Push(std::move(entry), SIZE_MAX);
    swollen = swollen || entries.Bytes() > kSwollenBytes;
    return true;
}

bool RecordQueue::refuse(protocol::Outgoing&& entry) {
    drop(entry.frames.size());
    entries.Recycle(std::move(entry.frames));
    return false;
}

bool RecordQueue::makeRoom(const protocol::Outgoing& entry, size_t limit) {
    const size_t footprint = protocol::Footprint(entry);
    if (footprint > limit) return false;
    while (entries.Bytes() + footprint > limit) {
        const std::optional<protocol::Owner> victim = WhoGivesWay(inMemory, entry.owner, footprint);
        if (!victim) return false;
        std::optional<protocol::Outgoing> gone = entries.TakeNewestOf(*victim, kGiveWayScan);
        if (!gone) return false;
        inMemory.Remove(gone->owner, protocol::Footprint(*gone));
        drop(gone->frames.size());
        entries.Recycle(std::move(gone->frames));
    }
    return true;
}

void RecordQueue::drop(size_t size) {
    if (losses) losses->Dropped(1, size);
    stats.Drop(utils::DropCause::QueueFull);
}

bool RecordQueue::spill(std::chrono::steady_clock::time_point deadline, Dropped& moved) {
    std::vector<protocol::Outgoing> waiting;
    entries.TakeIf(waiting, [](const protocol::Outgoing& e) { return e.durable && !e.stored; });
    auto it = waiting.begin();
    for (; it != waiting.end(); ++it) {
        if (deadline != std::chrono::steady_clock::time_point::max() &&
            std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        if (spool->Append(it->frames) != spool::Outcome::Stored) break;
        if (it->owner.connection != 0) inMemory.Remove(it->owner, protocol::Footprint(*it));
        spooled.Add(it->owner, it->frames.size());
        ++moved.commands;
        moved.bytes += it->frames.size();
        entries.Recycle(std::move(it->frames));
    }
    // What stays in memory stays its owners': the memory's fair share goes on applying to it.
    const bool all = it == waiting.end();
    entries.PutBack(it, waiting.end());
    return all;
}

void RecordQueue::Refill() {
    if (!spool || spool->Empty() || entries.Bytes() >= kSpoolRefillBytes) return;
    std::vector<base::Buffer> read;
    spool->Read(read, kSpoolRefillBytes - entries.Bytes());
    for (base::Buffer& frames : read) {
        protocol::Outgoing entry(std::move(frames), true);
        entry.stored = true;
        entries.Push(std::move(entry), SIZE_MAX);
    }
}

void RecordQueue::Taken(std::span<protocol::Outgoing> batch) {
    // What the writer takes is nobody's from now on: given back, it keeps its place.
    for (protocol::Outgoing& entry : batch) {
        if (entry.owner.connection == 0) continue;
        inMemory.Remove(entry.owner, protocol::Footprint(entry));
        entry.owner = {};
    }
}

void RecordQueue::Written(size_t count) {
    if (!spool) return;
    spool->Commit(count);
    spooled.Remove(count);
    spooled.Reconcile(spool->Commands());
}

std::vector<spool::Finding> RecordQueue::OpenSpool() {
    if (!spool) return {};
    lastRetry = std::chrono::steady_clock::now();
    std::vector<spool::Finding> found = spool->Open();
    spooled.Reconcile(spool->Commands());
    return found;
}

std::vector<spool::Finding> RecordQueue::Tick(std::chrono::steady_clock::time_point now) {
    if (!spool) return {};
    std::vector<spool::Finding> found = spool->TakeFindings();
    if (spool->Available()) {
        spool->Flush();
    } else if (now - lastRetry >= kSpoolRetryPeriod && spool->Outstanding() == 0) {
        // Commands read from the spool and waiting in memory would be read again by a retry.
        lastRetry = now;
        std::vector<spool::Finding> more = spool->Retry();
        found.insert(found.end(), more.begin(), more.end());
    }
    spooled.Reconcile(spool->Commands());
    return found;
}

RecordQueue::Dropped RecordQueue::KeepForStop(std::chrono::steady_clock::time_point deadline) {
    Dropped kept;
    if (!spool || !spool->Available()) return kept;
    spill(deadline, kept);
    spool->Flush();
    return kept;
}

bool RecordQueue::PushSnapshot(base::Buffer&& frames) {
    if (frames.empty()) return true;
    protocol::Outgoing entry(std::move(frames));
    entry.queuedMillis = utils::EpochMillis();
    return entries.Push(std::move(entry), bound(true));
}

std::optional<int64_t> RecordQueue::OldestMillis() const {
    // The spool's commands are older than any kept in memory but those read from it, which it
    // still counts as held.
    std::optional<int64_t> oldest;
    if (spool && !spool->Empty()) oldest = spool->GetState().oldestMillis;
    if (const int64_t memory = entries.OldestMillis(); memory != 0)
        oldest = std::min(oldest.value_or(memory), memory);
    return oldest;
}

uint64_t RecordQueue::FreeBytes() const {
    uint64_t free = outageBytes > entries.Bytes() ? outageBytes - entries.Bytes() : 0;
    if (spool && spool->Available()) {
        const uint64_t held = spool->GetState().bytes;
        free += spoolMaxBytes > held ? spoolMaxBytes - held : 0;
    }
    return free;
}

bool RecordQueue::GiveBackIfDrained() {
    if (!swollen || entries.Bytes() > kDrainedBytes || (spool && !spool->Empty())) return false;
    swollen = false;
    entries.ReleaseSpares();
    ::malloc_trim(0);
    return true;
}

void RecordQueue::SessionBegan() {
    if (!KeepsCommands()) {
        entries.Clear();
        inMemory.Clear();
    }
}

void RecordQueue::SessionEnded() {
    if (KeepsCommands()) {
        entries.DropTransient();
    } else {
        entries.Clear();
        inMemory.Clear();
    }
}

}  // namespace tolvaren::link
