#pragma once

// The records on their way to the data server and the policy that keeps them: slaves' commands are
// kept across an outage up to `outage_buffer_kib`, the loops' snapshots only while a session is up,
// and what does not fit is dropped whole and counted.
//
// With a spool, commands that would overflow the memory queue go to disk instead, and the order
// stays first in first out: once the spool holds anything, newer commands go to it too until it is
// empty again, and the session's writer is fed from memory, which is refilled from the spool in
// bounded batches as it drains. A command read from the spool leaves it (is committed) only once
// the kernel took it, so a crash repeats at most the commands of one write. With a writer that
// keeps up nothing touches the disk.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link/command_rate.h"
#include "link/fair_share.h"
#include "link/loss_report.h"
#include "protocol/outgoing.h"
#include "protocol/types/base/base.h"
#include "spool/spool.h"
#include "utils/stats.h"

namespace tolvaren::link {

// About one gather write of the session's writer: more than this waiting means the writer is
// behind, and slaves then let it run after each command.
inline constexpr size_t kWriterBehindBytes = 1024 * 1024;

// A queue that held more than this gives its memory back to the system once it drained: the
// allocator keeps freed memory for the process otherwise, and an outage would leave the daemon at
// its peak for good.
inline constexpr size_t kSwollenBytes = 4 * 1024 * 1024;
// Drained: no more than a few writes' worth of snapshots waits.
inline constexpr size_t kDrainedBytes = 256 * 1024;

// The spool is read into memory this much at a time: a few writes' worth, so that the writer never
// waits on the disk and the memory it costs stays small.
inline constexpr size_t kSpoolRefillBytes = 512 * 1024;
// A spool made unavailable by a disk fault is tried again this often.
inline constexpr std::chrono::seconds kSpoolRetryPeriod{5};

struct SpoolSettings {
    std::string directory;
    uint64_t maxBytes = spool::kDefaultMaxBytes;
};

class RecordQueue : private protocol::QueueKeeper {
  public:
    // `outageLimit`: what the queue may hold without a session; 0 keeps nothing across an outage
    // (unless a spool keeps it). Drops are counted in `counters`.
    RecordQueue(utils::Stats& counters, size_t outageLimit,
                std::optional<SpoolSettings> spoolSettings = {});
    ~RecordQueue() override;
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    // The entries, for the session's writer (which takes from the front and gives back what it
    // could not write).
    protocol::OutgoingQueue& Entries() { return entries; }
    const protocol::OutgoingQueue& Entries() const { return entries; }

    // Whether commands are kept while there is no session.
    bool KeepsCommands() const { return outageBytes > 0 || spool; }
    size_t OutageBytes() const { return outageBytes; }
    // Whether more than one write's worth waits for a session's writer.
    bool Behind() const { return entries.Bytes() >= kWriterBehindBytes; }

    // A cleared buffer to build the next entry in, with the capacity of one already written.
    base::Buffer SpareBuffer() { return entries.SpareBuffer(); }

    // Queues a slave's command whole; false when it was dropped (and counted) for want of room.
    // When memory is full, an owned command makes the owner holding the most give way (see
    // WhoGivesWay): its newest commands in memory are dropped and counted, and the
    // pushing owner's own command is dropped only when it holds the most itself. Commands already
    // in the spool stay (it is first in first out): once it is down to its reserve (see
    // kSpoolFairReserveFraction), the owner holding the most of memory and spool loses its new
    // commands instead, and a full spool drops what comes.
    bool PushCommand(base::Buffer&& frames, bool sessionUp, protocol::Owner owner = {});
    // Queues a snapshot of the loops; the caller queues one only while a session is up.
    bool PushSnapshot(base::Buffer&& frames);

    // Where drops are told; none: only counted.
    void SetLossReport(LossReport* report) { losses = report; }

    // A session began: what waited for it goes first.
    void SessionBegan();
    // The session ended: snapshots describe a moment that has passed; commands wait for the next
    // session when the queue keeps them.
    void SessionEnded();

    // Whether the queue held more than kSwollenBytes since it last gave its memory back.
    bool Swollen() const { return swollen; }
    // Once a swollen queue drained (and the spool with it), gives the memory back, once; true
    // when it did.
    bool GiveBackIfDrained();

    // ---- For operators ----
    // When the oldest command or snapshot waiting, in memory or in the spool, came (Unix epoch
    // ms); nullopt when none waits.
    std::optional<int64_t> OldestMillis() const;
    // Bytes the memory queue and the spool could still take without a session.
    uint64_t FreeBytes() const;
    // Bytes per second of slaves' commands offered over the last minute.
    double CommandRate(int64_t nowMillis) const { return rate.PerSecond(nowMillis); }

    // ---- The spool ----
    const spool::Spool* Spool() const { return spool.get(); }
    // Opens the spool; what its recovery found, for the log.
    std::vector<spool::Finding> OpenSpool();
    // Each second: writes out and syncs what the spool holds in memory, and tries an unavailable
    // spool again every kSpoolRetryPeriod. Returns what a recovery or a read found.
    std::vector<spool::Finding> Tick(std::chrono::steady_clock::time_point now);
    // At stop: the commands waiting in memory go to the spool, in order, until `deadline`; then
    // the spool is synced. Returns what was kept (commands already read from the spool stay
    // there and are not counted).
    using Dropped = LossReport::Counts;
    Dropped KeepForStop(std::chrono::steady_clock::time_point deadline);

  private:
    size_t bound(bool sessionUp) const;
    // Counts a command that was not kept, and keeps its buffer for the next; always false.
    bool refuse(protocol::Outgoing&& entry);
    void drop(size_t size);
    // Drops the newest commands of the owners that give way to `entry` until it fits in `limit`;
    // false when it does not (what was dropped for it stays dropped).
    bool makeRoom(const protocol::Outgoing& entry, size_t limit);
    // Moves the commands waiting in memory to the spool, oldest first, until one would not go or
    // `deadline` passed; what stays keeps its place and its owner. Adds what went to `moved`;
    // false when some stayed.
    bool spill(std::chrono::steady_clock::time_point deadline, Dropped& moved);
    void Refill() override;
    void Taken(std::span<protocol::Outgoing> batch) override;
    void Written(size_t count) override;

    utils::Stats& stats;
    size_t outageBytes;
    protocol::OutgoingQueue entries;
    // What each owner holds of `entries`, and (`spooled`) of the spool.
    Accounts inMemory{kMaxUsers, kMaxConnectionsPerUser};
    LossReport* losses = nullptr;
    link::CommandRate rate;
    uint64_t spoolMaxBytes = 0;
    bool swollen = false;
    std::unique_ptr<spool::Spool> spool;
    SpoolShares spooled;
    std::chrono::steady_clock::time_point lastRetry;
};

}  // namespace tolvaren::link
