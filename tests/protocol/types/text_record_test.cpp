/*
 * Checks how a text is hashed and how the record that carries it is written. newTextStorage stores
 * type and text and computes the hash; Write puts out 01 2E, the type byte, four hash bytes, a
 * length and the text. The width of the length depends on the type, and a text too long for it is
 * cut.
 */
#include "protocol/types/text_record.h"

#include <gtest/gtest.h>

#include "support/hex.h"

namespace tolvaren::types {
namespace {

using base::Buffer;
using testing::Hex;
using testing::HexOf;
using testing::Norm;

// The hash is a signed 32-bit value, so it can be negative: -1274296614 is written as B4 0B C6 DA
// in the Write test. An empty text has the hash 0.
TEST(TextRecord, Hash) {
    struct Case {
        std::string text;
        int32_t hash;
    } cases[] = {
        {"abc", 891568578},
        {"123456789", -1274296614},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(TextHash(c.text), c.hash) << c.text;
}

TEST(TextRecord, NewTextStorage) {
    TextRecord r = newTextStorage(TextRecordTypeService, "abc");
    EXPECT_EQ(r.RecordType, TextRecordTypeService);
    EXPECT_EQ(r.Text, "abc");
    EXPECT_EQ(r.Hash, 891568578);
    // A new record starts as not yet known to the server.
    EXPECT_FALSE(r.ServerKnown);
}

// The length takes four bytes for SQL, one for a user id and two for the service and method types.
// A type outside the known ones, such as 200, also gets two.
TEST(TextRecord, Write) {
    // Each text is longer than its length field can state: 255 for one byte and 65535 for two.
    const std::string userId(300, 'u');
    const std::string service(70000, 's');
    struct Case {
        std::string name;
        TextRecordType type;
        std::string text;
        std::string hex;
    } cases[] = {
        {"service abc", TextRecordTypeService, "abc", "01 2E 04 35 24 41 C2 00 03 61 62 63"},
        {"sql abc", TextRecordTypeSql, "abc", "01 2E 02 35 24 41 C2 00 00 00 03 61 62 63"},
        {"user id abc", TextRecordTypeUserId, "abc", "01 2E 09 35 24 41 C2 03 61 62 63"},
        {"unknown kind", 200, "abc", "01 2E C8 35 24 41 C2 00 03 61 62 63"},
        {"negative hash", TextRecordTypeMethod, "123456789",
         "01 2E 01 B4 0B C6 DA 00 09 " + HexOf("123456789")},
        {"empty", TextRecordTypeMethod, "", "01 2E 01 00 00 00 00 00 00"},
        // Cut to the length field; the hash stays that of the whole text.
        {"user id of 300 bytes", TextRecordTypeUserId, userId,
         "01 2E 09 " + Hex(Buffer{0, 0, 0, 0}) + " FF " + HexOf(userId.substr(0, 255))},
        {"service of 70000 bytes", TextRecordTypeService, service,
         "01 2E 04 " + Hex(Buffer{0, 0, 0, 0}) + " FF FF " + HexOf(service.substr(0, 65535))},
    };
    for (const auto& c : cases) {
        TextRecord r = newTextStorage(c.type, c.text);
        Buffer buffer;
        r.Write(buffer);
        std::string expected = Norm(c.hex);
        // Only the two cut rows are this long, and only they hold zeros in place of the hash.
        if (c.text.size() > 255) {
            // Hash bytes of the whole text, placed by hand above as zeros.
            const uint32_t h = static_cast<uint32_t>(TextHash(c.text));
            Buffer hash = {static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16),
                           static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)};
            // The hash starts behind three bytes, at character 3 * 3 = 9, and four bytes take 11
            // characters, so the replacement leaves the text's length unchanged.
            expected.replace(9, 11, Hex(hash));
        }
        EXPECT_EQ(Hex(buffer), expected) << c.name;
    }
}

}  // namespace
}  // namespace tolvaren::types
