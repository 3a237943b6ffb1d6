/*
 * Holds entries in sending order under a memory bound and tracks how much of it their owners use.
 * Push charges an entry to its user and connection, Take hands entries out from the front and ends
 * those charges, and GiveWay compares the shares to choose whose newest entry is removed to make
 * room. Footprints are computed afresh from the buffer's capacity each time, so a queued entry's
 * buffer must not change. Written buffers return through Recycle and serve new entries through
 * SpareBuffer.
 */
#include "protocol/outgoing.h"

#include <algorithm>
#include <iterator>
#include <ranges>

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
    // A refused entry has not been moved from, so the caller still holds it and can push it again.
    if (bytes + footprint > bound) return false;
    bytes += footprint;
    own(entry);
    entries.push_back(std::move(entry));
    return true;
}

void OutgoingQueue::own(Outgoing& entry) {
    if (entry.owner.connection == 0) return;
    if (!users.contains(entry.owner.user) && users.size() >= kMaxUsers) {
        // The shared name is written into the entry itself, so that disown later finds the account
        // that was charged. A user already tracked keeps its own account even when the table is
        // full.
        entry.owner.user = kOtherUsers;
    }
    Share& user = users[entry.owner.user];
    if (!user.connections.contains(entry.owner.connection) &&
        user.connections.size() >= kMaxConnectionsPerUser) {
        entry.owner.connection = kOtherConnections;
    }
    const size_t footprint = Footprint(entry);
    user.bytes += footprint;
    user.connections[entry.owner.connection] += footprint;
}

// The entry must have been charged by own and still have the same capacity, since neither lookup
// is checked and the footprint is computed again.
void OutgoingQueue::disown(Outgoing& entry) {
    if (entry.owner.connection == 0) return;
    const auto user = users.find(entry.owner.user);
    const size_t footprint = Footprint(entry);
    user->second.bytes -= footprint;
    const auto connection = user->second.connections.find(entry.owner.connection);
    connection->second -= footprint;
    // A footprint includes sizeof(Outgoing), so the count reaches zero just when the last entry
    // goes, even one without frames.
    if (connection->second == 0) user->second.connections.erase(connection);
    if (user->second.bytes == 0) users.erase(user);
}

// The visitor must not push to or take from this queue, as that can invalidate the iteration.
void OutgoingQueue::VisitUsers(const std::function<void(uint32_t, size_t)>& visit) const {
    for (const auto& [user, share] : users) visit(user, share.bytes);
}

void OutgoingQueue::VisitConnections(uint32_t user,
                                     const std::function<void(uint64_t, size_t)>& visit) const {
    const auto it = users.find(user);
    if (it == users.end()) return;
    for (const auto& [connection, held] : it->second.connections) visit(connection, held);
}

size_t OutgoingQueue::UserBytes(uint32_t user) const {
    const auto it = users.find(user);
    return it == users.end() ? 0 : it->second.bytes;
}

size_t OutgoingQueue::OwnerBytes(const Owner& owner) const {
    const auto user = users.find(owner.user);
    if (user == users.end()) return 0;
    const auto connection = user->second.connections.find(owner.connection);
    return connection == user->second.connections.end() ? 0 : connection->second;
}

std::optional<Outgoing> OutgoingQueue::GiveWay(const Owner& pusher, size_t incoming) {
    if (users.empty()) return std::nullopt;
    const auto biggest = std::ranges::max_element(
        users, [](const auto& a, const auto& b) { return a.second.bytes < b.second.bytes; });
    Owner victim;
    // If the pusher's user holds 300 bytes and 100 come in, another user gives way at 401 but not
    // at 400, so the pusher's user never ends up above what the victim held.
    if (biggest->first != pusher.user &&
        biggest->second.bytes > UserBytes(pusher.user) + incoming) {
        victim.user = biggest->first;
    } else if (UserBytes(pusher.user) > 0) {
        victim.user = pusher.user;
    } else {
        return std::nullopt;
    }
    const Share& share = users.at(victim.user);
    const size_t mine = victim.user == pusher.user ? OwnerBytes(pusher) : 0;
    // A flooder holding more than half of its user's share needs no walk of its connections.
    if (victim.user == pusher.user && mine * 2 > share.bytes) return std::nullopt;
    // A share is erased with its last connection, so there is one to find here.
    const auto connection = std::ranges::max_element(
        share.connections, [](const auto& a, const auto& b) { return a.second < b.second; });
    if (victim.user == pusher.user &&
        (connection->first == pusher.connection || connection->second <= mine + incoming)) {
        return std::nullopt;
    }
    victim.connection = connection->first;
    const size_t scan = std::min(entries.size(), kGiveWayScan);
    // The search runs from the newest entry back, so the victim's older entries keep their place.
    for (size_t i = 0; i < scan; ++i) {
        const auto it = entries.end() - 1 - static_cast<std::ptrdiff_t>(i);
        if (it->owner != victim) continue;
        Outgoing gone = std::move(*it);
        entries.erase(it);
        bytes -= Footprint(gone);
        disown(gone);
        return gone;
    }
    return std::nullopt;
}

size_t OutgoingQueue::Take(std::vector<Outgoing>& batch, size_t room) {
    size_t taken = 0;
    while (!entries.empty()) {
        const size_t size = entries.front().frames.size();
        // Room is counted in frame bytes, not footprint. With room for 100, entries of 60, 50 and
        // 10 yield only the first: stopping at the 50 keeps the order.
        if (!batch.empty() && taken + size > room) break;
        taken += size;
        bytes -= Footprint(entries.front());
        // What the writer takes is nobody's from now on: given back, it keeps its place.
        disown(entries.front());
        batch.push_back(std::move(entries.front()));
        entries.pop_front();
    }
    return taken;
}

// Take has already ended these entries' charges; clearing the owner keeps a later disown from
// subtracting bytes that no account holds.
void OutgoingQueue::PutBack(std::vector<Outgoing>::iterator first,
                            std::vector<Outgoing>::iterator last) {
    for (auto it = first; it != last; ++it) {
        bytes += Footprint(*it);
        it->owner = {};  // what comes back keeps its place
    }
    entries.insert(entries.begin(), std::make_move_iterator(first), std::make_move_iterator(last));
}

void OutgoingQueue::Restore(std::vector<Outgoing>::iterator first,
                            std::vector<Outgoing>::iterator last) {
    for (auto it = first; it != last; ++it) {
        bytes += Footprint(*it);
        own(*it);
    }
    entries.insert(entries.begin(), std::make_move_iterator(first), std::make_move_iterator(last));
}

void OutgoingQueue::TakeIf(std::vector<Outgoing>& out,
                           const std::function<bool(const Outgoing&)>& pick) {
    std::erase_if(entries, [&](Outgoing& entry) {
        // The predicate also does the accounting and the move, so what is erased afterwards is an
        // emptied entry.
        if (!pick(entry)) return false;
        bytes -= Footprint(entry);
        disown(entry);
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

// Emptying users ends all charges at once, without a disown for each entry; the spare buffers
// stay.
void OutgoingQueue::Clear() {
    entries.clear();
    bytes = 0;
    users.clear();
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
