#pragma once

#include <cstdint>

#include "protocol/types/base/base.h"

namespace tolvaren::types {

// Record kind at the head of the wire form.
inline constexpr uint16_t recordKindRealTimeMetric = 103;

// Key of one real-time metric entry.
using RealTimeMetricKey = uint16_t;
inline constexpr RealTimeMetricKey RealTimeMetricProcCPU = 401;
inline constexpr RealTimeMetricKey RealTimeMetricSYSCpu = 402;
inline constexpr RealTimeMetricKey RealTimeMetricThreadDaemon = 410;
inline constexpr RealTimeMetricKey RealTimeMetricThreadCurrent = 411;
inline constexpr RealTimeMetricKey RealTimeMetricThreadStarted = 412;
inline constexpr RealTimeMetricKey RealTimeMetricFileCount = 414;
inline constexpr RealTimeMetricKey RealTimeMetricSocketCount = 415;
inline constexpr RealTimeMetricKey RealTimeMetricSysMem = 422;
inline constexpr RealTimeMetricKey RealTimeMetricSysMemRate = 423;
inline constexpr RealTimeMetricKey RealTimeMetricProcMem = 424;
inline constexpr RealTimeMetricKey RealTimeMetricArrivalRate = 601;

// One moment's measurements of an instance: a header and (key, value) entries.
class RealTimeMetric final : public base::Type {
  public:
    // Encodes the entry at once; the record only carries bytes.
    void Append(RealTimeMetricKey metricType, const base::Type& value);
    void Write(base::Buffer& buffer) const override;

    int32_t oid = 0;
    int64_t now = 0;  // milliseconds since the epoch
    uint16_t size = 0;
    base::Buffer dataBuffer;
};

RealTimeMetric NewRealTimeMetric(int16_t instId);

}  // namespace tolvaren::types
