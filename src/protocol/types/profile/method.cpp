#include "protocol/types/profile/method.h"

namespace tolvaren::profile {

void Method::WritePack(const DataType& data, base::Buffer& buffer) const {
    size_t mark = base::BeginPack(buffer, 7);
    base::WriteRawNumber(buffer, data.StartTime);
    base::WriteRawNumber(buffer, data.StartCPU);
    base::WriteRawNumber(buffer, data.ElapsedTime);
    base::WriteRawNumber(buffer, data.ElapsedCPU);
    base::WriteRawNumber(buffer, NameHash);
    base::WriteRawNumber(buffer, ErrorHash);
    base::WriteRawNumber(buffer, 0);
    base::EndSized(buffer, mark);
}

}  // namespace tolvaren::profile
