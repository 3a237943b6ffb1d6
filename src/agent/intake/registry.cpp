/*
 * Keeps the accounts of connected slaves. Add enters a slave in the ordered list, its user's count
 * and the handshake queue; HandshakeEnded takes it out of the queue, and Remove undoes the rest.
 * The accounts must change together, because each admitted record holds an iterator into the
 * queue.
 */
#include "agent/intake/registry.h"

#include "agent/intake/slave.h"
#include "utils/bounds.h"
#include "utils/log.h"

namespace tolvaren::intake {

// Sums before clearing, so the oldest slot still counts: slots 2, 4 and 6 give 4. The divisor must
// match the number of slots.
float Arrivals::Rotate() {
    float arrivals = 0;
    for (uint64_t count : counts) arrivals += static_cast<float>(count);
    cursor = (cursor + 1) % counts.size();
    counts[cursor] = 0;
    return arrivals / 3.0f;
}

void Registry::Add(std::shared_ptr<Slave> slave, uid_t user) {
    if (handshaking.size() >= utils::kMaxHandshakingSlaves) {
        if (handshakesCut++ == 0) {
            utils::Logf("more than {} slave connections in handshake: closing the oldest",
                        utils::kMaxHandshakingSlaves);
        }
        Slave* oldest = handshaking.front();
        handshaking.pop_front();
        // The iterator died with pop_front; resetting it keeps HandshakeEnded and Remove from
        // erasing it again. The slave stays listed and counted until Remove.
        admitted.at(oldest).handshake.reset();
        oldest->CutHandshake();
    }
    // Taken before the move leaves `slave` empty.
    Slave* added = slave.get();
    slaves.push_back(std::move(slave));
    ++stats.slavesAccepted;
    ++slavesOfUser[user];
    admitted.insert_or_assign(added, Admitted{user, handshaking.insert(handshaking.end(), added)});
}

void Registry::HandshakeEnded(const Slave& slave) {
    const auto it = admitted.find(&slave);
    // A slave's task calls this again on its way out; the second call stops here.
    if (it == admitted.end() || !it->second.handshake) return;
    handshaking.erase(*it->second.handshake);
    it->second.handshake.reset();
    if (handshaking.empty() && handshakesCut > 0) {
        utils::Logf("closed {} slave connections still in handshake", handshakesCut);
        handshakesCut = 0;
    }
}

void Registry::Remove(const Slave* slave) {
    if (auto it = admitted.find(slave); it != admitted.end()) {
        if (it->second.handshake) handshaking.erase(*it->second.handshake);
        // Dropping zero counts keeps the map to users with connected slaves.
        if (--slavesOfUser[it->second.user] == 0) slavesOfUser.erase(it->second.user);
        admitted.erase(it);
    }
    for (auto it = slaves.begin(); it != slaves.end(); ++it) {
        if (it->get() == slave) {
            slaves.erase(it);
            return;
        }
    }
}

void Registry::CloseAll() {
    for (const auto& slave : slaves) slave->Close();
}

size_t Registry::OfUser(uid_t user) const {
    const auto of = slavesOfUser.find(user);
    return of == slavesOfUser.end() ? 0 : of->second;
}

void Registry::RelayActiveServiceDetail(int64_t txid, uint32_t requestId) {
    const auto id = static_cast<uint64_t>(txid);
    // Collected and asked in one step: no slave can leave the list in between.
    for (const auto& slave : slaves) {
        for (const auto& service : slave->ActiveServices()) {
            if (service.Id == id) slave->RequestActiveServiceDetail(txid, requestId);
        }
    }
}

}  // namespace tolvaren::intake
