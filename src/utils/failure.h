#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvaren::utils {

// What a failure means to the code that catches it. Callers act on the kind; the message is only
// logged.
enum class FailureKind {
    Other,
    BrokenLink,     // the data-server connection can carry nothing more
    RefusedRecord,  // a record that cannot be sent (over the request size limit, no value)
    Decode,         // a message from a peer that cannot be taken apart
    TlsFiles,       // a CA, certificate or key file that cannot be read or used
    TlsVerify,      // the data server's certificate was not accepted
    TlsHandshake,   // the TLS handshake failed for another reason
};

// An operation that cannot go on. The message is the exact text that callers log.
class Failure : public std::runtime_error {
  public:
    explicit Failure(const std::string& message, FailureKind kind = FailureKind::Other)
        : std::runtime_error(message), failureKind(kind) {}

    FailureKind Kind() const { return failureKind; }

  private:
    FailureKind failureKind;
};

}  // namespace tolvaren::utils
