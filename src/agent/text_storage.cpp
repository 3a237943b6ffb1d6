#include "agent/text_storage.h"

#include <string>

namespace tolvaren::agent {

const types::TextRecord& TextStorage::GetTextRecord(types::TextRecordType recordType,
                                                    std::string_view text) {
    auto found = index.find(Key{recordType, text});
    if (found == index.end()) return append(recordType, text);
    found->second->ServerKnown = true;
    return *found->second;
}

const types::TextRecord& TextStorage::SetTextRecord(types::TextRecordType recordType,
                                                    std::string_view text) {
    return append(recordType, text);
}

const types::TextRecord& TextStorage::append(types::TextRecordType recordType,
                                             std::string_view text) {
    types::TextRecord& record =
        records.emplace_back(types::newTextStorage(recordType, std::string(text)));
    // emplace keeps an existing entry: a lookup finds the oldest of equal records.
    index.emplace(Key{record.RecordType, record.Text}, &record);
    return record;
}

void TextStorage::ResetTextStorage() {
    // Swapped out rather than cleared, so the memory of a large storage is given back.
    decltype(index)().swap(index);
    decltype(records)().swap(records);
}

size_t TextStorage::Size() const {
    return records.size();
}

}  // namespace tolvaren::agent
