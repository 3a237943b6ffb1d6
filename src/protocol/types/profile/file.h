/*
 * Carries a file's name and mode from the profile entry to WritePack.
 */
#pragma once

#include <cstdint>
#include <string>

#include "protocol/types/profile/abstract.h"

namespace tolvaren::profile {

// An access to a file.
class File final : public DataContent {
  public:
    DataTypeId Type() const override { return DataFile; }
    void WritePack(const DataType& data, base::Writer& out) const override;

    std::string Name;
    // Numbers outside the 32-bit range arrive as 0.
    uint8_t Mode = 0;
};

}  // namespace tolvaren::profile
