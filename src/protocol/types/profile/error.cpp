/*
 * Writes an error as three elements: the entry's start time and start CPU, then a nested Pack of
 * type and hash.
 */
#include "protocol/types/profile/error.h"

namespace tolvaren::profile {

void Error::WritePack(const DataType& data, base::Writer& out) const {
    const auto pack = out.BeginPack(3);
    out.RawNumber(data.StartTime);
    out.RawNumber(data.StartCPU);
    const auto error = out.BeginPack(2);
    out.RawInt16(ErrorType);
    out.RawNumber(ErrorHash);
    out.End(error);
    out.End(pack);
}

}  // namespace tolvaren::profile
