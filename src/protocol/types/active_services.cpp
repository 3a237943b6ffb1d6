/*
 * Encodes running transactions as one record: the record kind, the number of services, then each
 * service as a pack. The two collection classes differ in where the services come from, and both
 * hand each one to ActiveService::WriteRaw on the same writer. The overloads taking a buffer just
 * open a writer and pass it on.
 */
#include "protocol/types/active_services.h"

#include <algorithm>

namespace tolvaren::types {

// An estimate for Reserve; the bytes written do not depend on it.
inline constexpr size_t typicalServiceSize = 96;

void ActiveService::WriteRaw(base::Buffer& buffer) const {
    base::Writer out(buffer);
    WriteRaw(out);
}

void ActiveService::WriteRaw(base::Writer& out) const {
    // The 20 must equal the number of elements written before End, absent ones and empty
    // placeholders included; change both together.
    const auto pack = out.BeginPack(20);
    out.RawInt(ServiceHash);
    out.RawNumber(ElapsedTime);
    out.RawInt64(static_cast<int64_t>(Id));
    out.RawNumber(Wmonid);
    out.RawNumber(ThreadHash);
    out.RawNullableIpv4(ClientAddress);
    out.Absent();  // incoming remote call: agents report none
    out.RawNumber(CpuTime);
    // The running data source and connection names, and below the running sequence and instance
    // name of one database's sessions: agents report none of them.
    out.RawString({});
    out.RawString({});
    out.RawByte(RunningMode);
    out.RawNumber(RunningHash);
    out.RawNumber(RunningTime);
    out.RawNumber(0);
    out.RawString({});
    out.Absent();  // outgoing remote call: agents report none
    out.RawNumber(SqlCount);
    out.RawNumber(FetchCount);
    out.RawNumber(StatusCode);
    out.RawNumber(static_cast<int64_t>(StartTime));
    out.End(pack);
}

void ActiveServicesOfLists::WriteRaw(base::Buffer& buffer) const {
    base::Writer out(buffer);
    WriteRaw(out);
}

void ActiveServicesOfLists::WriteRaw(base::Writer& out) const {
    size_t count = 0;
    // The count precedes the services on the wire, so a first pass sums it. Lists of 2 and 3
    // services give 5 and reserve 16 + 5 * 96 = 496 bytes.
    for (const auto* list : lists) count += list->size();
    out.Reserve(16 + count * typicalServiceSize);
    out.U32(recordKindActiveServices);
    out.SizeByte(count);
    for (const auto* list : lists) {
        for (const ActiveService& service : *list) service.WriteRaw(out);
    }
}

void ActiveServicesOfPointers::WriteRaw(base::Buffer& buffer) const {
    base::Writer out(buffer);
    WriteRaw(out);
}

void ActiveServicesOfPointers::WriteRaw(base::Writer& out) const {
    // A `count` beyond the vector is cut to its size: 10 with 3 pointers writes 3. The pointers
    // used must not be null.
    const size_t n = std::min(count, services.size());
    out.Reserve(16 + n * typicalServiceSize);
    out.U32(recordKindActiveServices);
    out.SizeByte(n);
    for (size_t i = 0; i < n; ++i) services[i]->WriteRaw(out);
}

}  // namespace tolvaren::types
