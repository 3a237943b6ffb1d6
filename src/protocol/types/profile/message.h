#pragma once

#include <string>

#include "protocol/types/profile/abstract.h"

namespace tolvaren::profile {

// A message the agent attached to the transaction.
class Message final : public DataContent {
  public:
    DataTypeId Type() const override { return DataMessage; }
    void WritePack(const DataType& data, base::Writer& out) const override;

    std::string Message;
};

}  // namespace tolvaren::profile
