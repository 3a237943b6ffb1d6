/*
 * Keeps one record for each pair of kind and text, and finds it again through a hash index whose
 * slots point into the records. A lookup that misses falls through to an append, which may first
 * empty the whole storage to stay within the byte bound, then enlarges the index if needed and
 * fills a free slot. Texts and kept frames share one byte count, so a reset drops records, index
 * and count together and ends every reference handed out before it.
 */
#include "agent/intake/text_storage.h"

#include <cstring>
#include <functional>
#include <string>

namespace tolvaren::intake {

namespace {

constexpr size_t kFirstIndexSize = 64;

}  // namespace

uint64_t TextStorage::HashOf(types::TextRecordType recordType, std::string_view text) {
    return std::hash<std::string_view>{}(text)*31 + recordType;
}

TextStorage::Slot& TextStorage::find(uint64_t hash, types::TextRecordType recordType,
                                     std::string_view text) {
    // The index must not be empty here, and the probe ends on a miss only because growth keeps at
    // least half the slots free.
    const size_t mask = index.size() - 1;
    for (size_t i = static_cast<uint32_t>(hash) & mask;; i = (i + 1) & mask) {
        Slot& slot = index[i];
        if (slot.record == nullptr) return slot;
        if (slot.hash == static_cast<uint32_t>(hash) && slot.length == text.size() &&
            std::memcmp(slot.text, text.data(), text.size()) == 0 &&
            slot.record->record.RecordType == recordType) {
            return slot;
        }
    }
}

void TextStorage::grow() {
    std::vector<Slot> old;
    old.swap(index);
    index.resize(old.empty() ? kFirstIndexSize : old.size() * 2);
    const size_t mask = index.size() - 1;
    for (const Slot& slot : old) {
        if (slot.record == nullptr) continue;
        // The stored half of the hash is enough to place a slot again: hash 70 starts at slot 6 of
        // 64, but at slot 70 of 128.
        size_t i = slot.hash & mask;
        while (index[i].record != nullptr) i = (i + 1) & mask;
        index[i] = slot;
    }
}

const types::TextRecord& TextStorage::GetTextRecord(types::TextRecordType recordType,
                                                    std::string_view text) {
    return GetStoredText(recordType, text).record;
}

TextStorage::StoredText& TextStorage::GetStoredText(types::TextRecordType recordType,
                                                    std::string_view text) {
    const uint64_t hash = HashOf(recordType, text);
    if (!index.empty()) {
        Slot& slot = find(hash, recordType, text);
        if (slot.record != nullptr) {
            slot.record->record.ServerKnown = true;
            return *slot.record;
        }
    }
    return append(recordType, text, hash);
}

void TextStorage::KeepFrame(StoredText& stored, const uint8_t* data, size_t size) {
    // Never resets to make room, since that would destroy the record `stored` refers to.
    if (bytes + size > maxBytes) return;
    bytes += size;
    stored.frame.assign(data, data + size);
}

TextStorage::StoredText& TextStorage::append(types::TextRecordType recordType,
                                             std::string_view text, uint64_t hash) {
    // Each use of a text sends its record again, so starting over loses nothing on the wire.
    const size_t cost = text.size() + utils::kTextStorageEntryCost;
    if (bytes + cost > maxBytes && !records.empty()) ResetTextStorage();
    bytes += cost;
    StoredText& stored =
        records.emplace_back(StoredText{types::newTextStorage(recordType, std::string(text)), {}});
    // Growing comes before the search because it moves the slots. An empty index gets its first 64
    // here, and the 33rd text doubles them (66 > 64).
    if ((used + 1) * 2 > index.size()) grow();
    // Appended only after a lookup missed, so the text's slot is a free one.
    Slot& slot = find(hash, recordType, text);
    slot = Slot{static_cast<uint32_t>(hash), static_cast<uint32_t>(stored.record.Text.size()),
                stored.record.Text.data(), &stored};
    ++used;
    return stored;
}

void TextStorage::ResetTextStorage() {
    // Swapped out rather than cleared, so the memory of a large storage is given back.
    decltype(index)().swap(index);
    decltype(records)().swap(records);
    used = 0;
    bytes = 0;
}

size_t TextStorage::Size() const {
    return records.size();
}

}  // namespace tolvaren::intake
