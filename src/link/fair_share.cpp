/*
 * Keeps byte accounts per user and connection and picks from them who gives way when a push does
 * not fit. SpoolShares feeds its accounts from segments, charging owners as commands are spooled
 * and releasing a segment's owners once its last command has gone. Both forms of WhoGivesWay run
 * one template, over memory's accounts alone or over a view that adds the spool's.
 */
#include "link/fair_share.h"

#include <algorithm>

namespace tolvaren::link {

// Accounts already open keep their entry once the bound is reached; only newcomers are redirected.
// The shared account comes on top of the bound: with a bound of 2, a third and a fourth user land
// in one third entry. A later Remove must name the owner returned here.
protocol::Owner Accounts::Add(protocol::Owner owner, uint64_t bytes) {
    if (users.size() >= userBound && !users.contains(owner.user)) owner.user = kOtherUsers;
    Share& user = users[owner.user];
    if (user.connections.size() >= connectionBound && !user.connections.contains(owner.connection))
        owner.connection = kOtherConnections;
    user.bytes += bytes;
    user.connections[owner.connection] += bytes;
    return owner;
}

// Requires an owner as Add returned it and no more bytes than its account holds: both lookups are
// taken to succeed. Accounts reaching zero are erased, which frees a place under the bounds.
void Accounts::Remove(const protocol::Owner& owner, uint64_t bytes) {
    const auto user = users.find(owner.user);
    user->second.bytes -= bytes;
    const auto connection = user->second.connections.find(owner.connection);
    connection->second -= bytes;
    if (connection->second == 0) user->second.connections.erase(connection);
    if (user->second.bytes == 0) users.erase(user);
}

uint64_t Accounts::UserBytes(uint32_t user) const {
    const auto it = users.find(user);
    return it == users.end() ? 0 : it->second.bytes;
}

uint64_t Accounts::OwnerBytes(const protocol::Owner& owner) const {
    const auto user = users.find(owner.user);
    if (user == users.end()) return 0;
    const auto connection = user->second.connections.find(owner.connection);
    return connection == user->second.connections.end() ? 0 : connection->second;
}

// A bound of 1 GiB gives segments of 16 MiB; 1 MiB would give 16 KiB and is raised to 64 KiB.
SpoolShares::SpoolShares(uint64_t maxBytes)
    : segmentBytes(std::max(maxBytes / kSpoolShareSegments, kMinSpoolShareSegmentBytes)) {}

void SpoolShares::Add(const protocol::Owner& owner, size_t bytes) {
    ++commands;
    const bool open = !segments.empty() && segments.back().bytes < segmentBytes &&
                      segments.back().owners.size() < kMaxSegmentOwners;
    if (!open && (segments.empty() || segments.size() < kMaxSpoolShareSegments)) {
        segments.emplace_back();
    }
    Segment& last = segments.back();
    ++last.commands;
    last.bytes += bytes;
    // A command with connection 0 counts in its segment but is charged to nobody.
    if (owner.connection == 0) return;
    if (!last.owners.contains(owner) && last.owners.size() >= kMaxSegmentOwners) return;
    last.owners[owner] += bytes;
    // These accounts are built without bounds, so the owner is never redirected and release can
    // use the segment's key.
    accounts.Add(owner, bytes);
}

void SpoolShares::release(const Segment& segment) {
    for (const auto& [owner, bytes] : segment.owners) accounts.Remove(owner, bytes);
}

// With segments of 3 and 5 commands, a count of 4 releases the first and leaves the second 4
// commands, its owners still charged in full. A count beyond what is held stops at empty.
void SpoolShares::Remove(uint64_t count) {
    while (count > 0 && !segments.empty()) {
        Segment& first = segments.front();
        const uint64_t gone = std::min(count, first.commands);
        first.commands -= gone;
        commands -= gone;
        count -= gone;
        if (first.commands == 0) {
            release(first);
            segments.pop_front();
        }
    }
}

void SpoolShares::Reconcile(uint64_t held) {
    if (held < commands) {
        Remove(commands - held);
    } else if (held > commands) {
        // With 7 counted and 10 held, 3 ownerless commands go in front, so later removals use them
        // up first.
        Segment earlier;
        earlier.commands = held - commands;
        segments.push_front(std::move(earlier));
        commands = held;
    }
}

namespace {

// What memory and the spool hold together, in the shape of one set of accounts. A user or a
// connection in both is visited twice, with the same sum: the rule looks for the most and for
// whether one holds more, which a second visit does not change.
struct Together {
    const Accounts& memory;
    const Accounts& spooled;

