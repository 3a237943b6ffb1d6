/*
 * Packs a file access as four values: both start readings, the mode byte and the name, without
 * elapsed figures.
 */
#include "protocol/types/profile/file.h"

namespace tolvaren::profile {

void File::WritePack(const DataType& data, base::Writer& out) const {
    const auto pack = out.BeginPack(4);
    out.RawNumber(data.StartTime);
    out.RawNumber(data.StartCPU);
    out.RawByte(Mode);
    out.RawString(Name);
    out.End(pack);
}

}  // namespace tolvaren::profile
