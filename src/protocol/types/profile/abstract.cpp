#include "protocol/types/profile/abstract.h"

namespace tolvaren::profile {

// An estimate for reserving room, not a limit: the Writer grows past it and cuts off what stays
// unused.
inline constexpr size_t typicalEntrySize = 96;

void ContentPack::WriteRaw(base::Buffer& buffer) const {
    base::Writer out(buffer);
    element.WritePack(entry, out);
}

void DataType::WriteRaw(base::Buffer& buffer) const {
    base::Writer out(buffer);
    WriteRaw(out);
}

void DataType::WriteRaw(base::Writer& out) const {
    const auto pack = out.BeginPack(3);
    if (Content) {
        out.RawByte(Content->Type());
    } else {
        out.Absent();
    }
    const auto place = out.BeginPack(2);
    out.RawNumber(Index);
    out.RawNumber(ParentIndex);
    out.End(place);
    if (Content) {
        Content->WritePack(*this, out);
    } else {
        // An absent element still counts, so the Pack keeps its stated three.
        out.Absent();
    }
    out.End(pack);
}

void Data::WriteRaw(base::Buffer& buffer) const {
    base::Writer out(buffer);
    WriteRaw(out);
}

void Data::WriteRaw(base::Writer& out) const {
    out.Reserve(32 + Profiles.size() * typicalEntrySize);
    out.U32(recordKindData);
    const auto fields = out.BeginCounted(3);
    out.RawInt64(Txid);
    out.RawInt(ServiceHash);
    const auto entries = out.BeginPack(Profiles.size());
    for (const DataType& entry : Profiles) entry.WriteRaw(out);
    out.End(entries);
    out.End(fields);
}

}  // namespace tolvaren::profile
