/*
 * Issues certificates with the openssl command and runs socat as a TLS front for a plain TCP
 * server. Leaf() signs with the files Authority() returned, so the authority comes first, and the
 * leaf's paths then go into the terminator's options. The TlsTerminator constructor picks a port,
 * starts socat on it and returns once the kernel shows the port listening, so a caller can connect
 * at once.
 */
#include "common/tls_terminator.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace tolvaren::tools {
namespace {

using namespace std::chrono_literals;

void Run(std::vector<std::string> argv) {
    ChildProcess::Options options;
    options.argv = argv;
    ChildProcess child(std::move(options));
    // An empty status compares unequal to 0, so it throws just as a non-zero exit code does.
    const std::optional<int> status = child.WaitExit(60s);
    if (status != 0) throw std::runtime_error("failed: " + argv.front() + " " + argv.at(1));
}

// A port free now on 127.0.0.1. Another program may take it before socat does; that shows as
// a terminator that never listens.
uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still 0, which lets the kernel choose; getsockname then tells which
    // one it took.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

bool Listening(uint16_t port) {
    // "0100007F:PORT 00000000:0000 0A": 127.0.0.1, listening.
    std::ifstream table("/proc/net/tcp");
    // The table holds ports as four upper-case hex digits: 8080 is looked up as 1F90, 80 as 0050.
    // State 0A keeps established connections on the same port from matching.
    const std::string want = fmt::format("0100007F:{:04X} 00000000:0000 0A", port);
    std::string line;
    while (std::getline(table, line))
        if (line.find(want) != std::string::npos) return true;
    return false;
}

Issued TestPki::Authority(const std::string& name) const {
    Issued ca{directory + "/" + name + ".crt", directory + "/" + name + ".key"};
    // -nodes leaves the key unencrypted, so later commands can read it without a passphrase.
    Run({"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         ca.key,
         "-out",
         ca.cert,
         "-days",
         "2",
         "-subj",
         "/CN=" + name,
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
    return ca;
}

// The name becomes the file name, so a leaf named like its authority would overwrite the
// authority's files.
Issued TestPki::Leaf(const Issued& ca, const std::string& name, const std::string& altNames) const {
    Issued leaf{directory + "/" + name + ".crt", directory + "/" + name + ".key"};
    const std::string request = directory + "/" + name + ".csr";
    Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", leaf.key, "-out", request, "-subj", "/CN=" + name, "-addext",
         "subjectAltName=" + altNames});
    // Signing a request drops its extensions by default; without -copy_extensions the certificate
    // would lack the subjectAltName asked for above.
    Run({"openssl", "x509", "-req", "-in", request, "-CA", ca.cert, "-CAkey", ca.key,
         "-CAcreateserial", "-out", leaf.cert, "-days", "2", "-copy_extensions", "copyall"});
    return leaf;
}

TlsTerminator::TlsTerminator(uint16_t backendPort, const Options& options) : port(FreePort()) {
    std::string listen =
        fmt::format("OPENSSL-LISTEN:{},bind=127.0.0.1,reuseaddr,fork,cert={},key={}", port,
                    options.server.cert, options.server.key);
    // socat splits these options at commas, so the file paths must hold none.
    listen += options.clientCa.empty() ? ",verify=0" : ",verify=1,cafile=" + options.clientCa;
    ChildProcess::Options run;
    // Large blocks and no Nagle delay on either side: the terminator should cost the link as
    // little as a deployed one does.
    run.argv = {"socat",
                "-d",
                "-b",
                "65536",
                listen + ",nodelay",
                fmt::format("TCP:127.0.0.1:{},nodelay", backendPort)};
    run.logPath = options.logPath;
    socat = std::make_unique<ChildProcess>(std::move(run));
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Ends early when socat has exited, for instance because the port was taken meanwhile. If this
    // throws, the socat member is still destroyed.
    while (!Listening(port)) {
        if (std::chrono::steady_clock::now() > until || !socat->Running())
            throw std::runtime_error(fmt::format("socat does not listen on port {}", port));
        std::this_thread::sleep_for(10ms);
    }
}

TlsTerminator::~TlsTerminator() = default;

}  // namespace tolvaren::tools
