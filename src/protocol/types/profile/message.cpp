#include "protocol/types/profile/message.h"

namespace tolvaren::profile {

void Message::WritePack(const DataType& data, base::Buffer& buffer) const {
    size_t mark = base::BeginPack(buffer, 4);
    base::WriteRawNumber(buffer, data.StartTime);
    base::WriteRawNumber(buffer, data.StartCPU);
    base::WriteRawNumber(buffer, data.ElapsedTime);
    base::WriteRawString(buffer, Message);
    base::EndSized(buffer, mark);
}

}  // namespace tolvaren::profile
