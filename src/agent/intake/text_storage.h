#pragma once

// Every text announced to the data server since its last reset, so that a text seen again is
// recognised and its record resent. It holds at most kMaxTextStorageBytes and starts over empty
// when a new text would pass that. Its operations never suspend, so on the daemon's one thread
// each runs as one step between the tasks that use it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>
#include <vector>

#include "protocol/types/base/base.h"
#include "protocol/types/text_record.h"
#include "utils/bounds.h"

namespace tolvaren::intake {

class TextStorage {
  public:
    // A `limit` other than the default serves tests and benchmarks that fill it on purpose.
    explicit TextStorage(size_t limit = utils::kMaxTextStorageBytes) : maxBytes(limit) {}

    // A stored record and the request frame that announces it, its ids left for the writer:
    // a text recurs in most transactions, and copying its frame costs less than encoding it.
    struct StoredText {
        types::TextRecord record;
        base::Buffer frame;  // empty until kept (and for a record whose request is refused)
    };

    // The first stored record of this kind and text, now marked ServerKnown; a new one, appended,
    // when there is none. The reference stays valid until the next call that appends.
    const types::TextRecord& GetTextRecord(types::TextRecordType recordType, std::string_view text);
    StoredText& GetStoredText(types::TextRecordType recordType, std::string_view text);
    // Keeps the frame of `stored`, its bytes counted against the bound; not when they would pass
    // it, so the frame is then encoded at each use.
    void KeepFrame(StoredText& stored, const uint8_t* data, size_t size);

    void ResetTextStorage();

    size_t Size() const;
    // What the stored texts count against kMaxTextStorageBytes.
    size_t Bytes() const { return bytes; }

  private:
    // One slot of the index, or a free one (no record). It holds what a lookup compares, so that
    // a lookup among a million texts touches one slot and then, at once, the text and the record
    // that match, rather than walking from one to the other.
    struct Slot {
        uint32_t hash = 0;           // the low half of the hash of kind and text
        uint32_t length = 0;         // of the text
        const char* text = nullptr;  // the stored record's own text
        StoredText* record = nullptr;
    };

    static uint64_t HashOf(types::TextRecordType recordType, std::string_view text);
    // The slot holding this kind and text, or the free slot where it belongs.
    Slot& find(uint64_t hash, types::TextRecordType recordType, std::string_view text);
    void grow();

    StoredText& append(types::TextRecordType recordType, std::string_view text, uint64_t hash);

    // A deque never moves its elements, so the index can point into them.
    std::deque<StoredText> records;
    // Open addressing with linear probing; a power of two in size, at most half full.
    std::vector<Slot> index;
    size_t used = 0;
    size_t bytes = 0;
    size_t maxBytes;
};

}  // namespace tolvaren::intake
