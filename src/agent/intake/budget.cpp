/*
 * Keeps the sums of bytes the connections hold and closes a connection when a request would pass a
 * bound. A connection asks through its account before it holds more; the answer either charges the
 * bytes to the account, its user and the total, or charges nothing. A closed account's bytes move
 * from the open sums to heldByClosed and count there until released. The sums have no lock, so
 * every call must come from one thread.
 */
#include "agent/intake/budget.h"

#include <malloc.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "utils/buffered_reader.h"
#include "utils/log.h"

namespace tolvaren::intake {

MemoryBudget::MemoryBudget(MemoryBounds given, const utils::ReadBufferPool* readBuffers,
                           std::array<uint64_t, size_t(MemoryBound::Count)>& closedCounts)
    : bounds(given), buffers(readBuffers), closed(closedCounts) {}

size_t MemoryBudget::Held() const {
    return heldInAll + heldByClosed + (buffers ? buffers->HeldBytes() : 0);
}

MemoryBudget::Account::Account(MemoryBudget& budget, uid_t peerUser, std::function<void()> closer)
    : owner(budget), user(peerUser), close(std::move(closer)) {
    owner.accounts.push_back(this);
    // List iterators stay valid while other accounts come and go, so the destructor can erase this
    // entry without a search.
    at = std::prev(owner.accounts.end());
}

MemoryBudget::Account::~Account() {
    owner.release(*this, held);
    owner.accounts.erase(at);
}

MemoryBudget::Verdict MemoryBudget::Account::Ask(size_t bytes) {
    return owner.ask(*this, bytes);
}

void MemoryBudget::Account::Release(size_t bytes) {
    owner.release(*this, bytes);
}

MemoryBudget::Verdict MemoryBudget::ask(Account& asker, size_t bytes) {
    // A closed account's bytes are already out of the open sums; charging it here would add to
    // those, while its release would subtract from heldByClosed.
    if (asker.closed) return Verdict::Refused;
    const auto ofUser = heldOfUser.find(asker.user);
    const size_t userHeld = ofUser == heldOfUser.end() ? 0 : ofUser->second;
    const size_t readBuffers = buffers ? buffers->HeldBytes() : 0;
    std::optional<MemoryBound> past;
    // Reaching a bound exactly is allowed: with a share of 100 and 90 held, 10 more are granted
    // and 11 are not.
    if (userHeld + bytes > bounds.perUser) {
        past = MemoryBound::Share;
    } else if (heldInAll + heldByClosed + readBuffers + bytes > bounds.total) {
        // Connections already closed free their memory when their tasks next run: room they make
        // is waited for, not taken from yet another connection.
        if (heldInAll + readBuffers + bytes <= bounds.total) return Verdict::AskAgain;
        // Even the closed connections' memory would not be enough: with a total of 100, 85 held
        // open, 10 by closed ones and 20 asked, 105 remain after they go.
        past = MemoryBound::Budget;
    }
    if (past) {
        // Of equals, another connection goes rather than the one making progress; one that holds
        // nothing would free nothing.
        Account* most = nullptr;
        for (Account* account : accounts) {
            if (account == &asker || account->closed || (most && account->held <= most->held))
                continue;
            if (*past == MemoryBound::Share && account->user != asker.user) continue;
            most = account;
        }
        // The asker is weighed by what it holds already, without the bytes asked: at 50 against 40
        // it goes itself, at 40 against 40 the other does.
        if (!most || most->held == 0 || most->held < asker.held) most = &asker;
        closeFor(*most, *past);
        return most == &asker ? Verdict::Refused : Verdict::AskAgain;
    }
    asker.held += bytes;
    heldOfUser[asker.user] = userHeld + bytes;
    heldInAll += bytes;
    takenSinceTrim += bytes;
    return Verdict::Granted;
}

void MemoryBudget::release(Account& account, size_t bytes) {
    // Clamped so that the unsigned sums cannot wrap below zero.
    bytes = std::min(bytes, account.held);
    if (bytes == 0) return;
    account.held -= bytes;
    if (account.closed) {
        heldByClosed -= bytes;
    } else {
        heldInAll -= bytes;
        // Found without a check: an open account that holds bytes has them counted under its user.
        const auto ofUser = heldOfUser.find(account.user);
        if ((ofUser->second -= bytes) == 0) heldOfUser.erase(ofUser);
    }
    // Once a spike is over its buffers go back to the system: the allocator would keep the freed
    // heap for the next one, resident for the life of the process.
    if (takenSinceTrim >= kSlaveMemorySpikeBytes && Held() < kSlaveMemorySpikeBytes / 4) {
        takenSinceTrim = 0;
        ::malloc_trim(0);
    }
}

void MemoryBudget::closeFor(Account& victim, MemoryBound bound) {
    const size_t heldBefore = Held();
    victim.closed = true;
    heldInAll -= victim.held;
    heldByClosed += victim.held;
    const auto ofUser = heldOfUser.find(victim.user);
    // An account that held nothing may have no entry for its user, as when its first request is
    // already past a bound.
    if (ofUser != heldOfUser.end() && (ofUser->second -= victim.held) == 0)
        heldOfUser.erase(ofUser);
    ++closed[size_t(bound)];
    report(bound, victim, victim.held, heldBefore);
    // Called last, when the sums are settled, so that a release made from within it is taken from
    // heldByClosed.
    if (victim.close) victim.close();
}

void MemoryBudget::report(MemoryBound bound, const Account& victim, size_t victimHeld,
                          size_t heldNow) {
    Report& r = reports[size_t(bound)];
    ++r.since;
    const auto now = std::chrono::steady_clock::now();
    if (r.last != std::chrono::steady_clock::time_point{} && now - r.last < kMemoryCloseLogInterval)
        return;
    const auto user = static_cast<int64_t>(static_cast<int32_t>(victim.user));
    if (bound == MemoryBound::Share) {
        utils::Logf(
            "slave connections of user {} hold more than their share of {} bytes: closed the one "
            "holding the most ({} bytes, pid: {}); {} closed for memory since the last report",
            user, bounds.perUser, victimHeld, victim.pid, r.since);
    } else {
        utils::Logf(
            "slave connections hold {} bytes, past the budget of {}: closed the one holding the "
            "most ({} bytes, user {}, pid: {}); {} closed for memory since the last report",
            heldNow, bounds.total, victimHeld, user, victim.pid, r.since);
    }
    // Closings passed over in silence stay in the count: three within the interval and the next
    // one after it are logged as 4.
    r.since = 0;
    r.last = now;
}

}  // namespace tolvaren::intake
