#pragma once

// TLS on the data-server link: what the configuration asks for, and the client context made of it
// for each connection attempt.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/ssl/context.hpp>

#include "utils/config.h"

namespace tolvaren::protocol {

struct TlsSettings {
    bool on = false;
    std::string caFile;      // the CAs trusted for the server; empty: the system's store
    std::string serverName;  // what the certificate must name; empty: the host connected to
    std::string certFile;    // a client certificate chain, with its key; both empty: none
    std::string keyFile;

    bool operator==(const TlsSettings&) const = default;
};

// The TLS keys of the configuration.
TlsSettings TlsSettingsOf(const utils::Config& config);

// Between connect and preface: a reachable server completes the handshake within a few round
// trips, a certificate check included; this leaves room for a slow one, as the preface's does.
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{10};

// A client context that verifies the server's certificate (always), speaks TLS 1.2 at least and
// keeps the library's default ciphers. The files are read now, each a regular file of at most
// kMaxTlsFileBytes, so that a renewed certificate or CA is used by the next connection. What is
// worth telling but does not stop (a key file everyone may read) goes to `warnings`. Throws
// Failure (TlsFiles) naming the key, the file and the reason.
std::shared_ptr<asio::ssl::context> MakeTlsContext(const TlsSettings& settings,
                                                   std::vector<std::string>& warnings);

// The reason the library gives for a failure of its own, without the name of its part.
std::string TlsReason(const std::error_code& ec);

}  // namespace tolvaren::protocol