    uint64_t UserBytes(uint32_t user) const {
        return memory.UserBytes(user) + spooled.UserBytes(user);
    }
    uint64_t OwnerBytes(const protocol::Owner& owner) const {
        return memory.OwnerBytes(owner) + spooled.OwnerBytes(owner);
    }
    template <class Visit>
    void VisitUsers(Visit&& visit) const {
        const auto summed = [&](uint32_t user, uint64_t) { visit(user, UserBytes(user)); };
        memory.VisitUsers(summed);
        spooled.VisitUsers(summed);
    }
    template <class Visit>
    void VisitConnections(uint32_t user, Visit&& visit) const {
        const auto summed = [&](uint64_t connection, uint64_t) {
            visit(connection, OwnerBytes({.user = user, .connection = connection}));
        };
        memory.VisitConnections(user, summed);
        spooled.VisitConnections(user, summed);
    }
};

template <class Held>
std::optional<protocol::Owner> whoGivesWay(const Held& held, const protocol::Owner& pusher,
                                           uint64_t incoming) {
    // The first of those holding the most, in the order visited.
    std::optional<uint32_t> biggest;
    uint64_t biggestBytes = 0;
    held.VisitUsers([&](uint32_t user, uint64_t bytes) {
        if (!biggest || bytes > biggestBytes) {
            biggest = user;
            biggestBytes = bytes;
        }
    });
    if (!biggest) return std::nullopt;
    const uint64_t mine = held.UserBytes(pusher.user);
    protocol::Owner victim;
    // With 100 held by the biggest, 60 by the pusher's user and 30 incoming, 100 > 90 and the
    // biggest gives way; 40 incoming makes a tie, and the choice stays within the pusher's user.
    if (*biggest != pusher.user && biggestBytes > mine + incoming) {
        victim.user = *biggest;
    } else if (mine > 0) {
        victim.user = pusher.user;
    } else {
        return std::nullopt;
    }
    const bool within = victim.user == pusher.user;
    const uint64_t own = within ? held.OwnerBytes(pusher) : 0;
    // A flooder holding more than half of its user's share needs no walk of its connections.
    if (within && own * 2 > mine) return std::nullopt;
    std::optional<uint64_t> connection;
    uint64_t connectionBytes = 0;
    held.VisitConnections(victim.user, [&](uint64_t id, uint64_t bytes) {
        if (!connection || bytes > connectionBytes) {
            connection = id;
            connectionBytes = bytes;
        }
    });
    // The same strict test among the user's own connections: when the pusher holds 20 and brings
    // 10, a largest connection of 30 is spared and one of 31 gives way.
    if (within && (*connection == pusher.connection || connectionBytes <= own + incoming)) {
        return std::nullopt;
    }
    victim.connection = *connection;
    return victim;
}

}  // namespace

std::optional<protocol::Owner> WhoGivesWay(const Accounts& memory, const protocol::Owner& pusher,
                                           uint64_t incoming) {
    return whoGivesWay(memory, pusher, incoming);
}

std::optional<protocol::Owner> WhoGivesWay(const Accounts& memory, const SpoolShares& spooled,
                                           const protocol::Owner& pusher, uint64_t incoming) {
    return whoGivesWay(Together{.memory = memory, .spooled = spooled.Held()}, pusher, incoming);
}

}  // namespace tolvaren::link
