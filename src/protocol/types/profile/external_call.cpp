#include "protocol/types/profile/external_call.h"

namespace tolvaren::profile {

void ExternalCall::WritePack(const DataType& data, base::Buffer& buffer) const {
    size_t mark = base::BeginPack(buffer, 9);
    base::WriteRawNumber(buffer, data.StartTime);
    base::WriteRawNumber(buffer, data.StartCPU);
    base::WriteRawNumber(buffer, data.ElapsedTime);
    base::WriteRawNumber(buffer, data.ElapsedCPU);
    types::WriteRawNullableOutRemoteCall(buffer, Protocol, Host, Port);
    base::WriteRawByte(buffer, Protocol);
    base::WriteRawNumber(buffer, TextHash);
    base::WriteRawNumber(buffer, DescHash);
    base::WriteRawNumber(buffer, ErrorHash);
    base::EndSized(buffer, mark);
}

}  // namespace tolvaren::profile
