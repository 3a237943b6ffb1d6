#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/types/base/base.h"
#include "protocol/types/base/writer.h"

namespace tolvaren::types {

// Record kind at the head of the wire form.
inline constexpr uint32_t recordKindActiveServices = 5;

// A transaction still running in a slave.
class ActiveService final : public base::RawType {
  public:
    void WriteRaw(base::Buffer& buffer) const override;
    void WriteRaw(base::Writer& out) const override;

    int32_t ServiceHash = 0;
    int64_t ElapsedTime = 0;
    uint64_t Id = 0;
    int64_t Wmonid = 0;
    int64_t ThreadHash = 0;
    std::string ClientAddress;  // dotted IPv4 text
    int64_t CpuTime = 0;
    int64_t SqlCount = 0;
    int64_t FetchCount = 0;
    int64_t StatusCode = 0;
    uint64_t StartTime = 0;
    uint8_t RunningMode = 0;
    int64_t RunningHash = 0;
    int64_t RunningTime = 0;
};

// The running services of all slaves, sent once a second: every service of `lists`, in order,
// written straight from the lists, so that a cycle over many slaves copies none of their services.
// The lists must stay unchanged while it is written.
class ActiveServicesOfLists final : public base::RawType {
  public:
    void WriteRaw(base::Buffer& buffer) const override;
    void WriteRaw(base::Writer& out) const override;

    std::vector<const std::vector<ActiveService>*> lists;
};

// The same record holding the first `count` of `services`, written straight from the slaves'
// lists like ActiveServicesOfLists; for a selection of the running services.
class ActiveServicesOfPointers final : public base::RawType {
  public:
    void WriteRaw(base::Buffer& buffer) const override;
    void WriteRaw(base::Writer& out) const override;

    std::vector<const ActiveService*> services;
    size_t count = 0;
};

}  // namespace tolvaren::types
