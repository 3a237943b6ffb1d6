/*
 * Encodes each entry into a byte buffer as it is appended, so that Write only has to put a header
 * with the entry count in front of those bytes.
 */
#include "protocol/types/realtime_metric.h"

#include "protocol/types/base/writer.h"
#include "utils/clock.h"

namespace tolvaren::types {

inline constexpr int32_t instanceObjectBase = 65536;

void RealTimeMetric::Append(RealTimeMetricKey metricType, const base::Type& value) {
    base::Writer out(dataBuffer);
    out.U16(metricType);
    out.Tagged(value);
    ++size;
}

void RealTimeMetric::Write(base::Buffer& buffer) const {
    // The header takes 17 bytes: 2 + 8 + 1 + 4 + 2.
    base::Writer out(buffer, 17 + dataBuffer.size());
    out.U16(recordKindRealTimeMetric);
    out.U64(static_cast<uint64_t>(now));
    out.U8(0x01);
    out.U32(static_cast<uint32_t>(oid));
    out.U16(size);
    out.Bytes({reinterpret_cast<const char*>(dataBuffer.data()), dataBuffer.size()});
}

RealTimeMetric NewRealTimeMetric(int16_t instId) {
    RealTimeMetric metric;
    // Instance 3 becomes oid 65539.
    metric.oid = instanceObjectBase + instId;
    metric.now = utils::EpochMillis();
    return metric;
}

}  // namespace tolvaren::types
