/*
 * Checks how the configuration is read, judged, compared, reloaded and written back. Text goes
 * through ReadConfig, which gives a Config of usable values and a list of findings instead of
 * throwing on a bad value. ReloadConfig and CompareConfigs set two such configurations side by
 * side, and CheckOnHost holds one against the files and groups of the host. On the writing side
 * SetConfigValue edits a text, SaveConfigDocument replaces a file, and SaveInstanceId changes one
 * key of the file as it stands. The tests that act as other users need root and are skipped
 * without it.
 */
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/daemon_process.h"
#include "utils/config.h"
#include "utils/failure.h"

namespace tolvaren::utils {
namespace {

// Text that is not a whole decimal number, or a number too large to hold, reads as 0. The ids keep
// the low 16 bits as a signed number: 65535 becomes -1, and 70000 becomes 70000 - 65536 = 4464.
// The section name must match in letter case, and of two equal keys the later one counts.
TEST(ReadConfig, ReadsTheSectionByTheIntegerRules) {
    struct Case {
        const char* name;
        std::string text;
        // Filled in the order address, port, domain id, instance id; the fields left out are not
        // compared.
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
        Config got = ReadConfig(ConfigDocument{c.text}).config;
        EXPECT_EQ(got.ServerAddress, c.want.ServerAddress) << c.name;
        EXPECT_EQ(got.ServerPort, c.want.ServerPort) << c.name;
        EXPECT_EQ(got.DomainId, c.want.DomainId) << c.name;
        EXPECT_EQ(got.InstanceId, c.want.InstanceId) << c.name;
    }
}

// The key counts KiB and the result bytes, so 64 gives 64 << 10 = 65536. 0 is a setting of its own
// and not the default; empty, negative or otherwise unreadable text falls back to 16 MiB. 99999999
// KiB would be about 95 GiB and is held at 1 GiB.
TEST(ReadConfig, OutageBufferIsOptional) {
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
        // An absent key and a key with an empty value are different inputs with the same result,
        // so nullptr leaves the line out altogether.
        if (c.value) text += std::string("outage_buffer_kib = ") + c.value + "\n";
        EXPECT_EQ(ReadConfig(ConfigDocument{text}).config.OutageBufferBytes, c.bytes)
            << (c.value ? c.value : "absent");
    }
}

// The mapping stays as it is; what it turns into nonsense is named once, with key and value.
TEST(ReadConfig, OneLinePerProblemNamingKeyAndValue) {
    // Rows add these two settings where their own fault should be the only finding, because a
    // missing address or port is a finding too.
    const std::string good = "server_address = dc.example\nserver_port = 7600\n";
    // A missing or misspelt section gives one line, not one more for each key it leaves empty. Of
    // a repeated key the last value is judged, so x followed by 7601 is fine. A domain_id of 65535
    // draws no warning although it reads as -1, since it fits 16 bits without a sign; 70000 does
    // not.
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
        EXPECT_EQ(ReadConfig(document).Lines(), c.want) << c.name;
    }
}

// The result is the old text with one line changed, so comments, blank lines and other sections
// survive. That line is written anew as key = value: inst_id=1 gains spaces but keeps its CR LF. A
// missing key goes behind the last entry of its section, ahead of the blank line. A missing
// section goes to the end, after a line break is added if the last line has none.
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
        // Reading the result back proves that the line landed in the section that ReadConfig looks
        // at.
        EXPECT_EQ(ReadConfig(document).config.InstanceId, 42) << c.name;
    }
}

// Loading and saving report trouble differently: LoadConfigDocument throws Failure, for a missing
// file as for a text that does not parse, while SaveConfigDocument returns false, so its result
// has to be checked.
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

