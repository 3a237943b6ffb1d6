#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>

#include "utils/bounds.h"

namespace tolvaren::utils {
class ReadBufferPool;
}

namespace tolvaren::intake {

// What the agents' connections may hold together: their parameters read in part or whole, the
// lists they reported, the read buffers out of the pool. Any local user may connect, and without
// this bound a few hundred connections each sending most of a long parameter took the daemon past
// a gigabyte. One user flooding, held to the share below, leaves the others more than two thirds
// of it, and the budget plus the record queue's bound stays well within what a host grants a
// monitoring daemon.
inline constexpr size_t kSlaveMemoryBudget = 64 * 1024 * 1024;
// What the connections of one peer user may hold: the longest parameter an agent may send, with
// its buffer's padding and the read buffers of that user's other agents, so that an agent's
// largest legal command goes through while its neighbours go on.
inline constexpr size_t kSlaveMemorySharePerUser = utils::kMaxSlaveParamLength + 4 * 1024 * 1024;
// Connections closed for memory are counted each time and logged at most this often.
inline constexpr std::chrono::seconds kMemoryCloseLogInterval{60};
// Once the connections have taken this much since memory was last given back, the daemon gives
// the freed heap back to the system as soon as they hold less than a quarter of it: the allocator
// keeps freed buffers, which after a flood stayed resident for the life of the process. Counted
// as taken rather than held at once, so that long parameters one after another count too.
inline constexpr size_t kSlaveMemorySpikeBytes = 4 * 1024 * 1024;

// Which bound a connection was closed for.
enum class MemoryBound : uint8_t { Share, Budget, Count };
inline constexpr std::array<const char*, size_t(MemoryBound::Count)> kMemoryBoundNames = {"share",
                                                                                          "budget"};

// The budget and the share per user; the test build may lower them.
struct MemoryBounds {
    size_t total = kSlaveMemoryBudget;
    size_t perUser = kSlaveMemorySharePerUser;
};

// What the connections hold, per connection and per peer user. A connection asks before it holds
// more; past its user's share the connection of that user holding the most is closed, past the
// budget the connection holding the most of all. Only the growth points ask, a few times per long
// parameter, so a command of the usual size costs nothing here.
class MemoryBudget {
  public:
    class Account;

    MemoryBudget(MemoryBounds given, const utils::ReadBufferPool* readBuffers,
                 std::array<uint64_t, size_t(MemoryBound::Count)>& closedCounts);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // What the connections hold now, read buffers included.
    size_t Held() const;
    const MemoryBounds& Bounds() const { return bounds; }

    // The answer to a connection that asks to hold more.
    enum class Verdict {
        Granted,
        // Another connection was closed to make room; its memory goes when its task next runs, so
        // the asker lets the other tasks run and asks again.
        AskAgain,
        // The asker holds the most: it is the one to close.
        Refused,
    };

    // One connection's holding. Closing it is the owner's `close`, called at most once.
    class Account {
      public:
        Account(MemoryBudget& budget, uid_t peerUser, std::function<void()> closer);
        ~Account();
        Account(const Account&) = delete;
        Account& operator=(const Account&) = delete;

        // Before the connection holds `bytes` more.
        Verdict Ask(size_t bytes);
        // The connection holds `bytes` less.
        void Release(size_t bytes);
        size_t Held() const { return held; }
        // The process id the agent gave, for the log line that tells of its closing.
        void SetPid(int32_t agentPid) { pid = agentPid; }
        // Closed by the budget: whatever it was doing, it ends.
        bool Closed() const { return closed; }

      private:
        friend class MemoryBudget;
        MemoryBudget& owner;
        uid_t user;
        std::function<void()> close;
        size_t held = 0;
        int32_t pid = 0;
        bool closed = false;
        std::list<Account*>::iterator at;
    };

  private:
    Verdict ask(Account& asker, size_t bytes);
    void release(Account& account, size_t bytes);
    // Closes `victim` for `bound`: its bytes no longer count, as they are freed when it ends.
    void closeFor(Account& victim, MemoryBound bound);
    void report(MemoryBound bound, const Account& victim, size_t victimHeld, size_t heldNow);

    MemoryBounds bounds;
    const utils::ReadBufferPool* buffers;
    std::array<uint64_t, size_t(MemoryBound::Count)>& closed;
    std::list<Account*> accounts;
    std::unordered_map<uid_t, size_t> heldOfUser;
    size_t heldInAll = 0;  // by open connections
    // Held by connections closed for memory that have not ended yet.
    size_t heldByClosed = 0;
    size_t takenSinceTrim = 0;
    struct Report {
        uint64_t since = 0;  // closed since the last line
        std::chrono::steady_clock::time_point last;
    };
    std::array<Report, size_t(MemoryBound::Count)> reports{};
};

}  // namespace tolvaren::intake
