#pragma once

// The records on their way to the data server and the policy that keeps them: slaves' commands are
// kept across an outage up to `outage_buffer_kib`, the loops' snapshots only while a session is up,
// and what does not fit is dropped whole and counted.

#include <cstddef>
#include <cstdint>

#include "protocol/outgoing.h"
#include "protocol/types/base/base.h"

namespace tolvaren::link {

// About one gather write of the session's writer: more than this waiting means the writer is
// behind, and slaves then let it run after each command.
inline constexpr size_t kWriterBehindBytes = 1024 * 1024;

class RecordQueue {
  public:
    // `outageLimit`: what the queue may hold without a session; 0 keeps nothing across an outage.
    explicit RecordQueue(size_t outageLimit) : outageBytes(outageLimit) {}

    // The entries, for the session's writer (which takes from the front and gives back what it
    // could not write).
    protocol::OutgoingQueue& Entries() { return entries; }
    const protocol::OutgoingQueue& Entries() const { return entries; }

    // Whether commands are kept while there is no session.
    bool KeepsCommands() const { return outageBytes > 0; }
    size_t OutageBytes() const { return outageBytes; }
    // Whether more than one write's worth waits for a session's writer.
    bool Behind() const { return entries.Bytes() >= kWriterBehindBytes; }

    // A cleared buffer to build the next entry in, with the capacity of one already written.
    base::Buffer SpareBuffer() { return entries.SpareBuffer(); }

    // Queues a slave's command whole; false when it was dropped (and counted) for want of room.
    bool PushCommand(base::Buffer&& frames, bool sessionUp);
    // Queues a snapshot of the loops; the caller queues one only while a session is up.
    bool PushSnapshot(base::Buffer&& frames);

    // A session began: what waited for it goes first. Returns the commands dropped since the last
    // session began, for the log; the count starts again.
    struct Dropped {
        uint64_t commands = 0;
        uint64_t bytes = 0;
    };
    Dropped SessionBegan();
    // The session ended: snapshots describe a moment that has passed; commands wait for the next
    // session when the queue keeps them.
    void SessionEnded();

  private:
    size_t bound(bool sessionUp) const;

    size_t outageBytes;
    protocol::OutgoingQueue entries;
    Dropped dropped;
};

}  // namespace tolvaren::link
