#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace tolvaren::utils {

// Lexical clean-up of a slash-separated path: repeated slashes collapsed, "." elements dropped,
// ".." resolved against the element before it (and dropped at the root). The empty path becomes
// ".".
std::string CleanPath(std::string_view path);

// Joins two paths with one "/" and cleans the result.
std::string JoinPath(std::string_view dir, std::string_view name);

// Whether others than its owner may write in a directory of this mode: whoever may could plant
// files in it, so nothing the daemon keeps there could be trusted.
inline bool WritableByOthers(mode_t mode) {
    return (mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace tolvaren::utils
