#pragma once

#include "protocol/types/base/base.h"

namespace tolvaren::types {

// Record kind at the head of the wire form.
inline constexpr uint32_t recordKindCPUTime = 12;

// The host's shares of CPU time.
class CPUTime final : public base::RawType {
  public:
    void WriteRaw(base::Buffer& buffer) const override;

    float IoWait = 0;
    float Nice = 0;
    float User = 0;
    float System = 0;
};

}  // namespace tolvaren::types
