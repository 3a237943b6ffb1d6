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
#include <span>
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

// Whose command an entry is: a slave's connection and the peer user that holds it. The queue only
// carries it; the record queue's keeper counts entries against it.
struct Owner {
    uint32_t user = 0;
    uint64_t connection = 0;  // 0: nobody's (snapshots, entries the writer took)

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
    Owner owner;
    int64_t queuedMillis = 0;  // when it was queued (Unix epoch ms); 0: not told
    ZerazHandler handler;      // for one request whose response is awaited
};

// The memory an entry holds while queued: its buffer's capacity, which can be twice the frames'
// bytes after the buffer grew, and the entry itself. A queue's bound is on this, so that a full
// queue holds the memory its bound says.
inline size_t Footprint(const Outgoing& entry) {
    return entry.frames.capacity() + sizeof(Outgoing);
}

// Who keeps a queue's records (the record queue): told when the writer takes entries, it refills
// the queue as the writer drains it, and releases the entries it supplied once the kernel took
// them.
class QueueKeeper {
  public:
    virtual ~QueueKeeper() = default;
    virtual void Refill() = 0;
    // The writer took these entries from the front.
    virtual void Taken(std::span<Outgoing> entries) = 0;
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
    // Moves entries from the front to `batch` while their frames fit in `room` bytes, and one in
    // any case when `batch` is empty. Returns the frames' bytes moved.
    size_t Take(std::vector<Outgoing>& batch, size_t room);
    // Puts entries back at the front, in their order, whatever the bound.
    void PutBack(std::vector<Outgoing>::iterator first, std::vector<Outgoing>::iterator last);
    // Moves the entries that `pick` chooses to `out`, in their order.
    void TakeIf(std::vector<Outgoing>& out, const std::function<bool(const Outgoing&)>& pick);
    // Takes out the newest entry of `owner` among the newest `scan` entries; none when none of
    // those is its.
    std::optional<Outgoing> TakeNewestOf(const Owner& owner, size_t scan);
    // Drops the entries that are not durable.
    void DropTransient();
    void Clear();

    void SetKeeper(QueueKeeper* records) { keeper = records; }
    // For the writer: before it takes entries, and once the kernel took stored ones.
    void Refill() {
        if (keeper) keeper->Refill();
    }
    void StoredWritten(size_t count) {
        if (keeper && count > 0) keeper->Written(count);
    }

    // A cleared buffer to build the next entry in, with the capacity of one already written.
    base::Buffer SpareBuffer();
    void Recycle(base::Buffer&& buffer);
    // Gives the spare buffers' memory back.
    void ReleaseSpares();

  private:
    std::deque<Outgoing> entries;
    size_t bytes = 0;
    std::vector<base::Buffer> spares;
    size_t spareBytes = 0;  // the spares' capacity
    QueueKeeper* keeper = nullptr;
};

}  // namespace tolvaren::protocol
