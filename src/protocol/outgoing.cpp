#include "protocol/outgoing.h"

#include <algorithm>
#include <iterator>

namespace tolvaren::protocol {

namespace {

// Buffers kept for reuse, so that a steady stream of commands allocates nothing. A buffer grown
// by one large command is not kept.
constexpr size_t kSpareBuffers = 32;
constexpr size_t kSpareBufferCapacity = size_t{64} * 1024;

}  // namespace

bool OutgoingQueue::Push(Outgoing&& entry, size_t bound) {
    const size_t footprint = Footprint(entry);
    if (bytes + footprint > bound) return false;
    bytes += footprint;
    entries.push_back(std::move(entry));
    return true;
}

size_t OutgoingQueue::Take(std::vector<Outgoing>& batch, size_t room) {
    size_t taken = 0;
    while (!entries.empty()) {
        const size_t size = entries.front().frames.size();
        if (!batch.empty() && taken + size > room) break;
        taken += size;
        bytes -= Footprint(entries.front());
        batch.push_back(std::move(entries.front()));
        entries.pop_front();
    }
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
    return buffer;
}

void OutgoingQueue::Recycle(base::Buffer&& buffer) {
    if (spares.size() >= kSpareBuffers || buffer.capacity() > kSpareBufferCapacity) return;
    buffer.clear();
    spares.push_back(std::move(buffer));
}

}  // namespace tolvaren::protocol
