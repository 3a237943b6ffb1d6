/*
 * Walks buffers of length-prefixed frames and counts frames and records by kind. TallyFrame reads
 * one frame and tells where the next begins, TallyFrames repeats it over a buffer, and AddWritten
 * adds the finished tally to the daemon's counters; CountWritten does it all in one call. A caller
 * that tallies by itself must also call AddWritten, or nothing reaches the counters.
 */
#include "protocol/written_count.h"

#include "protocol/frame.h"
#include "protocol/types/active_services.h"
#include "protocol/types/cpu_time.h"
#include "protocol/types/db_connection.h"
#include "protocol/types/gc.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/realtime_metric.h"
#include "protocol/types/text_record.h"
#include "protocol/types/transaction.h"
#include "protocol/wire.h"

namespace tolvaren::protocol {
namespace {

using utils::RecordKind;

RecordKind TaggedKind(uint16_t kind) {
    switch (kind) {
        case types::recordKindTextRecord:
            return RecordKind::Text;
        case types::recordKindDBConnection:
            return RecordKind::DbConnection;
        case types::recordKindRealTimeMetric:
            return RecordKind::RealtimeMetric;
        default:
            return RecordKind::Other;
    }
}

// Raw records carry a four-byte kind, tagged ones two bytes, and each has its own table: a kind
// listed only in the other one counts as Other here.
RecordKind RawKind(uint32_t kind) {
    switch (kind) {
        case types::recordKindActiveServices:
            return RecordKind::ActiveServices;
        case types::recordKindTransaction:
            return RecordKind::Transaction;
        case profile::recordKindData:
            return RecordKind::Profile;
        case types::recordKindCPUTime:
            return RecordKind::CpuTime;
        case types::recordKindGCTime:
            return RecordKind::GcTime;
        case types::recordKindGCCount:
            return RecordKind::GcCount;
        case types::recordKindGCGenerationTime:
            return RecordKind::GcGenerationTime;
        default:
            return RecordKind::Other;
    }
}

}  // namespace

size_t TallyFrame(WrittenTally& tally, const uint8_t* frame, size_t size) {
    const size_t length = protocol::LoadU32(frame);
    ++tally.frames;
    const FrameView f(frame, size);
    // Only a request wholly inside the buffer is looked into.
    if (length + 4 >= frame::RequestParamAt && 4 + length <= size && f.IsRequest()) {
        // The length field leaves out its own 4 bytes, so the frame is length + 4 long. The test
        // above keeps this subtraction from wrapping.
        const size_t paramSize = length + 4 - frame::RequestParamAt;
        const uint16_t category = f.Category();
        const uint8_t method = f.Method();
        const uint8_t* param = f.Tail(frame::RequestParamAt);
        // Count means no record. It is one past the last index of records, so it must not reach
        // the increment below; puts too short to hold a kind keep it and count as a frame only.
        RecordKind kind = RecordKind::Count;
        if (category == CommandSession && method == CommandMethodCreateSession) {
            kind = RecordKind::Session;
        } else if (category == CommandAgentData && method == CommandMethodPutRecord &&
                   paramSize >= 2) {
            kind = TaggedKind(protocol::LoadU16(param));
        } else if (category == CommandAgentData && method == CommandMethodPutRawRecord &&
                   paramSize >= 4) {
            kind = RawKind(protocol::LoadU32(param));
        }
        if (kind != RecordKind::Count) ++tally.records[size_t(kind)];
    }
    return 4 + length;
}

void AddWritten(utils::Stats& s, const WrittenTally& tally) {
    s.framesWritten += tally.frames;
    for (size_t k = 0; k < tally.records.size(); ++k) s.recordsSent[k] += tally.records[k];
}

void TallyFrames(WrittenTally& tally, const uint8_t* frames, size_t size) {
    // Each step is at least 4 bytes, even for a zero length, so the walk ends; a length running
    // past the buffer ends it too.
    for (size_t at = 0; at + frame::LengthBytes <= size;) {
        at += TallyFrame(tally, frames + at, size - at);
    }
}

void CountWritten(utils::Stats& s, const uint8_t* frames, size_t size) {
    WrittenTally tally;
    TallyFrames(tally, frames, size);
    AddWritten(s, tally);
}

}  // namespace tolvaren::protocol
