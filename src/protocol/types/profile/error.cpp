#include "protocol/types/profile/error.h"

namespace tolvaren::profile {

void Error::WritePack(const DataType& data, base::Writer& out) const {
    size_t mark = out.BeginPack(3);
    out.RawNumber(data.StartTime);
    out.RawNumber(data.StartCPU);
    size_t error = out.BeginPack(2);
    out.RawInt16(ErrorType);
    out.RawNumber(ErrorHash);
    out.EndSized(error);
    out.EndSized(mark);
}

}  // namespace tolvaren::profile
