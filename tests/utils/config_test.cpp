#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "utils/config.h"
#include "utils/failure.h"

namespace tolvaren::utils {
namespace {

TEST(MapConfig, ReadsTheSectionByTheIntegerRules) {
    struct Case {
        const char* name;
        std::string text;
        Config want;
    } cases[] = {
        {"all keys",
         "[TOLVAREN]\nserver_address = dc.example\nserver_port = 7600\n"
         "domain_id = 12\ninst_id = -3\n",
         {"dc.example", 7600, 12, -3}},
        {"no section", "[OTHER]\nserver_port = 7600\n", {"", 0, 0, 0}},
        {"section name is exact", "[tolvaren]\nserver_port = 7600\n", {"", 0, 0, 0}},
        {"not decimal",
         "[TOLVAREN]\nserver_port = abc\ndomain_id = 0x10\ninst_id = 1.5\n",
         {"", 0, 0, 0}},
        {"low 16 bits", "[TOLVAREN]\ndomain_id = 65535\ninst_id = 70000\n", {"", 0, -1, 4464}},
        {"empty values", "[TOLVAREN]\nserver_address =\nserver_port =\n", {"", 0, 0, 0}},
        {"last key wins", "[TOLVAREN]\nserver_port = 1\nserver_port = 2\n", {"", 2, 0, 0}},
        {"out of range", "[TOLVAREN]\nserver_port = 99999999999999999999\n", {"", 0, 0, 0}},
    };
    for (const auto& c : cases) {
        Config got = MapConfig(ConfigDocument{c.text});
        EXPECT_EQ(got.ServerAddress, c.want.ServerAddress) << c.name;
        EXPECT_EQ(got.ServerPort, c.want.ServerPort) << c.name;
        EXPECT_EQ(got.DomainId, c.want.DomainId) << c.name;
        EXPECT_EQ(got.InstanceId, c.want.InstanceId) << c.name;
    }
}

TEST(MapConfig, OutageBufferIsOptional) {
    struct Case {
        const char* value;  // nullptr: the key is absent
        size_t bytes;
    } cases[] = {
        {nullptr, 16u << 20},   {"0", 0},          {"64", 64u << 10},  {"+2", 2u << 10},
        {"", 16u << 20},        {"-5", 16u << 20}, {"1e3", 16u << 20}, {"2048k", 16u << 20},
        {"99999999", 1u << 30},
    };
    for (const auto& c : cases) {
        std::string text = "[TOLVAREN]\nserver_port = 1\n";
        if (c.value) text += std::string("outage_buffer_kib = ") + c.value + "\n";
        EXPECT_EQ(MapConfig(ConfigDocument{text}).OutageBufferBytes, c.bytes)
            << (c.value ? c.value : "absent");
    }
}

// The mapping stays as it is; what it turns into nonsense is named once, with key and value.
TEST(ConfigWarnings, OneLinePerProblemNamingKeyAndValue) {
    const std::string good = "server_address = dc.example\nserver_port = 7600\n";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {"sound", "[TOLVAREN]\n" + good + "domain_id = 65535\ninst_id = -3\n[X]\nother = 1\n", {}},
        {"section in lower case",
         "[tolvaren]\n" + good,
         {"config warning: section [tolvaren] is not read: the name must be [TOLVAREN], in "
          "capitals"}},
        {"no section",
         "[OTHER]\n" + good,
         {"config warning: no section [TOLVAREN]; every setting reads as empty or 0"}},
        {"letter O for zero",
         "[TOLVAREN]\nserver_address = dc.example\nserver_port = 76OO\n",
         {"config warning: server_port = \"76OO\" is not a decimal integer; 0 is used"}},
        {"empty host and port 0",
         "[TOLVAREN]\nserver_address =\nserver_port = 0\n",
         {"config warning: server_address = \"\" is empty; there is no data server to connect to",
          "config warning: server_port = \"0\" is not a TCP port (1-65535)"}},
        {"missing port",
         "[TOLVAREN]\nserver_address = dc.example\n",
         {"config warning: server_port = \"\" is not a TCP port (1-65535)"}},
        {"port too large",
         "[TOLVAREN]\nserver_address = h\nserver_port = 65536\n",
         {"config warning: server_port = \"65536\" is not a TCP port (1-65535)"}},
        {"unknown key",
         "[TOLVAREN]\n" + good + "sever_port = 1\n",
         {"config warning: unknown key sever_port = \"1\" in [TOLVAREN]; ignored"}},
        {"ids",
         "[TOLVAREN]\n" + good + "domain_id = 1.5\ninst_id = 70000\n",
         {"config warning: domain_id = \"1.5\" is not a decimal integer; 0 is used",
          "config warning: inst_id = \"70000\" does not fit in 16 bits; 4464 is used"}},
        {"outage queue", "[TOLVAREN]\n" + good + "outage_buffer_kib = 0\n", {}},
        {"outage queue not a number",
         "[TOLVAREN]\n" + good + "outage_buffer_kib = 16M\n",
         {"config warning: outage_buffer_kib = \"16M\" is not a number of KiB; 16384 is used"}},
        {"the last value counts",
         "[TOLVAREN]\n" + good + "server_port = x\nserver_port = 7601\n",
         {}},
    };
    for (const auto& c : cases) {
        ConfigDocument document{c.text};
        EXPECT_EQ(ConfigWarnings(document), c.want) << c.name;
    }
}

TEST(SetConfigValue, ChangesOneLineAndKeepsEverythingElse) {
    struct Case {
        const char* name;
        std::string before, after;
    } cases[] = {
        {"replaces the key",
         "; top\n[TOLVAREN]\nserver_port = 7600 ; port\ninst_id = 1\n\n[X]\ninst_id = 9\n",
         "; top\n[TOLVAREN]\nserver_port = 7600 ; port\ninst_id = 42\n\n[X]\ninst_id = 9\n"},
        {"keeps CRLF", "[TOLVAREN]\r\ninst_id=1\r\nb=2\r\n",
         "[TOLVAREN]\r\ninst_id = 42\r\nb=2\r\n"},
        {"adds a missing key after the section's entries",
         "[TOLVAREN]\nserver_port = 1\n\n[X]\na = 1\n",
         "[TOLVAREN]\nserver_port = 1\ninst_id = 42\n\n[X]\na = 1\n"},
        {"adds a missing section", "[X]\na = 1", "[X]\na = 1\n[TOLVAREN]\ninst_id = 42\n"},
        {"empty file", "", "[TOLVAREN]\ninst_id = 42\n"},
    };
    for (const auto& c : cases) {
        ConfigDocument document{c.before};
        SetConfigValue(document, "TOLVAREN", "inst_id", "42");
        EXPECT_EQ(document.text, c.after) << c.name;
        EXPECT_EQ(MapConfig(document).InstanceId, 42) << c.name;
    }
}

TEST(ConfigDocument, LoadAndAtomicSave) {
    testing::TempDir dir;
    std::string path = dir.Write("a.ini", "[TOLVAREN]\ninst_id = 1\n");
    ConfigDocument document = LoadConfigDocument(path);
    SetConfigValue(document, "TOLVAREN", "inst_id", "-3");
    ASSERT_TRUE(SaveConfigDocument(document, path));
    EXPECT_EQ(testing::ReadFile(path), "[TOLVAREN]\ninst_id = -3\n");
    EXPECT_FALSE(SaveConfigDocument(document, dir.File("no/dir/a.ini")));

    EXPECT_THROW(LoadConfigDocument(dir.File("missing.ini")), Failure);
    EXPECT_THROW(LoadConfigDocument(dir.Write("bad.ini", "[TOLVAREN\nno separator\n")), Failure);
}

}  // namespace
}  // namespace tolvaren::utils
