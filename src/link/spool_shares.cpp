/*
 * Three tallies move together here: the command total, the queue of segments and the byte accounts
 * per user and connection. Add enters a command's bytes in the newest segment and in its owner's
 * accounts. Remove counts commands off the oldest segments, and release subtracts what an emptied
 * one recorded. Reconcile corrects the total at the old end, through Remove or with an ownerless
 * segment.
 */
#include "link/spool_shares.h"

#include <algorithm>

namespace tolvaren::link {

// A 1 MiB bound would give 16 KiB segments, so the minimum raises them to 64 KiB.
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
    // Connection 0 means no owner: the command still fills the segment, but no account changes.
    if (owner.connection == 0) return;
    if (!last.owners.contains(owner) && last.owners.size() >= kMaxSegmentOwners) return;
    last.owners[owner] += bytes;
    Share& user = users[owner.user];
    user.bytes += bytes;
    user.connections[owner.connection] += bytes;
}

void SpoolShares::release(const Segment& segment) {
    for (const auto& [owner, held] : segment.owners) {
        const auto user = users.find(owner.user);
        user->second.bytes -= held;
        const auto connection = user->second.connections.find(owner.connection);
        connection->second -= held;
        if (connection->second == 0) user->second.connections.erase(connection);
        if (user->second.bytes == 0) users.erase(user);
    }
}

void SpoolShares::Remove(uint64_t count) {
    while (count > 0 && !segments.empty()) {
        Segment& first = segments.front();
        // With segments of 3 and 5 commands, Remove(4) pops the first and leaves 4 in the second,
        // whose bytes all stay counted.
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
        // With 10 held and 7 counted, 3 go in front. If no segment existed, later Adds join this
        // one.
        Segment earlier;
        earlier.commands = held - commands;
        segments.push_front(std::move(earlier));
        commands = held;
    }
}

uint64_t SpoolShares::UserBytes(uint32_t user) const {
    const auto it = users.find(user);
    return it == users.end() ? 0 : it->second.bytes;
}

uint64_t SpoolShares::OwnerBytes(const protocol::Owner& owner) const {
    const auto user = users.find(owner.user);
    if (user == users.end()) return 0;
    const auto connection = user->second.connections.find(owner.connection);
    return connection == user->second.connections.end() ? 0 : connection->second;
}

void SpoolShares::VisitUsers(const std::function<void(uint32_t, uint64_t)>& visit) const {
    // `visit` must not call Add or Remove, which could invalidate this iteration.
    for (const auto& [user, share] : users) visit(user, share.bytes);
}

void SpoolShares::VisitConnections(uint32_t user,
                                   const std::function<void(uint64_t, uint64_t)>& visit) const {
    const auto it = users.find(user);
    if (it == users.end()) return;
    for (const auto& [connection, held] : it->second.connections) visit(connection, held);
}

}  // namespace tolvaren::link
