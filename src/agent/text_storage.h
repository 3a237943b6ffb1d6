#pragma once

// Every text announced to the data server since its last reset, so that a text seen again is
// recognised and its record resent. Its operations never suspend, so on the daemon's one thread
// each runs as one step between the tasks that use it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "protocol/types/text_record.h"

namespace tolvaren::agent {

class TextStorage {
  public:
    // The first stored record of this kind and text, now marked ServerKnown; a new one, appended,
    // when there is none. The reference stays valid until ResetTextStorage.
    const types::TextRecord& GetTextRecord(types::TextRecordType recordType, std::string_view text);

    // Appends a new record even if an equal one is stored; lookups keep finding the older one.
    const types::TextRecord& SetTextRecord(types::TextRecordType recordType, std::string_view text);

    void ResetTextStorage();

    size_t Size() const;

  private:
    struct Key {
        types::TextRecordType recordType;
        std::string_view text;  // the stored record's own text
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const {
            return std::hash<std::string_view>{}(key.text) * 31 + key.recordType;
        }
    };

    const types::TextRecord& append(types::TextRecordType recordType, std::string_view text);

    // A deque never moves its elements, so the index can point into them.
    std::deque<types::TextRecord> records;
    std::unordered_map<Key, types::TextRecord*, KeyHash> index;
};

}  // namespace tolvaren::agent
