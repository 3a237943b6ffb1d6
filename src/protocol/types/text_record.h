#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/types/base/base.h"

namespace tolvaren::types {

// Record kind at the head of the wire form.
inline constexpr uint16_t recordKindTextRecord = 302;

// Kind of a recurring text. Slaves may send other values; they are kept and sent unchanged.
using TextRecordType = uint8_t;
inline constexpr TextRecordType TextRecordTypeMethod = 1;
inline constexpr TextRecordType TextRecordTypeSql = 2;
inline constexpr TextRecordType TextRecordTypeEventDetailMsg = 3;
inline constexpr TextRecordType TextRecordTypeService = 4;
inline constexpr TextRecordType TextRecordTypeTxcall = 5;
inline constexpr TextRecordType TextRecordTypeBrowserInfo = 6;
inline constexpr TextRecordType TextRecordTypeThreadName = 7;
inline constexpr TextRecordType TextRecordTypeThreadStack = 8;
inline constexpr TextRecordType TextRecordTypeUserId = 9;
inline constexpr TextRecordType TextRecordTypeDbc = 10;
inline constexpr TextRecordType TextRecordTypeStackTrace = 11;
inline constexpr TextRecordType TextRecordTypeCount = 12;

// A recurring text announced to the data server, which records then name by its hash.
class TextRecord final : public base::Type {
  public:
    // A text longer than its length field holds (255 bytes for a user id, 65535 for kinds with a
    // two-byte length) is sent cut to that length; the hash stays that of the whole text, which
    // is what slaves put into their own records.
    void Write(base::Buffer& buffer) const override;
    void Write(base::Writer& out) const override;

    TextRecordType RecordType = 0;
    bool ServerKnown = false;  // not sent
    std::string Text;
    int32_t Hash = 0;
};

// CRC-32 of the text with its top bit read as a sign and the rest as the magnitude.
int32_t TextHash(std::string_view text);

// A new record with its hash; it does not touch the text storage.
TextRecord newTextStorage(TextRecordType recordType, std::string text);

}  // namespace tolvaren::types
