#pragma once

// The standard transaction a load slave sends, pre-encoded once and stamped with a transaction id
// per copy, so that the slaves spend almost nothing on producing their load.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::load {

// Transaction ids are written with exactly this many digits, so they can be stamped in place.
inline constexpr size_t kTxidDigits = 13;
inline constexpr uint64_t kTxidBase = 1'000'000'000'000;
// Txid = base + phase * kPhaseStride + slave * kSlaveStride + sequence.
inline constexpr uint64_t kSlaveStride = 10'000'000;
inline constexpr uint64_t kPhaseStride = 10'000'000'000;

inline uint64_t MakeTxid(uint64_t phase, uint64_t slave, uint64_t sequence) {
    return kTxidBase + phase * kPhaseStride + slave * kSlaveStride + sequence;
}

// The handshake a slave sends first.
std::string HandshakeMessage(int pid);

// The parameter of the standard "end_transaction" (below), with a fixed transaction id.
std::string EndTransactionParameter();

// "start_transaction" followed by "end_transaction" with a profile of 20 entries: 7 method calls,
// 5 SQL statements of about 150 bytes with three %s placeholders and their values, 5 fetches, two
// external calls and a socket.
class TransactionTemplate {
  public:
    TransactionTemplate();

    const std::string& Bytes() const { return bytes; }
    // Copies of the template, one after another, ready to be stamped.
    std::string Repeat(size_t copies) const;
    // Stamps `txid` into copy number `copy` of a buffer made by Repeat.
    void Stamp(std::string& buffer, size_t copy, uint64_t txid) const;

  private:
    std::string bytes;
    std::vector<size_t> txidOffsets;
};

// An "active_service" message with `count` running services.
std::string ActiveServiceMessage(int count, uint64_t firstTxid);

}  // namespace tolvaren::load
