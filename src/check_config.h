#pragma once

#include <cstdio>
#include <string>

namespace tolvaren {

// `--check-config CONFIG_PATH`: reads the file as the start does and asks the host for what the
// start would need, without listening or connecting. Writes each finding on a line of its own to
// `out` and returns the exit status: 0 when there is none, 1 otherwise.
int CheckConfigCommand(const std::string& path, std::FILE* out);

}  // namespace tolvaren
