#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvaren::utils {

// An operation that cannot go on. The message is the exact text that callers log and compare.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

// Logs the message, then throws it as a Failure.
[[noreturn]] void Raise(std::string message);

}  // namespace tolvaren::utils
