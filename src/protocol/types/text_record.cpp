/*
 * Builds text records and writes them with a length field whose width depends on the kind. The
 * hash is computed once, in newTextStorage, and Write sends the stored value, so a later change to
 * Text needs a new Hash.
 */
#include "protocol/types/text_record.h"

#include <zlib.h>

#include "protocol/types/base/writer.h"

namespace tolvaren::types {

void TextRecord::Write(base::Buffer& buffer) const {
    base::Writer out(buffer);
    Write(out);
}

void TextRecord::Write(base::Writer& out) const {
    std::string_view text = Text;
    // 2 + 1 + 4 bytes of header plus the widest length field, 4.
    out.Reserve(11 + text.size());
    out.U16(recordKindTextRecord);
    out.U8(RecordType);
    out.U32(static_cast<uint32_t>(Hash));
    if (RecordType == TextRecordTypeSql) {
        text = text.substr(0, base::MaxStringLength);
        out.U32(static_cast<uint32_t>(text.size()));
    } else if (RecordType == TextRecordTypeUserId) {
        text = text.substr(0, base::MaxTinyStringLength);
        out.U8(static_cast<uint8_t>(text.size()));
    } else {
        text = text.substr(0, base::MaxSmallStringLength);
        out.U16(static_cast<uint16_t>(text.size()));
    }
    out.Bytes(text);
}

int32_t TextHash(std::string_view text) {
    const uint32_t crc =
        static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
    // A crc of 0x80000005 gives -5, not the two's complement reading; 0x80000000 gives 0.
    const int32_t magnitude = static_cast<int32_t>(crc & 0x7FFFFFFF);
    return (crc & 0x80000000) != 0 ? -magnitude : magnitude;
}

TextRecord newTextStorage(TextRecordType recordType, std::string text) {
    TextRecord record;
    record.RecordType = recordType;
    // Must come before the move, which gives the text away.
    record.Hash = TextHash(text);
    record.Text = std::move(text);
    return record;
}

}  // namespace tolvaren::types
