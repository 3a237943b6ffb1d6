#include "protocol/types/session.h"

#include <limits.h>
#include <unistd.h>

namespace tolvaren::types {
namespace {

inline constexpr uint8_t languageTypePython = 3;
inline constexpr uint32_t sessionEntryCount = 15;

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace

void Session::Write(base::Buffer& buffer) const {
    using namespace base;
    PutU8(buffer, TagMap);
    PutU32(buffer, sessionEntryCount);
    WriteMapKey(buffer, "sid");
    WriteTaggedInt16(buffer, sid);
    WriteMapKey(buffer, "inst_id");
    WriteTaggedInt16(buffer, instId);
    WriteMapKey(buffer, "desc");
    WriteTaggedString(buffer, desc);
    WriteMapKey(buffer, "name");
    WriteTaggedString(buffer, name);
    WriteMapKey(buffer, "arch");
    WriteTaggedString(buffer, arch);
    WriteMapKey(buffer, "os");
    WriteTaggedString(buffer, os);
    WriteMapKey(buffer, "language_type");
    WriteTaggedByte(buffer, languageTypePython);
    WriteMapKey(buffer, "proc");
    WriteTaggedInt16(buffer, process);
    WriteMapKey(buffer, "version");
    WriteTaggedString(buffer, version);
    WriteMapKey(buffer, "defaultConfigMap");
    defaultConfigMap.Write(buffer);
    WriteMapKey(buffer, "confFilePath");
    WriteTaggedString(buffer, confFilePath);
    WriteMapKey(buffer, "hostName");
    WriteTaggedString(buffer, hostName);
    WriteMapKey(buffer, "inst_name");
    WriteTaggedString(buffer, instName);
    WriteMapKey(buffer, "agentLocalIpAddress");
    WriteTaggedString(buffer, agentLocalIpAddress);
    WriteMapKey(buffer, "agentProcessKey");
    WriteTaggedString(buffer, agentProcessKey);
}

Session NewSession(int16_t sid, int16_t instId, std::string name, std::string arch,
                   std::string osName, std::string version, std::string agentLocalIpAddress,
                   std::string confFilePath, int16_t process, std::string instName) {
    Session s;
    s.sid = sid;
    s.instId = instId;
    s.name = std::move(name);
    s.arch = std::move(arch);
    s.os = std::move(osName);
    s.version = std::move(version);
    s.agentLocalIpAddress = std::move(agentLocalIpAddress);
    s.confFilePath = std::move(confFilePath);
    s.defaultConfigMap = base::EmptyMap();
    s.process = process;
    s.hostName = HostName();
    s.instName = std::move(instName);
    return s;
}

}  // namespace tolvaren::types
