/*
 * Encodes the CPU shares in 25 bytes: four of kind, a count of 4, then four floats of five bytes
 * each.
 */
#include "protocol/types/cpu_time.h"

#include "protocol/types/base/writer.h"

namespace tolvaren::types {

void CPUTime::WriteRaw(base::Buffer& buffer) const {
    base::Writer out(buffer);
    out.U32(recordKindCPUTime);
    const auto fields = out.BeginCounted(4);
    out.RawFloat(IoWait);
    out.RawFloat(Nice);
    out.RawFloat(User);
    out.RawFloat(System);
    out.End(fields);
}

}  // namespace tolvaren::types
