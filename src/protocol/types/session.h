#pragma once

#include <cstdint>
#include <string>

#include "protocol/types/base/base.h"

namespace tolvaren::types {

// Who is connecting: the parameter of the session request that opens every connection.
class Session final : public base::Type {
  public:
    void Write(base::Buffer& buffer) const override;

    int16_t sid = 0;
    int16_t instId = 0;
    std::string name;
    std::string arch;
    std::string os;
    std::string version;
    std::string agentLocalIpAddress;
    std::string confFilePath;
    base::Map defaultConfigMap;
    std::string desc;
    int16_t process = 0;
    std::string hostName;
    std::string instName;
    std::string agentProcessKey;
};

// hostName is taken from the system, empty when it cannot be had.
Session NewSession(int16_t sid, int16_t instId, std::string name, std::string arch,
                   std::string osName, std::string version, std::string agentLocalIpAddress,
                   std::string confFilePath, int16_t process, std::string instName);

}  // namespace tolvaren::types
