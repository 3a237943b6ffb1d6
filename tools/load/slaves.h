#pragma once

// Simulated slaves: Unix-socket connections that send the standard transaction, either as fast as
// the daemon takes it or at a fixed rate.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "load/workload.h"

namespace tolvaren::load {

// Connected slaves, each after its handshake; closed when dropped.
class SlaveSet {
  public:
    // Connects `count` slaves to `socketPath`; throws when one cannot connect.
    SlaveSet(const std::string& socketPath, size_t count, bool handshake = true);
    ~SlaveSet();
    SlaveSet(const SlaveSet&) = delete;
    SlaveSet& operator=(const SlaveSet&) = delete;

    size_t Size() const { return fds.size(); }
    int Fd(size_t i) const { return fds[i]; }
    // Sends the same bytes on every connection, one after another.
    void SendAll(const std::string& bytes);

  private:
    std::vector<int> fds;
};

// Every slave of a set sends transactions back to back, in batches of a few, until stopped.
class Flood {
  public:
    Flood(SlaveSet& slaves, const TransactionTemplate& transaction, uint64_t phase);
    ~Flood();  // stops and joins
    void Stop();
    uint64_t Sent() const { return sent.load(std::memory_order_relaxed); }

  private:
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> threads;
};

// Every slave of a set sends its share of `rate` transactions a second, each at its planned
// moment, for `seconds`; the moment of every write is noted per slave and sequence number.
struct PacedRun {
    std::vector<std::vector<int64_t>> sent;  // write times, by slave and sequence number
    int64_t start = 0;                       // the first planned moment
    uint64_t perSlave = 0;
    int64_t intervalNanos = 0;      // between two transactions of one slave
    int64_t longestWriteNanos = 0;  // the longest any slave's write took
};

PacedRun RunPaced(SlaveSet& slaves, const TransactionTemplate& transaction, uint64_t phase,
                  double rate, double seconds);

}  // namespace tolvaren::load
