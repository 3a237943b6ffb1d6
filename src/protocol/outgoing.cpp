#include "protocol/outgoing.h"

#include <algorithm>
#include <iterator>

namespace tolvaren::protocol {

namespace {

// Buffers kept for reuse, so that a steady stream of commands allocates nothing: up to a write
// batch's worth of their capacity (a mebibyte), since a batch's buffers come back together after
// its write and the commands built meanwhile need as many. Thirty-two kept buffers left most of a
// flood's commands to allocate and grow a buffer of their own (malloc and free were 4 % of a
// 10-slave flood's samples). A buffer grown by one large command is not kept.
constexpr size_t kSpareBytes = size_t{1024} * 1024;
constexpr size_t kSpareBufferCapacity = size_t{64} * 1024;

}  // namespace

bool OutgoingQueue::Push(Outgoing&& entry, size_t bound) {
    const size_t footprint = Footprint(entry);
    if (bytes + footprint > bound) return false;
    bytes += footprint;
    entries.push_back(std::move(entry));
    return true;
}

std::optional<Outgoing> OutgoingQueue::TakeNewestOf(const Owner& owner, size_t scan) {
    const size_t scanned = std::min(entries.size(), scan);
    for (size_t i = 0; i < scanned; ++i) {
        const auto it = entries.end() - 1 - static_cast<std::ptrdiff_t>(i);
        if (it->owner != owner) continue;
        Outgoing gone = std::move(*it);
        entries.erase(it);
        bytes -= Footprint(gone);
        return gone;
    }
    return std::nullopt;
}

size_t OutgoingQueue::Take(std::vector<Outgoing>& batch, size_t room) {
    const size_t first = batch.size();
    size_t taken = 0;
    while (!entries.empty()) {
        const size_t size = entries.front().frames.size();
        if (!batch.empty() && taken + size > room) break;
        taken += size;
        bytes -= Footprint(entries.front());
        batch.push_back(std::move(entries.front()));
        entries.pop_front();
    }
    if (keeper && batch.size() > first) keeper->Taken(std::span(batch).subspan(first));
    return taken;
}

void OutgoingQueue::PutBack(std::vector<Outgoing>::iterator first,
                            std::vector<Outgoing>::iterator last) {
    for (auto it = first; it != last; ++it) bytes += Footprint(*it);
    entries.insert(entries.begin(), std::make_move_iterator(first), std::make_move_iterator(last));
}

void OutgoingQueue::TakeIf(std::vector<Outgoing>& out,
                           const std::function<bool(const Outgoing&)>& pick) {
    std::erase_if(entries, [&](Outgoing& entry) {
        if (!pick(entry)) return false;
        bytes -= Footprint(entry);
        out.push_back(std::move(entry));
        return true;
    });
}

void OutgoingQueue::DropTransient() {
    std::erase_if(entries, [this](Outgoing& entry) {
        if (entry.durable) return false;
        bytes -= Footprint(entry);
        return true;
    });
}

void OutgoingQueue::Clear() {
    entries.clear();
    bytes = 0;
}

base::Buffer OutgoingQueue::SpareBuffer() {
    if (spares.empty()) return {};
    base::Buffer buffer = std::move(spares.back());
    spares.pop_back();
    spareBytes -= buffer.capacity();
    return buffer;
}

void OutgoingQueue::Recycle(base::Buffer&& buffer) {
    const size_t capacity = buffer.capacity();
    // A buffer without capacity would add nothing to spareBytes, so such buffers could pile up
    // past any bound. A refused buffer stays with the caller.
    if (capacity == 0 || capacity > kSpareBufferCapacity || spareBytes + capacity > kSpareBytes) {
        return;
    }
    buffer.clear();
    spares.push_back(std::move(buffer));
    spareBytes += capacity;
}

void OutgoingQueue::ReleaseSpares() {
    // Swapping with an empty vector also frees the list's own storage, which clear would keep.
    std::vector<base::Buffer>().swap(spares);
    spareBytes = 0;
}

}  // namespace tolvaren::protocol
