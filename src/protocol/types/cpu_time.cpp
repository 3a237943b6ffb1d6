#include "protocol/types/cpu_time.h"

namespace tolvaren::types {

void CPUTime::WriteRaw(base::Buffer& buffer) const {
    base::PutU32(buffer, recordKindCPUTime);
    base::writeSizeByte(4, buffer);
    base::WriteRawFloat(buffer, IoWait);
    base::WriteRawFloat(buffer, Nice);
    base::WriteRawFloat(buffer, User);
    base::WriteRawFloat(buffer, System);
}

}  // namespace tolvaren::types
