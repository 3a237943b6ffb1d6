#pragma once

// What the spool holds per owner, so that the fair share of the record queue covers the disk too.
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
#include <unordered_map>

#include "protocol/outgoing.h"

namespace tolvaren::link {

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

    uint64_t Commands() const { return commands; }
    size_t Segments() const { return segments.size(); }
    uint64_t UserBytes(uint32_t user) const;
    uint64_t OwnerBytes(const protocol::Owner& owner) const;
    // Calls `visit` for each user holding bytes, and for each connection of `user` holding bytes.
    void VisitUsers(const std::function<void(uint32_t, uint64_t)>& visit) const;
    void VisitConnections(uint32_t user,
                          const std::function<void(uint64_t, uint64_t)>& visit) const;

  private:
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
    struct Share {
        uint64_t bytes = 0;
        std::unordered_map<uint64_t, uint64_t> connections;
    };
    void release(const Segment& segment);

    uint64_t segmentBytes;
    std::deque<Segment> segments;
    uint64_t commands = 0;
    // Only owners with bytes counted.
    std::unordered_map<uint32_t, Share> users;
};

}  // namespace tolvaren::link
