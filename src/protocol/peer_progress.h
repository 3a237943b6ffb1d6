#pragma once

// How far a TCP peer has taken what was sent to it, as the kernel sees it. Progress is counted in
// bytes acknowledged: a slow reader's window opens now and then and the count moves, however
// slowly; a peer that stops reading leaves it still while it goes on answering window probes; a
// peer gone without a reset answers nothing at all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tolvaren::protocol {

// One look at a connected socket's TCP state.
struct TcpSample {
    uint64_t bytesAcked = 0;
    // Since the peer last acknowledged anything, window probes and window updates included.
    std::chrono::milliseconds sinceLastAck{0};
    // Bytes not acknowledged yet: in flight, or held back by a closed window.
    size_t waiting = 0;
};

// nullopt when the kernel does not tell (one without the acknowledged count, a closed socket).
std::optional<TcpSample> SampleTcp(int fd);

// A peer that acknowledged nothing at all, while bytes waited for it, for this long is gone: a
// live one answers each keep-alive frame (every 4 seconds) and each window probe within a round
// trip. Shorter than the write deadline, so that with the 4 seconds between samples and the 4 a
// sample may lag, such a peer is found within 33 seconds.
inline constexpr std::chrono::seconds kPeerSilenceTimeout{25};

// The samples of one connection, taken now and then, and what they tell.
class PeerProgress {
  public:
    using Clock = std::chrono::steady_clock;

    enum class Verdict {
        Moving,   // nothing waits, or the peer took bytes within the deadline
        Stalled,  // bytes wait, the peer took none for the deadline, yet it answers
        Silent,   // bytes wait and the peer answered nothing for kPeerSilenceTimeout
    };

    Verdict Record(const TcpSample& sample, Clock::time_point now,
                   std::chrono::steady_clock::duration deadline);
    // The last time the peer was seen taking bytes or having nothing left to take.
    Clock::time_point LastTaken() const { return lastTaken; }

  private:
    bool sampled = false;
    uint64_t bytesAcked = 0;
    Clock::time_point lastTaken{};
};

}  // namespace tolvaren::protocol
