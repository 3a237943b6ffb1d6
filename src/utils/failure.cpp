/*
 * Logs the text before throwing, since nothing after the throw runs.
 */
#include "utils/failure.h"

#include "utils/log.h"

namespace tolvaren::utils {

void Raise(const std::string& message, FailureKind kind) {
    Log(message);
    throw Failure(message, kind);
}

}  // namespace tolvaren::utils
