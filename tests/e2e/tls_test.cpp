// TLS on the data-server link, through socat in front of the stand-in data server: the records as
// they were, the server's certificate checked (its CA, its name), a client certificate when the
// server asks for one, no fallback to plaintext, CA files read afresh at each attempt; and a name
// whose first address drops connection attempts reached through its second.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "common/tls_terminator.h"
#include "e2e/session_fixture.h"
#include "support/text_records.h"

namespace tolvaren::testing {
namespace {

using tools::Issued;
using tools::TestPki;
using tools::TlsTerminator;

// The daemon, a stand-in data server, a CA and the server's certificate from it; a terminator
// made as each test wants it.
struct TlsFixture : DaemonFixture {
    FakeDataServer server;
    TestPki pki{dir.Path()};
    Issued ca = pki.Authority("trusted-ca");
    std::unique_ptr<TlsTerminator> terminator;

    TlsFixture() { periods = ShortPeriods(); }

    void Terminate(const Issued& cert, const std::string& clientCa = "") {
        terminator = std::make_unique<TlsTerminator>(
            server.Port(),
            TlsTerminator::Options{
                .server = cert, .clientCa = clientCa, .logPath = dir.File("socat.log")});
    }

    // TLS on to the terminator at `host`, with `extra` keys.
    void Configure(const std::string& host, const std::string& extra) {
        configPath = dir.Write("tolvaren.ini",
                               fmt::format("[TOLVAREN]\nserver_address = {}\nserver_port = {}\n"
                                           "domain_id = 12\ninst_id = 1\nserver_tls = on\n{}",
                                           host, terminator->Port(), extra));
    }

    std::string TrustedCa() const { return "server_ca_file = " + ca.cert + "\n"; }

