#include "protocol/types/profile/file.h"

namespace tolvaren::profile {

void File::WritePack(const DataType& data, base::Buffer& buffer) const {
    size_t mark = base::BeginPack(buffer, 4);
    base::WriteRawNumber(buffer, data.StartTime);
    base::WriteRawNumber(buffer, data.StartCPU);
    base::WriteRawByte(buffer, Mode);
    base::WriteRawString(buffer, Name);
    base::EndSized(buffer, mark);
}

}  // namespace tolvaren::profile
