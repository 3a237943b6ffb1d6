#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "protocol/types/base/base.h"

namespace tolvaren::types {

// Record kinds at the head of the wire forms.
inline constexpr uint32_t recordKindGCTime = 17;
inline constexpr uint32_t recordKindGCCount = 18;
inline constexpr uint32_t recordKindGCGenerationTime = 19;

// Time a slave spent in garbage collection.
class GCTime final : public base::RawType {
  public:
    void WriteRaw(base::Buffer& buffer) const override;

    int64_t Time = 0;
};

// Number of garbage collections of a slave.
class GCCount final : public base::RawType {
  public:
    void WriteRaw(base::Buffer& buffer) const override;

    int64_t Count = 0;
};

// One figure per collector generation, keyed by the generation's name.
class GCGenerationTime final : public base::RawType {
  public:
    void Append(std::string name, int64_t time);  // replaces an earlier entry of that name
    void WriteRaw(base::Buffer& buffer) const override;

    std::map<std::string, int64_t> GenTimes;
};

GCGenerationTime NewGCGenerationTime();

}  // namespace tolvaren::types
