#pragma once

#include <string>
#include <string_view>

namespace tolvaren::utils {

// Lexical clean-up of a slash-separated path: repeated slashes collapsed, "." elements dropped,
// ".." resolved against the element before it (and dropped at the root). The empty path becomes
// ".".
std::string CleanPath(std::string_view path);

// Joins two paths with one "/" and cleans the result.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace tolvaren::utils
