/*
 * Packs a message as four values: start time, start CPU, elapsed time and text; elapsed CPU stays
 * out.
 */
#include "protocol/types/profile/message.h"

namespace tolvaren::profile {

void Message::WritePack(const DataType& data, base::Writer& out) const {
    const auto pack = out.BeginPack(4);
    out.RawNumber(data.StartTime);
    out.RawNumber(data.StartCPU);
    out.RawNumber(data.ElapsedTime);
    out.RawString(Message);
    out.End(pack);
}

}  // namespace tolvaren::profile