    // The session request on `connection`, accepted.
    void AcceptSession(size_t connection = 0) {
        auto request =
            server.WaitForFrame(connection, [](const Frame& f) { return IsRecord(f, 1, 1); });
        ASSERT_TRUE(request) << daemon->Log();
        ASSERT_TRUE(
            server.Send(connection, ResponseFrame(request->RequestId(), 1, SessionResult("OK"))));
        ASSERT_TRUE(daemon->WaitForLog("data server session created")) << daemon->Log();
    }
};

TEST(Tls, FramesGoThroughTheTerminatorByteForByte) {
    TlsFixture f;
    f.Terminate(f.pki.Leaf(f.ca, "server", "DNS:localhost"));
    f.Configure("localhost", f.TrustedCa());
    f.Start();
    f.AcceptSession();
    // What the server received began with the preface, as on a plain link.
    const Bytes received = f.server.Received(0);
    ASSERT_GE(received.size(), 17u);
    EXPECT_EQ(Hex(Bytes(received.begin(), received.begin() + 17)),
              Norm(HexOf("Tolvaren5Protocol")));
    // A server request goes in and its answer comes out exactly as written here.
    ASSERT_TRUE(f.server.Send(0, Unhex("00 00 00 11 00 00 00 00 63 00 00 00 00 09 00 00 0F A0 "
                                       "00 78 47")));
    auto answer = f.server.WaitForFrame(
        0, [](const Frame& fr) { return fr.IsResponse() && fr.RequestId() == 9; });
    ASSERT_TRUE(answer) << f.daemon->Log();
    EXPECT_EQ(Hex(Bytes(answer->bytes.begin() + 9, answer->bytes.end())),
              Norm("01 00 00 00 09 01 2C 00 00"));
    // Keep-alive frames, with the progress of the socket under TLS looked at before each, go on.
    const size_t before = f.server.Frames(0).size();
    EXPECT_TRUE(f.server.WaitForFrames(0, before + 3)) << f.daemon->Log();
    EXPECT_EQ(f.daemon->CountInLog("data server write made no progress"), 0u);
}

TEST(Tls, ABurstOfRecordsArrivesWholeAndInOrder) {
    TlsFixture f;
    f.Terminate(f.pki.Leaf(f.ca, "server", "DNS:localhost"));
    f.Configure("localhost", f.TrustedCa());
    f.Start();
    f.AcceptSession();
    // Sent in one go, the records share writes, and frames cross the boundaries of TLS records.
    SlaveClient slave(f.socketPath);
    ASSERT_TRUE(slave.Handshake(4242));
    std::vector<std::string> sent;
    for (int i = 0; i < 300; ++i) {
        sent.push_back(fmt::format("t{:03}-", i) + std::string(i % 50 == 7 ? 6000 : 100, 'x'));
        ASSERT_TRUE(slave.Send("record_text", RecordText(sent.back()))) << i;
    }
    ASSERT_TRUE(WaitForText(f.server, 0, sent.back())) << f.daemon->Log();
    EXPECT_EQ(Texts(f.server.Frames(0)), sent);
}

TEST(Tls, CertificateOfAnUnknownCaIsRefusedAndTriedAgain) {
    TlsFixture f;
    const Issued other = f.pki.Authority("other-ca");
    f.Terminate(f.pki.Leaf(other, "server", "DNS:localhost"));
    f.Configure("localhost", f.TrustedCa());
    f.Start();
    const std::string refused = fmt::format(
        "data server TLS handshake failed (localhost:{}: certificate verify failed: unable to get "
        "local issuer certificate)",
        f.terminator->Port());
    ASSERT_TRUE(f.daemon->WaitForLog(refused, 10s, 2)) << f.daemon->Log();
    EXPECT_TRUE(f.daemon->WaitForLog("retry to connect data server after 10 sec"));
    // Never a fallback to plaintext: the server behind the terminator saw nothing.
    EXPECT_EQ(f.server.Connections(), 0u);
    EXPECT_EQ(f.daemon->CountInLog("data server session created"), 0u);
}

TEST(Tls, CertificateForAnotherNameIsRefusedUnlessThatNameIsConfigured) {
    const struct {
        const char* extra;
        const char* outcome;
    } cases[] = {
        {"", "certificate verify failed: IP address mismatch"},
        {"server_name = collector.example\n", "data server session created"},
    };
    for (const auto& c : cases) {
        TlsFixture f;
        f.Terminate(f.pki.Leaf(f.ca, "server", "DNS:collector.example"));
        f.Configure("127.0.0.1", f.TrustedCa() + c.extra);
        f.Start();
        if (std::string_view(c.extra).empty()) {
            EXPECT_TRUE(f.daemon->WaitForLog(c.outcome)) << f.daemon->Log();
            EXPECT_EQ(f.server.Connections(), 0u);
        } else {
            f.AcceptSession();
        }
    }
}

TEST(Tls, ServerThatRequiresAClientCertificate) {
    for (const bool withCertificate : {false, true}) {
        TlsFixture f;
        const Issued clients = f.pki.Authority("client-ca");
        const Issued mine = f.pki.Leaf(clients, "daemon", "DNS:daemon");
        ASSERT_EQ(::chmod(mine.key.c_str(), 0600), 0);
        f.Terminate(f.pki.Leaf(f.ca, "server", "DNS:localhost"), clients.cert);
        f.Configure("localhost",
                    f.TrustedCa() + (withCertificate ? fmt::format("server_cert_file = {}\n"
                                                                   "server_key_file = {}\n",
                                                                   mine.cert, mine.key)
                                                     : ""));
        f.Start();
        if (withCertificate) {
            f.AcceptSession();
            EXPECT_EQ(f.daemon->CountInLog("is readable by every local user"), 0u);
        } else {
            // TLS 1.3 ends the client's handshake before the server has looked at its
            // certificate: the refusal is the alert read where the preface was awaited.
            EXPECT_TRUE(f.daemon->WaitForLog("failed to read data server (", 10s, 2))
                << f.daemon->Log();
            EXPECT_EQ(f.server.Connections(), 0u);
        }
    }
}

TEST(Tls, KeyFileEveryoneMayReadIsWarnedAbout) {
    TlsFixture f;
    const Issued mine = f.pki.Leaf(f.pki.Authority("client-ca"), "daemon", "DNS:daemon");
    ASSERT_EQ(::chmod(mine.key.c_str(), 0644), 0);
    f.Terminate(f.pki.Leaf(f.ca, "server", "DNS:localhost"));
    f.Configure("localhost", f.TrustedCa() + fmt::format("server_cert_file = {}\n"
                                                         "server_key_file = {}\n",
                                                         mine.cert, mine.key));
    f.Start();
    f.AcceptSession();
    EXPECT_TRUE(f.daemon->WaitForLog(
        fmt::format("server_key_file {} is readable by every local user", mine.key)));
}

TEST(Tls, PlaintextServerGetsAHandshakeAndNoSession) {
    TlsFixture f;
    f.configPath = f.dir.Write("tolvaren.ini",
                               ConfigFor(f.server.Port()) + "server_tls = on\n" + f.TrustedCa());
    f.Start();
    ASSERT_TRUE(f.daemon->WaitForLog("data server TLS handshake failed", 10s, 2))
        << f.daemon->Log();
    // The first bytes: a TLS handshake record (22), version 3.x, a ClientHello (1).
    const Bytes first = f.server.Received(0);
    ASSERT_GE(first.size(), 6u);
    EXPECT_EQ(first[0], 0x16);
    EXPECT_EQ(first[1], 0x03);
    EXPECT_EQ(first[5], 0x01);
    EXPECT_EQ(f.daemon->CountInLog("data server session created"), 0u);
    EXPECT_EQ(f.daemon->CountInLog("data server connected"), 0u);
}

TEST(Tls, ServerThatNeverAnswersTheHandshakeIsGivenUpAtItsDeadline) {
    TlsFixture f;
    f.server.SetPrefaceMode(PrefaceMode::None);
    f.configPath = f.dir.Write("tolvaren.ini",
                               ConfigFor(f.server.Port()) + "server_tls = on\n" + f.TrustedCa());
    f.Start();
    const std::string timedOut = fmt::format(
        "data server TLS handshake timed out after 10 sec (127.0.0.1:{})", f.server.Port());
    ASSERT_TRUE(f.daemon->WaitForLog(timedOut, 30s)) << f.daemon->Log();
    EXPECT_TRUE(f.daemon->WaitForLog("retry to connect data server after 10 sec"));
    EXPECT_TRUE(f.server.WaitForConnections(2)) << f.daemon->Log();
}

TEST(Tls, CaFileReplacedWhileRunningIsUsedAtTheNextAttempt) {
    TlsFixture f;
    f.Terminate(f.pki.Leaf(f.ca, "server", "DNS:localhost"));
    const Issued other = f.pki.Authority("other-ca");
    const std::string caPath = f.dir.File("ca.pem");
    std::filesystem::copy_file(other.cert, caPath);
    f.Configure("localhost", "server_ca_file = " + caPath + "\n");
    f.Start();
    ASSERT_TRUE(f.daemon->WaitForLog("certificate verify failed")) << f.daemon->Log();
    // Renewed as operators do: the new file written beside and renamed over the old.
    std::filesystem::copy_file(f.ca.cert, caPath + ".new");
    std::filesystem::rename(caPath + ".new", caPath);
    f.AcceptSession();
}

TEST(Tls, FilesThatCannotBeUsedAreNamedWithTheReason) {
    TlsFixture f;
    f.Terminate(f.pki.Leaf(f.ca, "server", "DNS:localhost"));
    const std::string missing = f.dir.File("missing.pem");
    f.Configure("localhost", "server_ca_file = " + missing + "\n");
    f.Start();
    EXPECT_TRUE(f.daemon->WaitForLog(
        fmt::format(
            "data server TLS not set up: server_ca_file: open {}: No such file or directory",
            missing),
        10s, 2))
        << f.daemon->Log();
    EXPECT_EQ(f.server.Connections(), 0u);
}

TEST(Tls, ServerTlsThatIsNeitherOnNorOffFailsTheStart) {
    for (const char* value : {"maybe", "enabled", "2"}) {
        DaemonFixture f(ConfigFor(1) + "server_tls = " + value + "\n");
        f.Start();
        EXPECT_EQ(f.daemon->WaitExit(), 1) << value;
        EXPECT_TRUE(f.daemon->WaitForLog(
            fmt::format("config error: server_tls = \"{}\" is neither on nor off", value)))
            << f.daemon->Log();
    }
    DaemonFixture lone(ConfigFor(1) + "server_tls = on\nserver_cert_file = /x.pem\n");
    lone.Start();
    EXPECT_EQ(lone.daemon->WaitExit(), 1);
    EXPECT_TRUE(
        lone.daemon->WaitForLog("config error: server_cert_file is set without server_key_file"))
        << lone.daemon->Log();
}

// The check reads and parses the TLS files as a connection attempt does; each finding is status 1.
TEST(Tls, CheckConfigReadsTheTlsFiles) {
    TempDir dir;
    TestPki pki(dir.Path());
    const Issued ca = pki.Authority("ca");
    const Issued mine = pki.Leaf(ca, "daemon", "DNS:daemon");
    ASSERT_EQ(::chmod(mine.key.c_str(), 0600), 0);
    const std::string notPem = dir.Write("not.pem", "not a certificate\n");
    const std::string base = ConfigFor(1) + "server_tls = on\n";
    const struct {
        std::string extra;
        int status;
        std::string output;  // in what is printed
    } cases[] = {
        {"server_ca_file = " + ca.cert + "\nserver_cert_file = " + mine.cert +
             "\nserver_key_file = " + mine.key + "\n",
         0, "config ok: "},
        {"server_ca_file = " + dir.File("missing.pem") + "\n", 1,
         "config warning: server_ca_file: open " + dir.File("missing.pem") +
             ": No such file or directory; no connection to the data server can be made\n"},
        {"server_ca_file = " + notPem + "\n", 1, "config warning: server_ca_file " + notPem + ": "},
        {"server_ca_file = " + ca.cert + "\nserver_cert_file = " + mine.cert +
             "\nserver_key_file = " + ca.key + "\n",
         1, "config warning: server_key_file " + ca.key + ": "},
        {"server_tls = maybe\n", 1,
         "config error: server_tls = \"maybe\" is neither on nor off; the start fails\n"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.Write("tolvaren.ini", base + c.extra);
        DaemonProcess::Options options;
        options.binary = TOLVAREN_MASTER_BIN;
        options.args = {"--check-config", path};
        options.captureStdout = true;
        DaemonProcess check(options);
        EXPECT_EQ(check.WaitExit(30s), c.status) << c.extra << check.Log();
        EXPECT_NE(check.Log().find(c.output), std::string::npos) << c.extra << check.Log();
    }
}

// Holds [::1]:port with an accept queue that is full: the kernel then drops every further SYN
// without an answer, as a firewall's DROP does.
class DroppingListener {
  public:
    explicit DroppingListener(uint16_t port) {
        listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listener, 0) == 0;
        // Backlog 0 holds one connection; the second waits in SYN-SENT for good.
        for (int i = 0; i < 2 && bound; ++i) {
            const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers.push_back(fd);
        }
    }
    ~DroppingListener() {
        for (int fd : fillers) ::close(fd);
        if (listener >= 0) ::close(listener);
    }
    DroppingListener(const DroppingListener&) = delete;
    DroppingListener& operator=(const DroppingListener&) = delete;

    bool bound = false;

  private:
    int listener = -1;
    std::vector<int> fillers;
};

TEST(Connect, NameWhoseFirstAddressDropsIsReachedThroughTheNext) {
    DaemonFixture f;
    f.periods = ShortPeriods();
    FakeDataServer server;
    DroppingListener dropping(server.Port());
    ASSERT_TRUE(dropping.bound);
    // The name resolves to ::1, then 127.0.0.1, in a hosts file the daemon alone sees.
    const std::string hosts =
        f.dir.Write("hosts", "::1 collector.test\n127.0.0.1 collector.test\n");
    f.configPath = f.dir.Write(
        "tolvaren.ini", fmt::format("[TOLVAREN]\nserver_address = collector.test\nserver_port = "
                                    "{}\ndomain_id = 12\ninst_id = 1\n",
                                    server.Port()));
    DaemonProcess::Options options;
    options.wrapper = {"unshare", "--mount", "--",
                       "sh",      "-c",      "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                       hosts};
    const auto started = std::chrono::steady_clock::now();
    f.Start({}, options);
    auto request = server.WaitForFrame(0, [](const Frame& fr) { return IsRecord(fr, 1, 1); });
    ASSERT_TRUE(request) << f.daemon->Log();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(server.Send(0, ResponseFrame(request->RequestId(), 1, SessionResult("OK"))));
    ASSERT_TRUE(f.daemon->WaitForLog("data server session created")) << f.daemon->Log();
    // One attempt: the dropping address cost a stagger, not the connect deadline.
    EXPECT_LT(took, 2s) << f.daemon->Log();
    EXPECT_EQ(f.daemon->CountInLog("timed out"), 0u);
}

}  // namespace
}  // namespace tolvaren::testing
