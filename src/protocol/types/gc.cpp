/*
 * Encodes garbage collection figures: GCTime and GCCount end in one bare number, while
 * GCGenerationTime writes a count and a Pack of name and figure per map entry.
 */
#include "protocol/types/gc.h"

#include "protocol/types/base/writer.h"

namespace tolvaren::types {

void GCTime::WriteRaw(base::Buffer& buffer) const {
    base::Writer out(buffer);
    out.U32(recordKindGCTime);
    // Has no size prefix, so it must stay last: its width is whatever the record has left. 300
    // takes two bytes, 01 2C.
    out.NumberContent(Time);
}

void GCCount::WriteRaw(base::Buffer& buffer) const {
    base::Writer out(buffer);
    out.U32(recordKindGCCount);
    out.NumberContent(Count);
}

void GCGenerationTime::Append(std::string name, int64_t time) {
    GenTimes.insert_or_assign(std::move(name), time);
}

void GCGenerationTime::WriteRaw(base::Buffer& buffer) const {
    base::Writer out(buffer);
    out.U32(recordKindGCGenerationTime);
    out.SizeByte(GenTimes.size());
    for (const auto& [name, time] : GenTimes) {
        const auto pack = out.BeginPack(2);
        out.RawString(name);
        out.RawNumber(time);
        out.End(pack);
    }
}

GCGenerationTime NewGCGenerationTime() {
    return GCGenerationTime();
}

}  // namespace tolvaren::types
