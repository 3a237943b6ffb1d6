/*
 * Compile-time strings naming the instance kind and the agent's version.
 */
#pragma once

namespace tolvaren::agent {

inline constexpr const char* InstNamePython = "Python";

inline constexpr const char* AgentVersion = "5.3.0";

}  // namespace tolvaren::agent
