#pragma once

#include <cstdint>

#include "protocol/types/base/base.h"

namespace tolvaren::types {

// Record kind at the head of the wire form.
inline constexpr uint16_t recordKindDBConnection = 206;

// Open and busy database connections of an instance. The counts travel in 24 bits.
class DBConnection final : public base::Type {
  public:
    void Write(base::Buffer& buffer) const override;

    int32_t InstanceId = 0;
    int32_t Total = 0;
    int32_t Active = 0;
};

}  // namespace tolvaren::types
