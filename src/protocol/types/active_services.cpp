#include "protocol/types/active_services.h"

namespace tolvaren::types {

inline constexpr uint64_t activeServiceElementCount = 20;

void ActiveService::WriteRaw(base::Buffer& buffer) const {
    using namespace base;
    size_t mark = BeginPack(buffer, activeServiceElementCount);
    WriteRawInt(buffer, ServiceHash);
    WriteRawNumber(buffer, ElapsedTime);
    WriteRawInt64(buffer, static_cast<int64_t>(Id));
    WriteRawNumber(buffer, Wmonid);
    WriteRawNumber(buffer, ThreadHash);
    WriteRawNullableIpv4(buffer, ClientAddress);
    WriteAbsent(buffer);  // IncomingRemoteCallInfo
    WriteRawNumber(buffer, CpuTime);
    WriteRawString(buffer, RunningDataSourceName);
    WriteRawString(buffer, RunningConnectionName);
    WriteRawByte(buffer, RunningMode);
    WriteRawNumber(buffer, RunningHash);
    WriteRawNumber(buffer, RunningTime);
    WriteRawNumber(buffer, RunningVellocOracleSequence);
    WriteRawString(buffer, RunningVellocOracleInstName);
    WriteAbsent(buffer);  // OutgoingRemoteCallInfo
    WriteRawNumber(buffer, SqlCount);
    WriteRawNumber(buffer, FetchCount);
    WriteRawNumber(buffer, StatusCode);
    WriteRawNumber(buffer, static_cast<int64_t>(StartTime));
    EndSized(buffer, mark);
}

void ActiveServices::Append(const ActiveService& service) {
    services.push_back(service);
}

void ActiveServices::WriteRaw(base::Buffer& buffer) const {
    base::PutU32(buffer, recordKindActiveServices);
    base::writeSizeByte(services.size(), buffer);
    for (const ActiveService& service : services) service.WriteRaw(buffer);
}

ActiveServices NewActiveServices() {
    return ActiveServices();
}

}  // namespace tolvaren::types
