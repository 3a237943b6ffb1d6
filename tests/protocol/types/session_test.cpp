/*
 * Checks that a Session is written as a Map with fixed keys and that its constructor puts each
 * argument in the right field. The expected entries are searched for one by one, because their
 * order in the Map is not fixed. Their lengths are added up along the way, and the sum is compared
 * with the buffer size, so that a surplus entry is noticed too. The record is finally decoded to
 * show that it is a complete Map.
 */
#include "protocol/types/session.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include "support/hex.h"

namespace tolvaren::types {
namespace {

using base::Buffer;
using testing::Hex;
using testing::HexOf;
using testing::Norm;

// One Map entry: key length, key, then the value's tagged form.
std::string Entry(std::string_view key, std::string_view valueHex) {
    // The key length is a single byte, so this works only for keys shorter than 256 bytes.
    Buffer length = {static_cast<uint8_t>(key.size())};
    return Hex(length) + " " + HexOf(key) + " " + Norm(valueHex);
}

TEST(Session, WritesFifteenKeyedEntries) {
    Session session = NewSession(12, -3, "Python", "amd64", "linux", "5.3.0", "127.0.0.1",
                                 "/etc/t.ini", 8, "Python");
    Buffer buffer;
    session.Write(buffer);
    const std::string hex = Hex(buffer);

    // The Map's tag 32 and a four-byte entry count, 0F for 15. Five bytes take 14 characters in
    // hex.
    EXPECT_EQ(hex.substr(0, 14), "32 00 00 00 0F");
    // The host name entry is missing from this list because it depends on the machine; it is built
    // and checked further down.
    const std::string entries[] = {
        Entry("sid", "02 00 0C"),
        Entry("inst_id", "02 FF FD"),
        Entry("desc", "13 00 00 00 00"),
        Entry("name", "13 00 00 00 06 " + HexOf("Python")),
        Entry("arch", "13 00 00 00 05 " + HexOf("amd64")),
        "02 6F 73 13 00 00 00 05 6C 69 6E 75 78",
        "0D " + HexOf("language_type") + " 01 03",
        Entry("proc", "02 00 08"),
        Entry("version", "13 00 00 00 05 " + HexOf("5.3.0")),
        Entry("defaultConfigMap", "32 00 00 00 00"),
        Entry("confFilePath", "13 00 00 00 0A " + HexOf("/etc/t.ini")),
        Entry("inst_name", "13 00 00 00 06 " + HexOf("Python")),
        Entry("agentLocalIpAddress", "13 00 00 00 09 " + HexOf("127.0.0.1")),
        Entry("agentProcessKey", "13 00 00 00 00"),
    };
    // Starts at 5 for the tag and the count in front of the entries.
    size_t entryBytes = 5;
    for (const std::string& entry : entries) {
        // The space in front makes the match begin at a byte boundary.
        EXPECT_NE(hex.find(" " + entry), std::string::npos) << entry;
        // n bytes take 3n - 1 characters, so this gives back n: "02 6F 73" has 8 characters and
        // counts as 3.
        entryBytes += (entry.size() + 1) / 3;
    }

    char name[HOST_NAME_MAX + 1] = {};
    // The last byte of the zeroed array is kept out of reach, so name stays terminated even if the
    // host name is cut short.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(session.hostName, name);
    // The host name differs per machine; its length is a single byte's worth in practice.
    ASSERT_LT(session.hostName.size(), 256u);
    Buffer hostLength = {static_cast<uint8_t>(session.hostName.size())};
    // Three zero bytes and hostLength make up the four-byte text length, which holds only below
    // 256, as asserted above.
    const std::string hostEntry =
        Entry("hostName", "13 00 00 00 " + Hex(hostLength) + " " + HexOf(session.hostName));
    EXPECT_NE(hex.find(" " + hostEntry), std::string::npos) << hostEntry;
    entryBytes += (hostEntry.size() + 1) / 3;
    // Finding each entry doesn't exclude extra bytes; the matching total does.
    EXPECT_EQ(buffer.size(), entryBytes);

    // The whole record reads back as one Map of 15 entries.
    const uint8_t* data = buffer.data();
    size_t size = buffer.size();
    // Decode moves data forward and lowers size by what it used, so size is 0 at the end if
    // nothing is left over.
    auto decoded = base::Decode(data, size);
    auto* map = dynamic_cast<const base::Map*>(decoded.get());
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->Data.size(), 15u);
    EXPECT_EQ(size, 0u);
}

// The arguments all differ, so two swapped parameters of the same type would be noticed. The
// fields without an argument start out empty.
TEST(Session, ConstructorFillsEveryField) {
    Session s = NewSession(1, 2, "n", "a", "o", "v", "ip", "path", 4, "inst");
    EXPECT_EQ(s.sid, 1);
    EXPECT_EQ(s.instId, 2);
    EXPECT_EQ(s.name, "n");
    EXPECT_EQ(s.arch, "a");
    EXPECT_EQ(s.os, "o");
    EXPECT_EQ(s.version, "v");
    EXPECT_EQ(s.agentLocalIpAddress, "ip");
    EXPECT_EQ(s.confFilePath, "path");
    EXPECT_EQ(s.process, 4);
    EXPECT_EQ(s.instName, "inst");
    EXPECT_EQ(s.desc, "");
    EXPECT_EQ(s.agentProcessKey, "");
    EXPECT_TRUE(s.defaultConfigMap.Data.empty());
}

}  // namespace
}  // namespace tolvaren::types
