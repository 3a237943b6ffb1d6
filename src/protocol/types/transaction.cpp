/*
 * Writes a transaction as one counted sequence of elements that carry no names, so a value is
 * known only by its place. The order of the calls is therefore the format itself.
 */
#include "protocol/types/transaction.h"

#include "protocol/types/base/writer.h"

namespace tolvaren::types {

inline constexpr uint8_t transactionFirstElement = 5;  // fixed; the server reads it first
inline constexpr size_t transactionBaseSize = 256;     // every element at its widest, but the Guid

void Transaction::Write(base::Buffer& buffer) const {
    base::Writer out(buffer);
    Write(out);
}

void Transaction::Write(base::Writer& out) const {
    out.Reserve(transactionBaseSize + Guid.size());
    out.U32(recordKindTransaction);
    // Must equal the number of element calls up to End, with Absent and the constant zeros counted
    // too.
    const auto fields = out.BeginCounted(22);
    out.RawByte(transactionFirstElement);
    out.RawNumber(EndTime);
    out.RawNumber(Elapsed);
    out.RawNumber(ElapsedCpu);
    out.RawNumber(SqlCount);
    out.RawNumber(SqlTime);
    out.RawNumber(ExternalCallCount);
    out.RawNumber(ExternalCallTime);
    out.RawNumber(FetchCount);
    out.RawNumber(FetchTime);
    // The cast keeps the bits: an Id of 2^63 or more goes out as a negative number.
    out.RawInt64(static_cast<int64_t>(Id));
    out.RawNullableIpv4(ClientAddress);
    out.RawNumber(Wmonid);  // a BigNumber, the same bytes
    out.RawNumber(UserHash);
    out.RawNullableString(Guid);
    out.RawNumber(BrowserInfoHash);
    out.RawInt16(ErrorCode);
    // Holds the eighteenth place, so that ServiceHash stays the nineteenth.
    out.Absent();
    out.RawInt(ServiceHash);
    out.Absent();
    out.RawNumber(0);
    out.RawNumber(0);
    out.End(fields);
}

}  // namespace tolvaren::types
