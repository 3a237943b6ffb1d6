/*
 * Describes the connecting agent as a tagged map. NewSession gathers the caller's values and the
 * system's host name; Write then emits a tag, an entry count and alternating keys and values.
 */
#include "protocol/types/session.h"

#include <limits.h>
#include <unistd.h>

#include <string_view>

#include "protocol/types/base/writer.h"

namespace tolvaren::types {
namespace {

inline constexpr uint8_t languageTypePython = 3;

std::string HostName() {
    // Zero-filled and one byte longer than the size passed to gethostname, so the name stays
    // terminated even if the call fills all it was given.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace

void Session::Write(base::Buffer& buffer) const {
    base::Writer out(buffer);
    out.U8(base::TagMap);
    const size_t countAt = out.Offset();
    // Holds the four bytes' place, since the count precedes the entries it covers.
    out.U32(0);  // the entry count, filled in below
    uint32_t entries = 0;
    // Counts as it writes, so adding a field needs no separate total. Each call must be followed
    // by exactly one tagged value, or keys and values lose their pairing.
    auto key = [&](std::string_view mapKey) {
        out.MapKey(mapKey);
        ++entries;
    };
    key("sid");
    out.TaggedInt16(sid);
    key("inst_id");
    out.TaggedInt16(instId);
    key("desc");
    out.TaggedString(desc);
    key("name");
    out.TaggedString(name);
    key("arch");
    out.TaggedString(arch);
    key("os");
    out.TaggedString(os);
    key("language_type");
    out.TaggedByte(languageTypePython);
    key("proc");
    out.TaggedInt16(process);
    key("version");
    out.TaggedString(version);
    key("defaultConfigMap");
    out.Tagged(defaultConfigMap);
    key("confFilePath");
    out.TaggedString(confFilePath);
    key("hostName");
    out.TaggedString(hostName);
    key("inst_name");
    out.TaggedString(instName);
    key("agentLocalIpAddress");
    out.TaggedString(agentLocalIpAddress);
    key("agentProcessKey");
    out.TaggedString(agentProcessKey);
    // Writes 15 here. countAt is an offset rather than a pointer, so it still holds if the
    // buffer's storage moved while growing.
    out.PatchU32(countAt, entries);
}

// Leaves desc and agentProcessKey empty; a caller that needs them sets them before Write.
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
