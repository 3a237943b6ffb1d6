#pragma once

#include <cstdint>

#include "protocol/types/profile/abstract.h"

namespace tolvaren::profile {

// An error the transaction ran into.
class Error final : public DataContent {
  public:
    DataTypeId Type() const override { return DataError; }
    void WritePack(const DataType& data, base::Writer& out) const override;

    int16_t ErrorType = 0;
    int64_t ErrorHash = 0;
};

}  // namespace tolvaren::profile
