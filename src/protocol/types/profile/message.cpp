#include "protocol/types/profile/message.h"

namespace tolvaren::profile {

void Message::WritePack(const DataType& data, base::Writer& out) const {
    size_t mark = out.BeginPack(4);
    out.RawNumber(data.StartTime);
    out.RawNumber(data.StartCPU);
    out.RawNumber(data.ElapsedTime);
    out.RawString(Message);
    out.EndSized(mark);
}

}  // namespace tolvaren::profile
