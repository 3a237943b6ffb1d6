/*
 * Packs a method call as seven values: four timings, two hashes and a constant.
 */
#include "protocol/types/profile/method.h"

namespace tolvaren::profile {

void Method::WritePack(const DataType& data, base::Writer& out) const {
    const auto pack = out.BeginPack(7);
    out.RawNumber(data.StartTime);
    out.RawNumber(data.StartCPU);
    out.RawNumber(data.ElapsedTime);
    out.RawNumber(data.ElapsedCPU);
    out.RawNumber(NameHash);
    out.RawNumber(ErrorHash);
    // Keeps the value count equal to BeginPack's 7.
    out.RawNumber(0);
    out.End(pack);
}

}  // namespace tolvaren::profile
