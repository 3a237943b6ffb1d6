#pragma once

// Frames waiting to be written to the data server. A slave's command is queued as one entry, whole
// or not at all, and written in the order queued; the stream and request ids are given when the
// entry is written, so an entry that a broken connection could not write can go out on the next.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "protocol/types/base/base.h"

namespace tolvaren::protocol {

class ZerazProtocol;

// Called for a server request or for the response to one of our requests, on the reading task,
// one after another. `param` is null when the message carries no value. The connection is passed
// in, so handlers need not capture it (a captured one would keep the connection alive forever).
using ZerazHandler = std::function<asio::awaitable<void>(
    std::shared_ptr<ZerazProtocol>, uint32_t requestId, const base::Type* param)>;

// Whose command an entry is: a slave's connection and the peer user that holds it. A full queue
// makes the user holding the most of it give way, and within a user the connection holding the
// most, so that one agent, or one user's agents, flooding cannot push a quiet agent's records out.
struct Owner {
    uint32_t user = 0;
    uint64_t connection = 0;  // 0: nobody's (snapshots, entries the writer gave back)

    bool operator==(const Owner&) const = default;
};

struct Outgoing {
    enum class Ids { Assign, AsGiven };

    Outgoing() = default;
    explicit Outgoing(base::Buffer written, bool kept = false, Ids ids = Ids::Assign)
        : frames(std::move(written)), durable(kept), assignIds(ids == Ids::Assign) {}

    base::Buffer frames;    // whole frames, back to back
    bool durable = false;   // a slave's command: kept when the connection breaks
    bool assignIds = true;  // false: the frames carry their ids (or need none) already
    bool stored = false;    // came from the queue's backing store, which releases it once written
    Owner owner;            // an owned entry counts against its owner's share of the queue
    int64_t queuedMillis = 0;  // when it was queued (Unix epoch ms); 0: not told
    ZerazHandler handler;      // for one request whose response is awaited
};

// The memory an entry holds while queued: its buffer's capacity, which can be twice the frames'
// bytes after the buffer grew, and the entry itself. A queue's bound is on this, so that a full
// queue holds the memory its bound says.
inline size_t Footprint(const Outgoing& entry) {
    return entry.frames.capacity() + sizeof(Outgoing);
}

// A full queue looks this far back from its newest entry for the entries of the owner that gives
// way: a flooder still sending has its newest there, and a push that finds none is dropped
// rather than paying a walk of the whole queue.
inline constexpr size_t kGiveWayScan = 4096;
// Owners tracked at once. Past them a user's further connections share one account, and further
// users share one: those are counted together, which costs them fairness but not the queue its
// bound. The per-user figure is the agent connections one peer user may hold, the user figure far
// more peer users than a host runs agents as.
inline constexpr size_t kMaxConnectionsPerUser = 1024;
inline constexpr size_t kMaxUsers = 1024;
// The shared accounts of those past the bounds.
inline constexpr uint64_t kOtherConnections = UINT64_MAX;
inline constexpr uint32_t kOtherUsers = UINT32_MAX - 1;

// What stands behind a queue (a disk store): it refills the queue as the writer drains it, and
// releases the entries it supplied once the kernel took them.
class QueueBacking {
  public:
    virtual ~QueueBacking() = default;
    virtual void Refill() = 0;
    // `count` stored entries, the oldest handed out, were written.
    virtual void Written(size_t count) = 0;
};

class OutgoingQueue {
  public:
    bool Empty() const { return entries.empty(); }
    size_t Size() const { return entries.size(); }
    // The footprint of the entries held.
    size_t Bytes() const { return bytes; }
    // When the oldest entry held that tells it was queued; 0: none.
    int64_t OldestMillis() const {
        for (const Outgoing& entry : entries)
            if (entry.queuedMillis != 0) return entry.queuedMillis;
        return 0;
    }

    // Appends the entry unless the footprint held would pass `bound`; false when it was not
    // queued.
    bool Push(Outgoing&& entry, size_t bound);
    // For a full queue: takes out the newest entry of the owner that should give way to
    // `pusher`, who brings `incoming` bytes: the user holding the most, when that is not the
    // pusher's and holds more than the pusher's user would; else, within the pusher's user, the
    // connection holding the most, on the same terms. None when the pusher is the one to give way
    // (or the other's newest entry is not among the newest kGiveWayScan entries).
    std::optional<Outgoing> GiveWay(const Owner& pusher, size_t incoming);
    // The bytes of the footprint held by a user, and by one of its connections.
    size_t UserBytes(uint32_t user) const;
    size_t OwnerBytes(const Owner& owner) const;
    // Calls `visit` for each user holding entries, and for each connection of `user` holding
    // entries, with the footprint held.
    void VisitUsers(const std::function<void(uint32_t, size_t)>& visit) const;
    void VisitConnections(uint32_t user, const std::function<void(uint64_t, size_t)>& visit) const;
    // Moves entries from the front to `batch` while their frames fit in `room` bytes, and one in
    // any case when `batch` is empty. Returns the frames' bytes moved.
    size_t Take(std::vector<Outgoing>& batch, size_t room);
    // Puts entries back at the front, in their order, whatever the bound.
    void PutBack(std::vector<Outgoing>::iterator first, std::vector<Outgoing>::iterator last);
    // Puts entries taken by TakeIf back at the front, in their order, each counted against its
    // owner again.
    void Restore(std::vector<Outgoing>::iterator first, std::vector<Outgoing>::iterator last);
    // Moves the entries that `pick` chooses to `out`, in their order; they keep their owner.
    void TakeIf(std::vector<Outgoing>& out, const std::function<bool(const Outgoing&)>& pick);
    // Drops the entries that are not durable.
    void DropTransient();
    void Clear();

    void SetBacking(QueueBacking* store) { backing = store; }
    // For the writer: before it takes entries, and once the kernel took stored ones.
    void Refill() {
        if (backing) backing->Refill();
    }
    void StoredWritten(size_t count) {
        if (backing && count > 0) backing->Written(count);
    }

    // A cleared buffer to build the next entry in, with the capacity of one already written.
    base::Buffer SpareBuffer();
    void Recycle(base::Buffer&& buffer);
    // Gives the spare buffers' memory back.
    void ReleaseSpares();

  private:
    struct Share {
        size_t bytes = 0;
        std::unordered_map<uint64_t, size_t> connections;
    };
    // Counts an owned entry against its owner; an owner past the bounds on those tracked is
    // folded into a shared one first.
    void own(Outgoing& entry);
    // Ends the entry's account (the entry still names its owner).
    void disown(Outgoing& entry);

    std::deque<Outgoing> entries;
    size_t bytes = 0;
    // Only owners with entries queued.
    std::unordered_map<uint32_t, Share> users;
    std::vector<base::Buffer> spares;
    size_t spareBytes = 0;  // the spares' capacity
    QueueBacking* backing = nullptr;
};

}  // namespace tolvaren::protocol
