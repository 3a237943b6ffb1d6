#pragma once

// Checks one frame that the daemon sent to the data server, down to the record kind and, for the
// records the soak's slaves tag, the tag: which slave sent which command.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvaren::soak {

// A slave's command number `seq` of slave `slave` (from 0), carried inside the records it causes.
inline constexpr int64_t kTagBase = 1'000'000'000;
inline int64_t MakeTag(int slave, int64_t seq) {
    return (slave + 1) * kTagBase + seq;
}

// Commands that turn into frames, and how many tagged frames each turns into.
inline constexpr int kPartsRecordText = 1;      // the text record
inline constexpr int kPartsEndTransaction = 2;  // the profile, then the transaction
inline constexpr int kPartsRecordMetric = 3;    // GC time, GC count, GC generation times
inline constexpr int kPartsActiveDetail = 1;    // the response that carries the details

// Every active_service of slave s reports one service with this transaction id.
inline constexpr int64_t kServiceTxidBase = 7'000'000;

struct TaggedPart {
    int slave = 0;
    int64_t seq = 0;
    int part = 0;
};

struct FrameInfo {
    enum class Kind { KeepAlive, Request, Response } kind = Kind::KeepAlive;
    uint32_t streamId = 0;
    uint32_t requestId = 0;
    uint16_t category = 0;
    uint8_t method = 0;
    uint32_t recordKind = 0;  // of a record (category 722)
    bool sqlText = false;     // a text record of kind 2, from a profile
    std::optional<TaggedPart> tag;
    // Responses.
    uint8_t status = 0;
    std::string responseParam;  // the raw parameter bytes
    int64_t detailTxid = -1;    // "txid" of a detail map
};

// `data` holds one whole frame, length field included. Returns what is wrong with it, or an empty
// string when it is well-formed.
std::string CheckFrame(const uint8_t* data, size_t size, FrameInfo& info);

}  // namespace tolvaren::soak