// The mode is read as octal with or without a leading 0, so 660 is 0660. A value that does not
// qualify is replaced by 0777 as a whole and not cut down: 1777 is above the range, and 0778 has a
// digit that octal lacks. Text that cannot be a group name leaves the group empty.
TEST(ReadConfig, SocketModeAndGroup) {
    struct Case {
        const char* lines;
        mode_t mode;
        std::string group;
        std::vector<std::string> warnings;
    } cases[] = {
        {"", 0777, "", {}},
        {"socket_mode = 0770\nsocket_group = tolvaren-agents\n", 0770, "tolvaren-agents", {}},
        {"socket_mode = 660\nsocket_group =\n", 0660, "", {}},
        {"socket_mode = 0o770\n",
         0777,
         "",
         {"config warning: socket_mode = \"0o770\" is not an octal mode (0-0777); 0777 is used"}},
        {"socket_mode = 1777\n",
         0777,
         "",
         {"config warning: socket_mode = \"1777\" is not an octal mode (0-0777); 0777 is used"}},
        {"socket_mode = 0778\n",
         0777,
         "",
         {"config warning: socket_mode = \"0778\" is not an octal mode (0-0777); 0777 is used"}},
        {"socket_group = -wheel\n",
         0777,
         "",
         {"config warning: socket_group = \"-wheel\" is not a group name; the socket keeps the "
          "daemon's group"}},
        {"socket_group = a b\n",
         0777,
         "",
         {"config warning: socket_group = \"a b\" is not a group name; the socket keeps the "
          "daemon's group"}},
    };
    for (const auto& c : cases) {
        // Address and port are given so that they add no findings of their own to the expected
        // warnings.
        const ConfigDocument document{
            std::string("[TOLVAREN]\nserver_address = h\nserver_port = 1\n") + c.lines};
        const Config config = ReadConfig(document).config;
        EXPECT_EQ(config.SocketMode, c.mode) << c.lines;
        EXPECT_EQ(config.SocketGroup, c.group) << c.lines;
        EXPECT_EQ(ReadConfig(document).Lines(), c.warnings) << c.lines;
    }
}

