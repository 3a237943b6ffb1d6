#include "protocol/types/profile/abstract.h"

namespace tolvaren::profile {

void ContentPack::WriteRaw(base::Buffer& buffer) const {
    content_.WritePack(data_, buffer);
}

void DataType::WriteRaw(base::Buffer& buffer) const {
    size_t mark = base::BeginPack(buffer, 3);
    if (Content) {
        base::WriteRawByte(buffer, Content->Type());
    } else {
        base::WriteAbsent(buffer);
    }
    size_t place = base::BeginPack(buffer, 2);
    base::WriteRawNumber(buffer, Index);
    base::WriteRawNumber(buffer, ParentIndex);
    base::EndSized(buffer, place);
    if (Content) {
        Content->WritePack(*this, buffer);
    } else {
        base::WriteAbsent(buffer);
    }
    base::EndSized(buffer, mark);
}

void Data::WriteRaw(base::Buffer& buffer) const {
    base::PutU32(buffer, recordKindData);
    base::writeSizeByte(3, buffer);
    base::WriteRawInt64(buffer, Txid);
    base::WriteRawInt(buffer, ServiceHash);
    size_t entries = base::BeginPack(buffer, Profiles.size());
    for (const DataType& entry : Profiles) entry.WriteRaw(buffer);
    base::EndSized(buffer, entries);
}

}  // namespace tolvaren::profile
