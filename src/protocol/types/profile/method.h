/*
 * Holds the name and error hashes of a method call, both copied from the profile entry; no text is
 * kept.
 */
#pragma once

#include <cstdint>

#include "protocol/types/profile/abstract.h"

namespace tolvaren::profile {

// A method call.
class Method final : public DataContent {
  public:
    DataTypeId Type() const override { return DataMethod; }
    void WritePack(const DataType& data, base::Writer& out) const override;

    int64_t NameHash = 0;
    int64_t ErrorHash = 0;
};

}  // namespace tolvaren::profile
