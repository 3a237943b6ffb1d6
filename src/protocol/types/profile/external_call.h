/*
 * Holds an external call's own details between NewContent, which reads them from a profile entry,
 * and WritePack; the timings stay in the DataType.
 */
#pragma once

#include <cstdint>
#include <string>

#include "protocol/types/out_remote_call.h"
#include "protocol/types/profile/abstract.h"

namespace tolvaren::profile {

// A call to an external service.
class ExternalCall final : public DataContent {
  public:
    DataTypeId Type() const override { return DataTxCall; }
    void WritePack(const DataType& data, base::Writer& out) const override;

    // Set through ToUint8, which keeps the low eight bits: 257 becomes 1.
    types::OutRemoteCallType Protocol = types::OutRemoteCallTypeNone;
    std::string Host;
    int64_t Port = 0;
    int64_t TextHash = 0;
    int64_t DescHash = 0;
    int64_t ErrorHash = 0;
};

}  // namespace tolvaren::profile
