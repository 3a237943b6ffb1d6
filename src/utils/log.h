#pragma once

#include <string_view>

#include <fmt/format.h>

namespace tolvaren::utils {

// Writes one entry to standard error: "2019/03/05 14:07:09 " in local time, the message, and a line
// break unless the message already ends with one. A multi-line message carries the prefix once.
void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
    Log(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tolvaren::utils
