#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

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

TEST(MapConfig, SocketModeAndGroup) {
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
        const ConfigDocument document{
            std::string("[TOLVAREN]\nserver_address = h\nserver_port = 1\n") + c.lines};
        const Config config = MapConfig(document);
        EXPECT_EQ(config.SocketMode, c.mode) << c.lines;
        EXPECT_EQ(config.SocketGroup, c.group) << c.lines;
        EXPECT_EQ(ConfigWarnings(document), c.warnings) << c.lines;
    }
}

// A reload applies the data server and the identity, names the keys that wait for a restart, and
// refuses values of the keys it applies that make no sense.
TEST(ReloadConfig, AppliesNamesOrRefuses) {
    const std::string start =
        "[TOLVAREN]\nserver_address = 127.0.0.1\nserver_port = 7001\ndomain_id = 12\n"
        "inst_id = 1\n";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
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
        for (std::string& line : want)
            if (size_t at = line.find("PATH"); at != std::string::npos) line.replace(at, 4, path);
        const Config running = MapConfig(ConfigDocument{start});
        const ConfigReload reload = ReloadConfig(path, running);
        EXPECT_EQ(reload.lines, want) << c.name;
        ASSERT_EQ(reload.next.has_value(), c.applies) << c.name;
        if (!reload.next) continue;
        // Only what a reload applies is taken; the rest runs on as it started.
        const Config read = MapConfig(LoadConfigDocument(path));
        EXPECT_EQ(reload.next->ServerPort, read.ServerPort) << c.name;
        EXPECT_EQ(reload.next->InstanceId, read.InstanceId) << c.name;
        EXPECT_EQ(reload.next->ServerTls, read.ServerTls) << c.name;
        EXPECT_EQ(reload.next->ServerCaFile, read.ServerCaFile) << c.name;
        EXPECT_EQ(reload.next->SocketMode, running.SocketMode) << c.name;
    }
}

TEST(MapConfig, ServerTlsTakesEverySpellingOfOnAndOffAndNothingElse) {
    for (const char* on : {"on", "ON", "true", "Yes", "1"}) {
        const ConfigDocument document{std::string("[TOLVAREN]\nserver_tls = ") + on + "\n"};
        EXPECT_TRUE(MapConfig(document).ServerTls) << on;
        EXPECT_TRUE(ConfigErrors(document).empty()) << on;
    }
    for (const char* off : {"off", "False", "NO", "0"}) {
        const ConfigDocument document{std::string("[TOLVAREN]\nserver_tls = ") + off + "\n"};
        EXPECT_FALSE(MapConfig(document).ServerTls) << off;
        EXPECT_TRUE(ConfigErrors(document).empty()) << off;
    }
    for (const char* neither : {"", "enable", "2", "onn"}) {
        const ConfigDocument document{std::string("[TOLVAREN]\nserver_tls = ") + neither + "\n"};
        EXPECT_EQ(ConfigErrors(document),
                  std::vector<std::string>{
                      fmt::format("server_tls = \"{}\" is neither on nor off", neither)})
            << neither;
        // An error, not also a warning.
        for (const std::string& warning : ConfigWarnings(document))
            EXPECT_EQ(warning.find("server_tls"), std::string::npos) << warning;
    }
    const ConfigDocument keyAlone{"[TOLVAREN]\nserver_key_file = /k.pem\n"};
    EXPECT_EQ(ConfigErrors(keyAlone),
              std::vector<std::string>{"server_key_file is set without server_cert_file"});
}

TEST(LoadConfigDocument, OnlyARegularFileWithinTheBound) {
    testing::TempDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = dir.File("sock");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Comment lines short enough for the INI reader, up to the bound exactly.
    std::string comment = "[TOLVAREN]\n";
    while (comment.size() < kMaxConfigFileBytes) {
        const size_t line = std::min<size_t>(100, kMaxConfigFileBytes - comment.size());
        comment += ";" + std::string(line - 2, 'x') + "\n";
    }
    ASSERT_EQ(comment.size(), kMaxConfigFileBytes);
    const std::string largest = dir.Write("largest.ini", comment);
    ASSERT_EQ(::symlink(largest.c_str(), dir.File("link.ini").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", dir.File("zero.ini").c_str()), 0);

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
    ASSERT_TRUE(SaveInstanceId(path, -3));
    EXPECT_EQ(testing::ReadFile(path),
              "; edited\n[TOLVAREN]\nserver_port = 7002\ninst_id = -3\n[X]\nk = v\n");

    // Nothing is written where nothing sound was read.
    const std::string fifo = dir.File("fifo.ini");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string broken = dir.Write("broken.ini", "[TOLVAREN\n");
    for (const std::string& bad : {fifo, broken, dir.File("missing.ini")})
        EXPECT_FALSE(SaveInstanceId(bad, 42)) << bad;
    EXPECT_EQ(testing::ReadFile(broken), "[TOLVAREN\n");
}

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
    ASSERT_EQ(::symlink("etc/real.ini", link.c_str()), 0);

    ASSERT_TRUE(SaveInstanceId(link, 42));
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(testing::ReadFile(target), "[TOLVAREN]\ninst_id = 42\n");
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before.st_ino) << "replaced by a rename, not rewritten in place";
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
}

}  // namespace
}  // namespace tolvaren::utils
