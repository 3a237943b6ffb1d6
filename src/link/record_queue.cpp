#include "link/record_queue.h"

#include <malloc.h>

#include <algorithm>

#include "utils/bounds.h"
#include "utils/stats.h"

namespace tolvaren::link {

namespace {

// A command that will wait in the queue keeps slack up to an eighth of its frames; trimming costs
// one copy of the frames, paid only while there is no session or the writer is behind.
constexpr size_t kQueuedSlackDivisor = 8;

int64_t NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

RecordQueue::RecordQueue(utils::Stats& counters, size_t outageLimit,
                         std::optional<SpoolSettings> spoolSettings)
    : stats(counters),
      outageBytes(outageLimit),
      shares(spoolSettings ? spoolSettings->maxBytes : spool::kDefaultMaxBytes) {
    if (spoolSettings) {
        spoolMaxBytes = spoolSettings->maxBytes;
        spool = std::make_unique<spool::Spool>(spoolSettings->directory,
                                               spool::Limits{.maxBytes = spoolSettings->maxBytes});
        entries.SetBacking(this);
    }
}

RecordQueue::~RecordQueue() {
    entries.SetBacking(nullptr);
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
    const int64_t now = NowMillis();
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
    // Without a session the spool is the queue, so that a crash loses at most what its memory
    // block holds (written out each second); with one, it takes only what memory cannot.
    if (spool && spool->Available() &&
        (!sessionUp || entries.Bytes() + footprint > limit || !spool->Empty() || newerInMemory)) {
        if (givesWayToTheReserve(owner, footprint)) {
            drop(size);
            entries.Recycle(std::move(entry.frames));
            return false;
        }
        // Order holds across the disk: what waits in memory goes before the first command spooled,
        // and what memory kept while the spool could not take it goes behind what it holds.
        const bool spilled = (!spool->Empty() && !newerInMemory) || spill();
        const spool::Outcome outcome =
            spilled ? spool->Append(entry.frames) : spool::Outcome::Unavailable;
        if (outcome == spool::Outcome::Stored) {
            shares.Add(owner, size);
            entries.Recycle(std::move(entry.frames));
            return true;
        }
        // A spool that still holds older commands would be overtaken by one kept in memory,
        // unless it failed: keeping then beats order.
        if (outcome != spool::Outcome::Unavailable && !spool->Empty()) {
            drop(size);
            entries.Recycle(std::move(entry.frames));
            return false;
        }
    }
    // Memory may have gone to the spool above: what fits is looked at again.
    const bool room =
        entries.Bytes() + footprint <= limit || (owner.connection != 0 && makeRoom(entry, limit));
    if (room) {
        newerInMemory = newerInMemory || (spool && !spool->Empty());
        entries.Push(std::move(entry), SIZE_MAX);
        swollen = swollen || entries.Bytes() > kSwollenBytes;
        return true;
    }
    drop(size);
    entries.Recycle(std::move(entry.frames));
    return false;
}

bool RecordQueue::givesWayToTheReserve(const protocol::Owner& pusher, size_t incoming) const {
    // The reserve is a fraction of what the spool can hold now: its bound, or less on a disk
    // that is nearly full.
    const uint64_t room = spool->Room();
    if (pusher.connection == 0 ||
        static_cast<double>(room) >=
            static_cast<double>(spool->Bytes() + room) * kSpoolFairReserveFraction) {
        return false;
    }
    // The rule of the memory queue's give-way, on what each holds in memory and on disk: another
    // user holding more than the pusher's would, else another connection of the pusher's user.
    const uint64_t mine = heldByUser(pusher.user);
    bool other = false;
    const auto user = [&](uint32_t id, uint64_t) {
        other = other || (id != pusher.user && heldByUser(id) > mine + incoming);
    };
    entries.VisitUsers(user);
    shares.VisitUsers(user);
    if (other) return false;
    const uint64_t own = heldBy(pusher);
    const auto connection = [&](uint64_t id, uint64_t) {
        other = other || (id != pusher.connection &&
                          heldBy({.user = pusher.user, .connection = id}) > own + incoming);
    };
    entries.VisitConnections(pusher.user, connection);
    shares.VisitConnections(pusher.user, connection);
    return !other;
}

uint64_t RecordQueue::heldBy(const protocol::Owner& owner) const {
    return entries.OwnerBytes(owner) + shares.OwnerBytes(owner);
}

uint64_t RecordQueue::heldByUser(uint32_t user) const {
    return entries.UserBytes(user) + shares.UserBytes(user);
}

bool RecordQueue::makeRoom(const protocol::Outgoing& entry, size_t limit) {
    const size_t footprint = protocol::Footprint(entry);
    if (footprint > limit) return false;
    while (entries.Bytes() + footprint > limit) {
        std::optional<protocol::Outgoing> gone = entries.GiveWay(entry.owner, footprint);
        if (!gone) return false;
        drop(gone->frames.size());
        entries.Recycle(std::move(gone->frames));
    }
    return true;
}

void RecordQueue::drop(size_t size) {
    if (losses) losses->Dropped(1, size);
    stats.Drop(utils::DropCause::QueueFull);
}

bool RecordQueue::spill() {
    std::vector<protocol::Outgoing> waiting;
    entries.TakeIf(waiting, [](const protocol::Outgoing& e) { return e.durable && !e.stored; });
    auto it = waiting.begin();
    for (; it != waiting.end(); ++it) {
        if (spool->Append(it->frames) != spool::Outcome::Stored) break;
        shares.Add(it->owner, it->frames.size());
        entries.Recycle(std::move(it->frames));
    }
    const bool all = it == waiting.end();
    if (all) newerInMemory = false;
    // What stays in memory stays its owners': the memory's fair share goes on applying to it.
    if (!all) entries.Restore(it, waiting.end());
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

void RecordQueue::Written(size_t count) {
    if (!spool) return;
    spool->Commit(count);
    if (spool->Empty()) newerInMemory = false;
    shares.Remove(count);
    shares.Reconcile(spool->Commands());
}

std::vector<spool::Finding> RecordQueue::OpenSpool() {
    if (!spool) return {};
    lastRetry = std::chrono::steady_clock::now();
    std::vector<spool::Finding> found = spool->Open();
    shares.Reconcile(spool->Commands());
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
    shares.Reconcile(spool->Commands());
    return found;
}

RecordQueue::StopKept RecordQueue::KeepForStop(std::chrono::steady_clock::time_point deadline) {
    StopKept out;
    if (!spool) return out;
    std::vector<protocol::Outgoing> waiting;
    entries.TakeIf(waiting, [](const protocol::Outgoing& e) { return e.durable && !e.stored; });
    auto it = waiting.begin();
    for (; it != waiting.end(); ++it) {
        if (!spool->Available()) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            out.why = "the time bound was reached";
            break;
        }
        const spool::Outcome outcome = spool->Append(it->frames);
        if (outcome != spool::Outcome::Stored) {
            out.why = outcome == spool::Outcome::Full ? "the spool is full" : "";
            break;
        }
        shares.Add(it->owner, it->frames.size());
        ++out.kept.commands;
        out.kept.bytes += it->frames.size();
    }
    if (!spool->Flush()) {
        // The memory block, the newest of what was kept among it, goes with the process.
        const uint64_t unwritten = spool->UnwrittenCommands();
        out.lost.commands += unwritten;
        out.lost.bytes += spool->UnwrittenBytes();
        out.kept.commands -= std::min(out.kept.commands, unwritten);
        out.kept.bytes -= std::min(out.kept.bytes, spool->UnwrittenBytes());
    }
    for (; it != waiting.end(); ++it) {
        ++out.lost.commands;
        out.lost.bytes += it->frames.size();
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
    entry.queuedMillis = NowMillis();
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
    if (!KeepsCommands()) entries.Clear();
}

void RecordQueue::SessionEnded() {
    if (KeepsCommands()) {
        entries.DropTransient();
    } else {
        entries.Clear();
    }
}

}  // namespace tolvaren::link
