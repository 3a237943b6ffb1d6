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
    // disk holds any: first in first out across the two. Without a session the spool is the
    // queue, so that a crash loses at most what its memory block holds (written out each second).
    if (spool && spool->Available() &&
        (!sessionUp || entries.Bytes() + footprint > limit || !spool->Empty() || newerInMemory)) {
        // Down to its reserve, the spool takes nothing more from the owner holding the most of
        // memory and spool together.
        if (owner.connection != 0 && DownToTheReserve(spool->Bytes(), spool->Room()) &&
            !WhoGivesWay(inMemory, spooled, owner, footprint)) {
            return refuse(std::move(entry));
        }
        // What waits in memory goes before the first command spooled, and what memory kept while
        // the spool could not take it goes behind what it holds.
        Dropped moved;
        const bool spilled = (!spool->Empty() && !newerInMemory) ||
                             spill(std::chrono::steady_clock::time_point::max(), moved);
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
    newerInMemory = newerInMemory || (spool && !spool->Empty());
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
    if (all) newerInMemory = false;
    entries.PutBack(it, waiting.end());
    return all;
}

void RecordQueue::Refill() {
    // What was read and not written yet is the measure, not all memory holds: newer commands in
    // memory must not keep the spool's from being read ahead of them.
    if (!spool || spool->Empty() || spool->OutstandingBytes() >= kSpoolRefillBytes) return;
    std::vector<base::Buffer> read;
    if (spool->Read(read, kSpoolRefillBytes - spool->OutstandingBytes()) == 0) return;
    std::vector<protocol::Outgoing> newer;
    if (newerInMemory) {
        entries.TakeIf(newer, [](const protocol::Outgoing& e) { return e.durable && !e.stored; });
    }
    for (base::Buffer& frames : read) {
        protocol::Outgoing entry(std::move(frames), true);
        entry.stored = true;
        entries.Push(std::move(entry), SIZE_MAX);
    }
    for (protocol::Outgoing& entry : newer) entries.Push(std::move(entry), SIZE_MAX);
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
    if (spool->Empty()) newerInMemory = false;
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
    if (!spool->Available() && spoolWasAvailable) {
        // A fault since the last look: the first try comes a whole period after it.
        lastRetry = now;
        retryWait = kSpoolRetryPeriod;
    }
    if (spool->Available()) {
        spool->Flush();
    } else if (now - lastRetry >= retryWait && spool->Outstanding() == 0) {
        // Commands read from the spool and waiting in memory would be read again by a retry.
        lastRetry = now;
        std::vector<spool::Finding> more = spool->Retry();
        found.insert(found.end(), more.begin(), more.end());
        if (spool->Fault() == spool::Cause::Full) {
            retryWait = std::min(retryWait * 2, kSpoolFullRetryMaxPeriod);
        }
    }
    if (spool->Empty()) newerInMemory = false;
    spoolWasAvailable = spool->Available();
    spooled.Reconcile(spool->Commands());
    return found;
}

RecordQueue::StopKept RecordQueue::KeepForStop(std::chrono::steady_clock::time_point deadline) {
    StopKept out;
    if (!spool) return out;
    if (spool->Available() && !spill(deadline, out.kept) && spool->Available()) {
        out.why = std::chrono::steady_clock::now() >= deadline ? "the time bound was reached"
                                                               : "the spool is full";
    }
    if (!spool->Flush()) {
        // The memory block, the newest of what was kept among it, goes with the process.
        const uint64_t unwritten = spool->UnwrittenCommands();
        out.lost.commands += unwritten;
        out.lost.bytes += spool->UnwrittenBytes();
        out.kept.commands -= std::min(out.kept.commands, unwritten);
        out.kept.bytes -= std::min(out.kept.bytes, spool->UnwrittenBytes());
    }
    // What stays in memory goes with the process.
    std::vector<protocol::Outgoing> left;
    entries.TakeIf(left, [](const protocol::Outgoing& e) { return e.durable && !e.stored; });
    for (const protocol::Outgoing& entry : left) {
        ++out.lost.commands;
        out.lost.bytes += entry.frames.size();
    }
    if (out.lost.commands > 0 && out.why.empty()) {
        out.why = "spool unavailable: " + spool->GetState().unavailable;
    }
    stats.dropped[size_t(utils::DropCause::Stop)] += out.lost.commands;
    return out;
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
