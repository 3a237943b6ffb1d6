/*
 * Packs an external call as nine values: four timings from the DataType argument, then the remote
 * address, protocol and hashes held here.
 */
#include "protocol/types/profile/external_call.h"

namespace tolvaren::profile {

void ExternalCall::WritePack(const DataType& data, base::Writer& out) const {
    const auto pack = out.BeginPack(9);
    out.RawNumber(data.StartTime);
    out.RawNumber(data.StartCPU);
    out.RawNumber(data.ElapsedTime);
    out.RawNumber(data.ElapsedCPU);
    // Fills the fifth of the nine places.
    types::WriteRawNullableOutRemoteCall(out, Protocol, Host, Port);
    out.RawByte(Protocol);
    out.RawNumber(TextHash);
    out.RawNumber(DescHash);
    out.RawNumber(ErrorHash);
    out.End(pack);
}

}  // namespace tolvaren::profile