// A reload applies the data server and the identity, names the keys that wait for a restart, and
// refuses values of the keys it applies that make no sense.
TEST(ReloadConfig, AppliesNamesOrRefuses) {
    // What the daemon is running with. Rows append lines to it, and since the last value of a key
    // wins, an added inst_id = 2 changes the id from 1 to 2.
    const std::string start =
        "[TOLVAREN]\nserver_address = 127.0.0.1\nserver_port = 7001\ndomain_id = 12\n"
        "inst_id = 1\n";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
        // Whether ReloadConfig gives a configuration to go on with. It gives none for a refusal,
        // and none either when nothing changed or only restart keys did; the lines tell these
        // cases apart.
        bool applies;
    } cases[] = {
        {"a comment", start + "; note\n", {"config reloaded: nothing changed"}, false},
        {"port and domain",
         "[TOLVAREN]\nserver_address = 127.0.0.1\nserver_port = 7002\ndomain_id = 13\n"
         "inst_id = 1\n",
         {"config reloaded: server_port 7001 -> 7002, domain_id 12 -> 13"},
         true},
        {"restart keys",
         start + "outage_buffer_kib = 64\nmetrics_listen = 127.0.0.1:9464\n",
         {"config reloaded: outage_buffer_kib, metrics_listen changed and take effect at restart"},
         false},
        {"both kinds",
         start + "inst_id = 2\nsocket_mode = 0700\n",
         {"config reloaded: inst_id 1 -> 2",
          "config reloaded: socket_mode changed and takes effect at restart"},
         true},
        {"port not a number",
         start + "server_port = 7x\noutage_buffer_kib = x\n",
         {"config warning: outage_buffer_kib = \"x\" is not a number of KiB; 16384 is used",
          "failed to reload config file: PATH: server_port = \"7x\" is not a decimal integer; "
          "configuration unchanged"},
         false},
        {"no section",
         "[OTHER]\nserver_port = 7002\n",
         {"config warning: no section [TOLVAREN]; every setting reads as empty or 0",
          "failed to reload config file: PATH: server_address = \"\" is empty, server_port = "
          "\"\" is not a TCP port (1-65535); configuration unchanged"},
         false},
        {"tls on",
         start + "server_tls = On\nserver_ca_file = /etc/ca.pem\n",
         {"config reloaded: server_tls off -> on, server_ca_file  -> /etc/ca.pem"},
         true},
        {"tls neither on nor off",
         start + "server_tls = maybe\n",
         {"failed to reload config file: PATH: server_tls = \"maybe\" is neither on nor off; "
          "configuration unchanged"},
         false},
        {"certificate without its key",
         start + "server_tls = on\nserver_cert_file = /etc/me.pem\n",
         {"failed to reload config file: PATH: server_cert_file is set without server_key_file; "
          "configuration unchanged"},
         false},
        {"id too large",
         start + "domain_id = 70000\n",
         {"failed to reload config file: PATH: domain_id = \"70000\" does not fit in 16 bits; "
          "configuration unchanged"},
         false},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        const std::string path = dir.Write("a.ini", c.text);
        std::vector<std::string> want = c.lines;
        // A refusal names the file, whose path is known only once the row's directory exists, so
        // it is put in for PATH here.
        for (std::string& line : want)
            if (size_t at = line.find("PATH"); at != std::string::npos) line.replace(at, 4, path);
        const Config running = ReadConfig(ConfigDocument{start}).config;
        const ConfigReload reload = ReloadConfig(running, ReadConfig(path));
        std::vector<std::string> texts;
        for (const LogLine& line : reload.lines) {
            texts.push_back(line.text);
            // A refused reload is a failure, a value that makes no sense a warning.
            const LogLevel level = line.text.starts_with("failed to reload") ? LogLevel::Error
                                   : line.text.starts_with("config warning") ? LogLevel::Warning
                                                                             : LogLevel::Info;
            EXPECT_EQ(line.level, level) << line.text;
        }
        EXPECT_EQ(texts, want) << c.name;
        ASSERT_EQ(reload.next.has_value(), c.applies) << c.name;
        if (!reload.next) continue;
        // Only what a reload applies is taken; the rest runs on as it started.
        const Config read = ReadConfig(path).config;
        EXPECT_EQ(reload.next->ServerPort, read.ServerPort) << c.name;
        EXPECT_EQ(reload.next->InstanceId, read.InstanceId) << c.name;
        EXPECT_EQ(reload.next->ServerTls, read.ServerTls) << c.name;
        EXPECT_EQ(reload.next->ServerCaFile, read.ServerCaFile) << c.name;
        // In the row with both kinds the file asks for 0700, yet next keeps the 0777 that is
        // running.
        EXPECT_EQ(reload.next->SocketMode, running.SocketMode) << c.name;
    }
}

