#pragma once

// TLS on the data-server link for the tests and the benchmark: certificates made when needed with
// the openssl command, and socat's OPENSSL-LISTEN in front of a plain data server, as a collector
// that speaks only the plain protocol is deployed.

#include <cstdint>
#include <memory>
#include <string>

#include "common/process.h"

namespace tolvaren::tools {

// A certificate and its key, as files.
struct Issued {
    std::string cert;
    std::string key;
};

// Certificate authorities and what they sign, in `dir`.
class TestPki {
  public:
    explicit TestPki(std::string dir) : directory(std::move(dir)) {}

    // A self-signed CA named `name`.
    Issued Authority(const std::string& name) const;
    // A certificate signed by `ca` for `altNames` ("DNS:localhost,IP:127.0.0.1").
    Issued Leaf(const Issued& ca, const std::string& name, const std::string& altNames) const;

  private:
    std::string directory;
};

// Listens on 127.0.0.1 with TLS and passes each connection on in plain TCP to `backendPort`.
class TlsTerminator {
  public:
    struct Options {
        Issued server;
        std::string clientCa;  // set: a client certificate this CA signed is required
        std::string logPath;   // where socat's warnings and errors go; empty: nowhere
    };

    TlsTerminator(uint16_t backendPort, const Options& options);
    ~TlsTerminator();
    TlsTerminator(const TlsTerminator&) = delete;
    TlsTerminator& operator=(const TlsTerminator&) = delete;

    uint16_t Port() const { return port; }

  private:
    uint16_t port = 0;
    std::unique_ptr<ChildProcess> socat;
};

// Whether a TCP socket listens on 127.0.0.1:`port`, as the kernel tells.
bool Listening(uint16_t port);

}  // namespace tolvaren::tools
