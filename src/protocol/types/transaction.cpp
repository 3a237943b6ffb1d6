#include "protocol/types/transaction.h"

namespace tolvaren::types {

inline constexpr uint64_t transactionElementCount = 22;
inline constexpr uint8_t transactionLayoutVersion = 5;

void Transaction::Write(base::Buffer& buffer) const {
    using namespace base;
    PutU32(buffer, recordKindTransaction);
    writeSizeByte(transactionElementCount, buffer);
    WriteRawByte(buffer, transactionLayoutVersion);
    WriteRawNumber(buffer, EndTime);
    WriteRawNumber(buffer, Elapsed);
    WriteRawNumber(buffer, ElapsedCpu);
    WriteRawNumber(buffer, SqlCount);
    WriteRawNumber(buffer, SqlTime);
    WriteRawNumber(buffer, ExternalCallCount);
    WriteRawNumber(buffer, ExternalCallTime);
    WriteRawNumber(buffer, FetchCount);
    WriteRawNumber(buffer, FetchTime);
    WriteRawInt64(buffer, static_cast<int64_t>(Id));
    WriteRawNullableIpv4(buffer, ClientAddress);
    WriteRawNumber(buffer, Wmonid);  // a BigNumber, the same bytes
    WriteRawNumber(buffer, UserHash);
    WriteRawNullableString(buffer, Guid);
    WriteRawNumber(buffer, BrowserInfoHash);
    WriteRawInt16(buffer, ErrorCode);
    WriteAbsent(buffer);
    WriteRawInt(buffer, ServiceHash);
    WriteAbsent(buffer);
    WriteRawNumber(buffer, 0);
    WriteRawNumber(buffer, 0);
}

}  // namespace tolvaren::types
