#pragma once

// Who holds the commands kept, in memory and in the spool, and who gives way when they do not all
// fit: a full memory queue makes the user holding the most of it give way, and within a user the
// connection holding the most, so that one agent, or one user's agents, flooding cannot push a
// quiet agent's records out. Once the spool is down to its reserve, the same rule on memory and
// spool together decides whose new commands it still takes.
//
// The spool is append-only files read oldest first, and it can hold millions of commands: it keeps
// no owners, and no index of its commands is kept here. Commands are counted in segments instead,
// in the order they were spooled: each segment holds a count of commands and the bytes each owner
// put in it. The spool's commands leave it oldest first, so a commit of n commands takes n from
// the oldest segments, and a segment's bytes leave its owners' accounts once all its commands are
// gone. An owner's account is therefore never below what it holds, and above it by at most the
// part of one segment already sent.
//
// Commands spooled by an earlier run have no owner: they are counted, in a segment of nobody's,
// and keep their place. What the spool lost to damage is taken from the oldest segments.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>

#include "protocol/outgoing.h"

namespace tolvaren::link {

// A full queue looks this far back from its newest entry for the entries of the owner that gives
// way: a flooder still sending has its newest there, and a push that finds none is dropped
// rather than paying a walk of the whole queue.
inline constexpr size_t kGiveWayScan = 4096;
// Owners tracked at once in memory. Past them a user's further connections share one account, and
// further users share one: those are counted together, which costs them fairness but not the
// queue its bound. The per-user figure is the agent connections one peer user may hold, the user
// figure far more peer users than a host runs agents as.
inline constexpr size_t kMaxConnectionsPerUser = 1024;
inline constexpr size_t kMaxUsers = 1024;
// The shared accounts of those past the bounds.
inline constexpr uint64_t kOtherConnections = UINT64_MAX;
inline constexpr uint32_t kOtherUsers = UINT32_MAX - 1;

// Once the spool has no more than this fraction of what it can hold left (its bound, or less on a
// nearly full disk), the owner holding the most of memory and spool together gives way: its new
// commands are dropped instead of spooled, so that the rest is kept for the others (a flood cannot
// take it all, and a quiet agent's commands still go in, behind what is on disk). An eighth of the
// default bound is minutes of a quiet agent's commands.
inline constexpr double kSpoolFairReserveFraction = 0.125;

// A segment closes once its commands hold a 64th of the spool's bound, so that about 64 of them
// cover a full spool (more when the disk's copy is compressed), and at least this much, so that a
// small spool is not counted command by command.
inline constexpr uint64_t kSpoolShareSegments = 64;
inline constexpr uint64_t kMinSpoolShareSegmentBytes = 64 * 1024;
// Bounds on the memory the accounts cost (at most kMaxSpoolShareSegments x kMaxSegmentOwners
// accounts): a segment with this many owners closes early, and past this many segments the newest
// keeps growing, so its bytes are released later. Commands of owners new to a grown segment that
// is full of owners are nobody's (they keep their place), which costs fairness only when several
// thousand agents have spooled at once.
inline constexpr size_t kMaxSpoolShareSegments = 256;
inline constexpr size_t kMaxSegmentOwners = 64;

// Bytes held per user and per connection of the user; only owners holding bytes are kept.
class Accounts {
  public:
    // Past `maxUsers` users, or `maxConnections` connections of one user, new ones are counted in
    // the shared accounts (kOtherUsers, kOtherConnections).
    explicit Accounts(size_t maxUsers = SIZE_MAX, size_t maxConnections = SIZE_MAX)
        : userBound(maxUsers), connectionBound(maxConnections) {}

    // Counts `bytes` against `owner`; returns the account they went to.
    protocol::Owner Add(protocol::Owner owner, uint64_t bytes);
    // Ends `bytes` of what was counted against `owner`'s account.
    void Remove(const protocol::Owner& owner, uint64_t bytes);
    void Clear() { users.clear(); }

    uint64_t UserBytes(uint32_t user) const;
    uint64_t OwnerBytes(const protocol::Owner& owner) const;
    // Calls `visit` for each user holding bytes, and for each connection of `user` holding bytes,
    // with the bytes held. (Templates: the full queue's rule walks them on each push.)
    template <class Visit>
    void VisitUsers(Visit&& visit) const {
        for (const auto& [user, share] : users) visit(user, share.bytes);
    }
    template <class Visit>
    void VisitConnections(uint32_t user, Visit&& visit) const {
        const auto it = users.find(user);
        if (it == users.end()) return;
        for (const auto& [connection, held] : it->second.connections) visit(connection, held);
    }

  private:
    struct Share {
        uint64_t bytes = 0;
        std::unordered_map<uint64_t, uint64_t> connections;
    };
    size_t userBound;
    size_t connectionBound;
    std::unordered_map<uint32_t, Share> users;
};

// What the spool holds per owner, counted in segments (see above).
class SpoolShares {
  public:
    explicit SpoolShares(uint64_t maxBytes);

    // A command of `owner` with `bytes` of frames was spooled.
    void Add(const protocol::Owner& owner, size_t bytes);
    // The `count` oldest spooled commands left the spool.
    void Remove(uint64_t count);
    // The spool holds `held` commands: fewer than counted were lost (taken from the oldest), more
    // are an earlier run's (nobody's, ahead of the rest).
    void Reconcile(uint64_t held);

    // What each owner holds of the spool.
    const Accounts& Held() const { return accounts; }

  protected:
    // Protected, not private: tests look at how many segments the counting keeps.
    struct OwnerHash {
        size_t operator()(const protocol::Owner& owner) const {
            return std::hash<uint64_t>()(owner.connection * 31 + owner.user);
        }
    };
    struct Segment {
        uint64_t commands = 0;
        uint64_t bytes = 0;
        std::unordered_map<protocol::Owner, uint64_t, OwnerHash> owners;
    };
    std::deque<Segment> segments;
    uint64_t commands = 0;

  private:
    void release(const Segment& segment);

    uint64_t segmentBytes;
    Accounts accounts;
};

// Who gives way to `pusher`, who brings `incoming` bytes: the user holding the most (its
// connection holding the most), when that is another user and holds more than the pusher's user
// would; else, within the pusher's user, the connection holding the most, on the same terms. None
// when the pusher is the one to give way. The first form weighs what is held in memory, the second
// what is held in memory and in the spool together.
std::optional<protocol::Owner> WhoGivesWay(const Accounts& memory, const protocol::Owner& pusher,
                                           uint64_t incoming);
std::optional<protocol::Owner> WhoGivesWay(const Accounts& memory, const SpoolShares& spooled,
                                           const protocol::Owner& pusher, uint64_t incoming);

// Whether a spool holding `held` bytes, with `room` for more, is down to its reserve. The reserve
// is a fraction of what the spool can hold now: its bound, or less on a disk that is nearly full.
inline bool DownToTheReserve(uint64_t held, uint64_t room) {
    return static_cast<double>(room) < static_cast<double>(held + room) * kSpoolFairReserveFraction;
}

}  // namespace tolvaren::link