// Each finding names its key and the value found; a key of a section that is not read is kept
// for a reload's refusal but not told again; a file that cannot be read is a finding, not a throw.
TEST(ReadConfig, FindingsNameTheKeyAndTheValue) {
    // 7x reads as port 0, but it gets one finding, not a second one about the port range.
    const ConfigRead read = ReadConfig(ConfigDocument{
        "[TOLVAREN]\nserver_address = h\nserver_port = 7x\nsever_port = 1\nspool_dir = x\n"});
    ASSERT_EQ(read.findings.size(), 3u);
    // The unknown key comes first although it stands behind server_port in the text, so findings
    // do not follow the order of the lines.
    const std::pair<std::string, std::string> want[] = {
        {"sever_port", "1"}, {"server_port", "7x"}, {"spool_dir", "x"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(read.findings[i].key, want[i].first);
        EXPECT_EQ(read.findings[i].value, want[i].second);
        EXPECT_EQ(read.findings[i].kind, ConfigFinding::Kind::Warning);
        EXPECT_FALSE(read.findings[i].implied);
    }
    EXPECT_FALSE(read.Unreadable());

    const ConfigRead lower = ReadConfig(ConfigDocument{"[tolvaren]\nserver_port = 7001\n"});
    // The section's own finding leads the list, with the name as it was found for its value; the
    // findings that follow from it are marked implied, and Lines leaves them out.
    EXPECT_EQ(lower.findings.front().value, "tolvaren");
    EXPECT_EQ(lower.Lines().size(), 1u) << "the keys' findings follow from the section's";
    EXPECT_TRUE(std::any_of(lower.findings.begin(), lower.findings.end(),
                            [](const ConfigFinding& f) { return f.implied; }));

    testing::TempDir dir;
    // Given a path, ReadConfig turns an open error into a finding whose value is that path, where
    // LoadConfigDocument would throw.
    const ConfigRead missing = ReadConfig(dir.File("missing.ini"));
    ASSERT_TRUE(missing.Unreadable());
    EXPECT_EQ(missing.Unreadable()->value, dir.File("missing.ini"));
    EXPECT_EQ(missing.Lines(),
              std::vector<std::string>{"failed to read config file: open " +
                                       dir.File("missing.ini") + ": No such file or directory"});
}

// Letter case does not matter. Unlike a bad number, which is replaced and warned about, an unclear
// server_tls stops the start: onn is neither guessed to mean on nor taken as off, and an empty
// value counts as unclear too.
TEST(ReadConfig, ServerTlsTakesEverySpellingOfOnAndOffAndFailsTheStartOnAnythingElse) {
    for (const char* on : {"on", "ON", "true", "Yes", "1"}) {
        const ConfigRead read =
            ReadConfig(ConfigDocument{std::string("[TOLVAREN]\nserver_tls = ") + on + "\n"});
        EXPECT_TRUE(read.config.ServerTls) << on;
        EXPECT_FALSE(read.FailsStart()) << on;
    }
    for (const char* off : {"off", "False", "NO", "0"}) {
        const ConfigRead read =
            ReadConfig(ConfigDocument{std::string("[TOLVAREN]\nserver_tls = ") + off + "\n"});
        EXPECT_FALSE(read.config.ServerTls) << off;
        EXPECT_FALSE(read.FailsStart()) << off;
    }
    for (const char* neither : {"", "enable", "2", "onn"}) {
        const ConfigRead read =
            ReadConfig(ConfigDocument{std::string("[TOLVAREN]\nserver_tls = ") + neither + "\n"});
        ASSERT_TRUE(read.FailsStart()) << neither;
        EXPECT_EQ(read.FailsStart()->Line(),
                  fmt::format("config error: server_tls = \"{}\" is neither on nor off; the start "
                              "fails",
                              neither));
    }
    // Half of a certificate and key pair stops the start even though server_tls is not given here.
    const ConfigRead keyAlone =
        ReadConfig(ConfigDocument{"[TOLVAREN]\nserver_key_file = /k.pem\n"});
    ASSERT_TRUE(keyAlone.FailsStart());
    EXPECT_EQ(keyAlone.FailsStart()->Line(),
              "config error: server_key_file is set without server_cert_file; the start fails");
}

// The comparison is by value, so leaving a key out counts as a change when its default differs
// from what is running: without its line, spool_max_mib is listed. LinkMoves is true for the row
// that changes the port and the instance id, and false where just the spool setting differs.
TEST(CompareConfigs, NamesTheChangedKeysAndWhetherTheLinkMoves) {
    const Config running =
        ReadConfig(ConfigDocument{"[TOLVAREN]\nserver_port = 1\nspool_max_mib = 2\n"}).config;
    struct Case {
        const char* text;
        std::vector<std::string_view> keys;
        bool moves;
    } cases[] = {
        {"[TOLVAREN]\nserver_port = 1\nspool_max_mib = 2\n", {}, false},
        {"[TOLVAREN]\nserver_port = 1\n", {"spool_max_mib"}, false},
        {"[TOLVAREN]\nserver_port = 2\ninst_id = 3\nspool_max_mib = 2\n",
         {"server_port", "inst_id"},
         true},
    };
    for (const auto& c : cases) {
        const ConfigDifference difference =
            CompareConfigs(running, ReadConfig(ConfigDocument{c.text}).config);
        std::vector<std::string_view> keys;
        for (const ConfigChange& change : difference.changes) keys.push_back(change.key);
        EXPECT_EQ(keys, c.keys) << c.text;
        EXPECT_EQ(difference.LinkMoves(), c.moves) << c.text;
    }
}

// What the check asks of the host: nothing is made or changed there.
TEST(CheckOnHost, SpoolDirGroupAndMetricsSocketDirectory) {
    testing::TempDir dir;
    ASSERT_EQ(::mkdir(dir.File("spool").c_str(), 0700), 0);
    dir.Write("file", "");
    // link leads to the sound directory spool, so what the check objects to is the link itself and
    // not its target.
    ASSERT_EQ(::symlink("spool", dir.File("link").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.File("shared").c_str(), 0700), 0);
    // mkdir passes its mode through the umask, so the exact bits are set with chmod. The sticky
    // bit does not help: a directory that others may write is still turned down.
    ASSERT_EQ(::chmod(dir.File("shared").c_str(), 01777), 0);
    // There are two grades of trouble. A bad spool directory leaves commands in memory only and is
    // a warning; a bad group or metrics path fails the start and is an error. The directory new
    // brings no finding because it is missing but its parent is there, whereas no/new lacks the
    // parent as well.
    struct Case {
        std::string lines;
        std::vector<std::string> want;
    } cases[] = {
        {"", {}},
        {"spool_dir = " + dir.File("spool") + "\n", {}},
        {"spool_dir = " + dir.File("new") + "\n", {}},
        {"spool_dir = " + dir.File("no/new") + "\n",
         {"config warning: spool_dir = \"" + dir.File("no/new") + "\" cannot be created: " +
          dir.File("no") + " is not a directory; commands are kept in memory only"}},
        {"spool_dir = " + dir.File("file") + "\n",
         {"config warning: spool_dir = \"" + dir.File("file") +
          "\" is not a directory; commands are kept in memory only"}},
        {"spool_dir = " + dir.File("link") + "\n",
         {"config warning: spool_dir = \"" + dir.File("link") +
          "\" is a symbolic link; commands are kept in memory only"}},
        {"spool_dir = " + dir.File("shared") + "\n",
         {"config warning: spool_dir = \"" + dir.File("shared") +
          "\" is writable by others than its owner (mode 1777); commands are kept in memory "
          "only"}},
        {"socket_group = no-such-group-here\n",
         {"config error: socket_group = \"no-such-group-here\" is not a group of this host; the "
          "start fails"}},
        {"metrics_listen = " + dir.File("m.sock") + "\n", {}},
        {"metrics_listen = " + dir.File("no/m.sock") + "\n",
         {"config error: metrics_listen = \"" + dir.File("no/m.sock") + "\" is in " +
          dir.File("no") + ", which is not a directory; the start fails"}},
        {"metrics_listen = 127.0.0.1:9464\n", {}},
    };
    for (const auto& c : cases) {
        // These texts have no address or port, but the findings about that belong to ReadConfig's
        // result and are dropped here; got holds what the host check alone found.
        const Config config = ReadConfig(ConfigDocument{"[TOLVAREN]\n" + c.lines}).config;
        std::vector<std::string> got;
        for (const ConfigFinding& finding : CheckOnHost(config)) got.push_back(finding.Line());
        EXPECT_EQ(got, c.want) << c.lines;
    }
}

// A plain open of a FIFO for reading waits for a writer, and /dev/zero never comes to an end, so
// an immediate refusal in words also shows that neither was read like a file.
TEST(LoadConfigDocument, OnlyARegularFileWithinTheBound) {
    testing::TempDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = dir.File("sock");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path holds; address was zeroed, so the path stays
    // null-terminated.
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Comment lines short enough for the INI reader, up to the bound exactly.
    std::string comment = "[TOLVAREN]\n";
    while (comment.size() < kMaxConfigFileBytes) {
        // The last line is cut to what is still missing. After the 11 bytes of the section line,
        // lines of 100 bytes leave 65, written as a semicolon, 63 times x and a line break. A line
        // needs at least 2 bytes, or line - 2 would wrap round.
        const size_t line = std::min<size_t>(100, kMaxConfigFileBytes - comment.size());
        comment += ";" + std::string(line - 2, 'x') + "\n";
    }
    ASSERT_EQ(comment.size(), kMaxConfigFileBytes);
    const std::string largest = dir.Write("largest.ini", comment);
    ASSERT_EQ(::symlink(largest.c_str(), dir.File("link.ini").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", dir.File("zero.ini").c_str()), 0);

    // over.ini is one byte longer than the largest file allowed. Links are followed for reading,
    // so link.ini gives the text of its target, and zero.ini is judged by the device it points to.
    struct Case {
        std::string path;
        std::optional<std::string> refusal;  // none: read
    } cases[] = {
        {largest, std::nullopt},
        {dir.File("link.ini"), std::nullopt},
        {dir.Write("over.ini", comment + "\n"),
         dir.File("over.ini") + " is larger than 1048576 bytes, the most a configuration file may "
                                "hold"},
        {fifo, fifo + " is a FIFO, not a regular file"},
        {dir.File("zero.ini"), dir.File("zero.ini") + " is a character device, not a regular file"},
        {dir.Path(), dir.Path() + " is a directory, not a regular file"},
        {socketPath, socketPath + " is a socket, not a regular file"},
    };
    for (const auto& c : cases) {
        try {
            const ConfigDocument document = LoadConfigDocument(c.path);
            EXPECT_FALSE(c.refusal) << c.path;
            EXPECT_EQ(document.text, comment);
        } catch (const Failure& failure) {
            // value_or gives a text that stands for success, so an unexpected refusal of a
            // readable file prints its reason in the mismatch.
            EXPECT_EQ(failure.what(), c.refusal.value_or("read")) << c.path;
        }
    }
    ::close(listener);
}

TEST(SaveInstanceId, ChangesOnlyTheIdOfTheFileAsItIsNow) {
    testing::TempDir dir;
    const std::string path = dir.Write("a.ini", "[TOLVAREN]\ninst_id = 1\n");
    // Edited after it was read and not reloaded: the edit stays.
    dir.Write("a.ini", "; edited\n[TOLVAREN]\nserver_port = 7002\ninst_id = 1\n[X]\nk = v\n");
    // The call has to work from the file on disk; an edit based on the first text would lose
    // server_port and the section X.
    ASSERT_NO_THROW(SaveInstanceId(path, -3));
    EXPECT_EQ(testing::ReadFile(path),
              "; edited\n[TOLVAREN]\nserver_port = 7002\ninst_id = -3\n[X]\nk = v\n");

    // Nothing is written where nothing sound was read.
    const std::string fifo = dir.File("fifo.ini");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string broken = dir.Write("broken.ini", "[TOLVAREN\n");
    for (const std::string& bad : {fifo, broken, dir.File("missing.ini")})
        EXPECT_THROW(SaveInstanceId(bad, 42), Failure) << bad;
    EXPECT_EQ(testing::ReadFile(broken), "[TOLVAREN\n");
}

// The save must act on the file behind the link: a rename onto the link's own path would turn it
// into a plain file and leave etc/real.ini with the old id. A replaced file is a new inode, so
// owner, group and mode have to be carried over to it.
TEST(SaveInstanceId, SymlinkedFileUpdatesItsTargetKeepingOwnerAndMode) {
    testing::TempDir dir;
    ASSERT_EQ(::mkdir(dir.File("etc").c_str(), 0755), 0);
    const std::string target = dir.Write("etc/real.ini", "[TOLVAREN]\ninst_id = 1\n");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    // As root, the target is given to someone else, whose it must stay.
    const uid_t owner = ::geteuid() == 0 ? 65534 : before.st_uid;
    const gid_t group = ::geteuid() == 0 ? 65534 : before.st_gid;
    ASSERT_EQ(::chown(target.c_str(), owner, group), 0);
    const std::string link = dir.File("tolvaren.ini");
    // The relative path counts from the directory the link is in, not from the working directory
    // of the process.
    ASSERT_EQ(::symlink("etc/real.ini", link.c_str()), 0);

    ASSERT_NO_THROW(SaveInstanceId(link, 42));
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report a regular file.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(testing::ReadFile(target), "[TOLVAREN]\ninst_id = 42\n");
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before.st_ino) << "replaced by a rename, not rewritten in place";
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
}

// The reason a save failed, or nothing when it succeeded.
std::optional<std::string> SaveFailure(const std::string& path, int16_t id) {
    // Puts success and the reason of a failure into one value for the tests to compare; exceptions
    // of other types pass through.
    try {
        SaveInstanceId(path, id);
        return std::nullopt;
    } catch (const Failure& failure) {
        return failure.what();
    }
}

// A link is followed only when root or the daemon's user owns it and nobody else may write the
// directory it is in; anything else is refused, naming the link, and nothing is written.
TEST(SaveInstanceId, FollowsOnlyLinksThatNobodyElseControls) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make links and directories of others";
    constexpr uid_t kOther = 65534;
    // The test runs as root, with group 0 taken as the daemon's. A directory that this group may
    // write is accepted; one that group 65534 or anyone may write is not, and the sticky bit makes
    // no difference. The target is the same sound file in each row, so the link and its directory
    // alone decide.
    struct Case {
        const char* name;
        mode_t mode;      // of the link's directory
        gid_t group;      // of the link's directory
        uid_t linkOwner;  // of the link
        bool followed;
    } cases[] = {
        {"root's link in root's directory", 0755, 0, 0, true},
        {"in a directory of the daemon's group", 0775, 0, 0, true},
        {"another user's link", 0755, 0, kOther, false},
        {"in a directory anyone may write", 0777, 0, 0, false},
        {"in a sticky directory anyone may write", 01777, 0, 0, false},
        {"in a directory another group may write", 0775, kOther, 0, false},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        const std::string target = dir.Write("real.ini", "[TOLVAREN]\ninst_id = 1\n");
        ASSERT_EQ(::mkdir(dir.File("links").c_str(), 0755), 0);
        const std::string link = dir.File("links/tolvaren.ini");
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        // lchown changes the link; chown would follow it and give away the target.
        ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, 0), 0);
        ASSERT_EQ(::chown(dir.File("links").c_str(), 0, c.group), 0);
        // Set with chmod because the mode given to mkdir is filtered by the umask.
        ASSERT_EQ(::chmod(dir.File("links").c_str(), c.mode), 0);

        const std::optional<std::string> failure = SaveFailure(link, 42);
        EXPECT_EQ(!failure, c.followed) << c.name << ": " << failure.value_or("");
        EXPECT_EQ(testing::ReadFile(target),
                  c.followed ? "[TOLVAREN]\ninst_id = 42\n" : "[TOLVAREN]\ninst_id = 1\n")
            << c.name;
        if (failure) {
            // rfind with position 0 can match at the start only, which makes this a test for a
            // prefix.
            EXPECT_EQ(failure->rfind(link + " is a symbolic link ", 0), 0u) << *failure;
            EXPECT_NE(failure->find(": not followed"), std::string::npos) << *failure;
        }
    }

    // A sound link that leads through another user's is refused at that one.
    testing::TempDir dir;
    const std::string target = dir.Write("real.ini", "[TOLVAREN]\ninst_id = 1\n");
    const std::string theirs = dir.File("theirs.ini");
    ASSERT_EQ(::symlink(target.c_str(), theirs.c_str()), 0);
    ASSERT_EQ(::lchown(theirs.c_str(), kOther, kOther), 0);
    const std::string ours = dir.File("tolvaren.ini");
    ASSERT_EQ(::symlink("theirs.ini", ours.c_str()), 0);
    // If the save went through, the text saved would lack this prefix and rfind would give npos,
    // so the check fails then too.
    EXPECT_EQ(SaveFailure(ours, 42).value_or("saved").rfind(
                  theirs + " is a symbolic link of uid 65534", 0),
              0u);
    EXPECT_EQ(testing::ReadFile(target), "[TOLVAREN]\ninst_id = 1\n");
}

