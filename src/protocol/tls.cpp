/*
 * Builds the client TLS context for the data-server link from settings copied out of the
 * configuration. Trust anchors are loaded first, then the optional client chain and its key. File
 * and library errors leave as a Failure of kind TlsFiles that starts with the configuration key at
 * fault, with the library's reason from TlsReason.
 */
#include "protocol/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <string_view>

#include <fmt/format.h>

#include <asio/ssl/error.hpp>

#include "utils/bounds.h"
#include "utils/config.h"
#include "utils/failure.h"

namespace tolvaren::protocol {
namespace {

// An empty path is left out of the text, as for the system's store, which has no single file to
// name.
utils::Failure FileFailure(std::string_view key, const std::string& path,
                           const std::string& reason) {
    return utils::Failure(path.empty() ? fmt::format("{}: {}", key, reason)
                                       : fmt::format("{} {}: {}", key, path, reason),
                          utils::FailureKind::TlsFiles);
}

// Rethrows under the TlsFiles kind, whatever kind the reader used, and puts the configuration key
// in front of its text.
std::string ReadTlsFile(std::string_view key, const std::string& path, struct stat& st) {
    try {
        return utils::ReadRegularFile(path, utils::kMaxTlsFileBytes, "a TLS file", st);
    } catch (const utils::Failure& failure) {
        throw utils::Failure(fmt::format("{}: {}", key, failure.what()),
                             utils::FailureKind::TlsFiles);
    }
}

}  // namespace

TlsSettings TlsSettingsOf(const utils::Config& config) {
    return {.on = config.ServerTls,
            .caFile = config.ServerCaFile,
            .serverName = config.ServerName,
            .certFile = config.ServerCertFile,
            .keyFile = config.ServerKeyFile};
}

std::string TlsReason(const std::error_code& ec) {
    if (ec.category() == asio::error::get_ssl_category()) {
        // The library returns null for codes it has no text for; the category's own message then
        // serves.
        if (const char* reason = ::ERR_reason_error_string(static_cast<unsigned long>(ec.value())))
            return reason;
    }
    return ec.message();
}

std::shared_ptr<asio::ssl::context> MakeTlsContext(const TlsSettings& settings,
                                                   std::vector<std::string>& warnings) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    ::SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    context->set_verify_mode(asio::ssl::verify_peer);
    std::error_code ec;
    struct stat st {};
    if (settings.caFile.empty()) {
        // Used only without a configured CA file, so that file replaces the system's store rather
        // than adding to it.
        context->set_default_verify_paths(ec);
        if (ec) throw FileFailure("the system's CA store", "", TlsReason(ec));
    } else {
        const std::string pem = ReadTlsFile("server_ca_file", settings.caFile, st);
        context->add_certificate_authority(asio::buffer(pem), ec);
        if (ec) throw FileFailure("server_ca_file", settings.caFile, TlsReason(ec));
    }
    if (!settings.certFile.empty()) {
        const std::string chain = ReadTlsFile("server_cert_file", settings.certFile, st);
        // The chain goes in before the key: the library checks a key against the certificate
        // already loaded, so a mismatched pair fails at the key step.
        context->use_certificate_chain(asio::buffer(chain), ec);
        if (ec) throw FileFailure("server_cert_file", settings.certFile, TlsReason(ec));
        std::string key = ReadTlsFile("server_key_file", settings.keyFile, st);
        // `st` is shared by the reads above, so this test must directly follow the key's read to
        // see the key file's mode.
        if (st.st_mode & S_IROTH)
            warnings.push_back(fmt::format(
                "server_key_file {} is readable by every local user; it should be readable "
                "by the daemon only (chmod 600)",
                settings.keyFile));
        context->use_private_key(asio::buffer(key), asio::ssl::context::pem, ec);
        // The key is not kept longer than the library needs it.
        ::OPENSSL_cleanse(key.data(), key.size());
        // Tested only after the wipe, so that a rejected key is cleared from memory too.
        if (ec) throw FileFailure("server_key_file", settings.keyFile, TlsReason(ec));
    }
    return context;
}

}  // namespace tolvaren::protocol
