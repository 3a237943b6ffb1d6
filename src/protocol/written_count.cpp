#include "protocol/written_count.h"

#include "protocol/protocol.h"
#include "protocol/types/active_services.h"
#include "protocol/types/cpu_time.h"
#include "protocol/types/db_connection.h"
#include "protocol/types/gc.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/realtime_metric.h"
#include "protocol/types/text_record.h"
#include "protocol/types/transaction.h"
#include "utils/stats.h"

namespace tolvaren::protocol {
namespace {

using utils::RecordKind;

// A request frame: length, frame type, stream id, 0x00, request id, timeout, category, method, and
// then its parameter, which for agent data starts with the record kind.
constexpr size_t kRequestMarkAt = 9;
constexpr size_t kCategoryAt = 18;
constexpr size_t kMethodAt = 20;
constexpr size_t kParamAt = 21;

uint32_t Read32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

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

void CountWritten(const uint8_t* frames, size_t size) {
    utils::Stats& s = utils::stats;
    for (size_t at = 0; at + 4 <= size;) {
        const size_t length = Read32(frames + at);
        ++s.framesWritten;
        const uint8_t* f = frames + at;
        // Only a request wholly inside the buffer is looked into.
        if (length + 4 >= kParamAt && at + 4 + length <= size && f[kRequestMarkAt] == 0x00) {
            const size_t paramSize = length + 4 - kParamAt;
            const uint16_t category = uint16_t(f[kCategoryAt] << 8 | f[kCategoryAt + 1]);
            const uint8_t method = f[kMethodAt];
            const uint8_t* param = f + kParamAt;
            RecordKind kind = RecordKind::Count;
            if (category == CommandSession && method == CommandMethodCreateSession) {
                kind = RecordKind::Session;
            } else if (category == CommandAgentData && method == CommandMethodPutRecord &&
                       paramSize >= 2) {
                kind = TaggedKind(uint16_t(param[0] << 8 | param[1]));
            } else if (category == CommandAgentData && method == CommandMethodPutRawRecord &&
                       paramSize >= 4) {
                kind = RawKind(Read32(param));
            }
            if (kind != RecordKind::Count) ++s.recordsSent[size_t(kind)];
        }
        at += 4 + length;
    }
}

}  // namespace tolvaren::protocol
