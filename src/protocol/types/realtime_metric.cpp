#include "protocol/types/realtime_metric.h"

#include <chrono>

namespace tolvaren::types {

inline constexpr int32_t instanceObjectBase = 65536;

void RealTimeMetric::Append(RealTimeMetricKey metricType, const base::Type& value) {
    base::PutU16(dataBuffer, metricType);
    value.Write(dataBuffer);
    ++size;
}

void RealTimeMetric::Write(base::Buffer& buffer) const {
    base::PutU16(buffer, recordKindRealTimeMetric);
    base::PutU64(buffer, static_cast<uint64_t>(now));
    base::PutU8(buffer, 0x01);
    base::PutU32(buffer, static_cast<uint32_t>(oid));
    base::PutU16(buffer, size);
    buffer.insert(buffer.end(), dataBuffer.begin(), dataBuffer.end());
}

RealTimeMetric NewRealTimeMetric(int16_t instId) {
    using namespace std::chrono;
    RealTimeMetric metric;
    metric.oid = instanceObjectBase + instId;
    metric.now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return metric;
}

}  // namespace tolvaren::types
