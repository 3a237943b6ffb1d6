#include "protocol/types/gc.h"

namespace tolvaren::types {

void GCTime::WriteRaw(base::Buffer& buffer) const {
    base::PutU32(buffer, recordKindGCTime);
    base::WriteNumberContent(buffer, Time);
}

void GCCount::WriteRaw(base::Buffer& buffer) const {
    base::PutU32(buffer, recordKindGCCount);
    base::WriteNumberContent(buffer, Count);
}

void GCGenerationTime::Append(std::string name, int64_t time) {
    GenTimes.insert_or_assign(std::move(name), time);
}

void GCGenerationTime::WriteRaw(base::Buffer& buffer) const {
    base::PutU32(buffer, recordKindGCGenerationTime);
    base::writeSizeByte(GenTimes.size(), buffer);
    for (const auto& [name, time] : GenTimes) {
        size_t mark = base::BeginPack(buffer, 2);
        base::WriteRawString(buffer, name);
        base::WriteRawNumber(buffer, time);
        base::EndSized(buffer, mark);
    }
}

GCGenerationTime NewGCGenerationTime() {
    return GCGenerationTime();
}

}  // namespace tolvaren::types
