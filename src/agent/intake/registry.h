#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "utils/stats.h"

namespace tolvaren::intake {

class Slave;

// Transaction starts, counted in a ring of one-second slots: the arrival rate is their mean.
class Arrivals {
  public:
    void Count() { ++counts[cursor]; }
    // The mean of the slots; the oldest slot is then cleared for the next second.
    float Rotate();

  private:
    std::array<uint64_t, 3> counts{};
    uint64_t cursor = 0;
};

// The connected slaves, in order of acceptance, with the peer user of each and those still in
// their handshake. Everything runs on one thread: a walk of `Slaves` is safe between two
// suspensions.
class Registry {
  public:
    explicit Registry(utils::Stats& counters) : stats(counters) {}
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // A slave just accepted, of peer `user`; its handshake begins. Past kMaxHandshakingSlaves the
    // oldest slave still in its handshake is closed.
    void Add(std::shared_ptr<Slave> slave, uid_t user);
    // A slave's handshake ends (it began at Add).
    void HandshakeEnded(const Slave& slave);
    // Removes the first entry that is this very slave; the others keep their order.
    void Remove(const Slave* slave);
    // Closes every slave's connection, so that each task ends.
    void CloseAll();

    const std::vector<std::shared_ptr<Slave>>& Slaves() const { return slaves; }
    size_t Size() const { return slaves.size(); }
    // Slaves of peer `user` connected now.
    size_t OfUser(uid_t user) const;

    // The server's request for the details of one running transaction: relayed to every slave
    // that runs that transaction.
    void RelayActiveServiceDetail(int64_t txid, uint32_t requestId);

  private:
    struct Admitted {
        uid_t user;
        // Where the slave waits in `handshaking`, until its handshake ends.
        std::optional<std::list<Slave*>::iterator> handshake;
    };

    utils::Stats& stats;
    std::vector<std::shared_ptr<Slave>> slaves;  // in order of acceptance
    std::unordered_map<const Slave*, Admitted> admitted;
    std::unordered_map<uid_t, size_t> slavesOfUser;
    std::list<Slave*> handshaking;  // still in their handshake, oldest first
    uint64_t handshakesCut = 0;     // closed for the bound since `handshaking` was last empty
};

}  // namespace tolvaren::intake