// A daemon that runs as a user of the file's group, not as its owner: the new file keeps the
// group and mode; where the directory takes no new file, the file is rewritten in place, owner and
// all; where the file is not the daemon's to write, the reason says so.
TEST(SaveInstanceId, AsAMemberOfTheFilesGroupKeepsGroupAndMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the save as another user";
    constexpr uid_t kDaemonUser = 65534;
    constexpr gid_t kGroup = 64123;  // no name needed: the ids are what the kernel checks
    // The rows take three ways a save can go. In the first the daemon's group may create files in
    // the directory, so the file is replaced, and the set-group-id bit hands the directory's group
    // on to the new one. In the second it may not, and the text goes into the existing file, which
    // the group write bit of 0664 allows. In the third neither is possible and the save fails.
    struct Case {
        const char* name;
        mode_t dirMode;
        gid_t dirGroup;
        mode_t fileMode;
        gid_t fileGroup;
        bool saved;
        bool sameFile;  // rewritten in place rather than replaced
    } cases[] = {
        {"a set-group-id directory of the group", 02775, kGroup, 0664, kGroup, true, false},
        {"a directory that takes no new file", 0755, kGroup, 0664, kGroup, true, true},
        {"a file the group may not write", 0755, kGroup, 0644, kGroup, false, true},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        // The other user has to pass through this directory to reach etc, for which others need
        // the search bit.
        ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
        const std::string etc = dir.File("etc");
        ASSERT_EQ(::mkdir(etc.c_str(), 0755), 0);
        ASSERT_EQ(::chown(etc.c_str(), 0, c.dirGroup), 0);
        ASSERT_EQ(::chmod(etc.c_str(), c.dirMode), 0);
        const std::string path = dir.Write("etc/tolvaren.ini", "[TOLVAREN]\ninst_id = 1\n");
        ASSERT_EQ(::chown(path.c_str(), 0, c.fileGroup), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);

        // A child gives up root, since the parent still needs it for later rows. The pipe brings
        // back the text of the failure, which an exit status cannot carry.
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(report[0]);
            // The order matters: once setuid has given up root, setgroups and setgid would be
            // refused. Root's supplementary groups are dropped too, or they could grant access
            // that the daemon's user lacks. Status 2 matches neither expected result, so a switch
            // that fails shows up as a failed row.
            if (::setgroups(0, nullptr) != 0 || ::setgid(kGroup) != 0 || ::setuid(kDaemonUser) != 0)
                ::_exit(2);
            const std::string failure = SaveFailure(path, 42).value_or("");
            ::write(report[1], failure.data(), failure.size());
            ::_exit(failure.empty() ? 0 : 1);
        }
        ::close(report[1]);
        std::string failure;
        char chunk[512];
        // Runs to the end of the stream, which comes when the child exits, because the parent has
        // closed its own write end. Reading before waitpid keeps a long text from filling the pipe
        // and blocking both sides.
        for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;)
            failure.append(chunk, size_t(n));
        ::close(report[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), c.saved ? 0 : 1) << c.name << ": " << failure;

        EXPECT_EQ(testing::ReadFile(path),
                  c.saved ? "[TOLVAREN]\ninst_id = 42\n" : "[TOLVAREN]\ninst_id = 1\n")
            << c.name;
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        // A rename puts a new inode at the path, while a write in place, or no write at all, keeps
        // the old one.
        EXPECT_EQ(after.st_ino == before.st_ino, c.sameFile) << c.name;
        EXPECT_EQ(after.st_gid, c.fileGroup) << c.name;
        EXPECT_EQ(after.st_mode & 07777, c.fileMode) << c.name;
        // Root's file replaced by a daemon that cannot give it to root is the daemon's.
        EXPECT_EQ(after.st_uid, c.sameFile ? 0 : kDaemonUser) << c.name;
        if (!c.saved) {
            // The reason given is that the file itself cannot be opened, not that no new file
            // could be made beside it.
            EXPECT_EQ(failure, "open " + path + ": Permission denied") << c.name;
        }
        // Nothing is left beside it.
        size_t files = 0;
        // etc held one file from the start, so a second one would be a temporary file that the
        // save left behind.
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(etc)) ++files;
        EXPECT_EQ(files, 1u) << c.name;
    }
}

}  // namespace
}  // namespace tolvaren::utils
