#pragma once

#include <cstdint>
#include <string>

#include "protocol/types/base/base.h"

namespace tolvaren::types {

// Record kind at the head of the wire form.
inline constexpr uint32_t recordKindTransaction = 6;

// The totals of one finished transaction, as its slave reported them.
class Transaction final : public base::Type {
  public:
    void Write(base::Buffer& buffer) const override;
    void Write(base::Writer& out) const override;

    uint64_t Id = 0;
    int64_t Elapsed = 0;
    int64_t ElapsedCpu = 0;
    int64_t EndTime = 0;
    int64_t SqlCount = 0;
    int64_t SqlTime = 0;
    int64_t FetchCount = 0;
    int64_t FetchTime = 0;
    int64_t ExternalCallCount = 0;
    int64_t ExternalCallTime = 0;
    std::string ClientAddress;  // dotted IPv4 text
    int64_t Wmonid = 0;
    int64_t UserHash = 0;
    int32_t ServiceHash = 0;
    std::string Guid;
    int64_t BrowserInfoHash = 0;
    int16_t ErrorCode = 0;
};

}  // namespace tolvaren::types
