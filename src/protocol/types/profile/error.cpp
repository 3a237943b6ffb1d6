#include "protocol/types/profile/error.h"

namespace tolvaren::profile {

void Error::WritePack(const DataType& data, base::Buffer& buffer) const {
    size_t mark = base::BeginPack(buffer, 3);
    base::WriteRawNumber(buffer, data.StartTime);
    base::WriteRawNumber(buffer, data.StartCPU);
    size_t error = base::BeginPack(buffer, 2);
    base::WriteRawInt16(buffer, ErrorType);
    base::WriteRawNumber(buffer, ErrorHash);
    base::EndSized(buffer, error);
    base::EndSized(buffer, mark);
}

}  // namespace tolvaren::profile
