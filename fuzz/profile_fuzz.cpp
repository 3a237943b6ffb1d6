// Builds and encodes a profile from arbitrary JSON. Failures of NewData are expected outcomes;
// anything else (a crash, a sanitizer report, another exception) is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <simdjson.h>

#include "agent/intake/new_data.h"
#include "utils/failure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static simdjson::dom::parser parser;
    simdjson::dom::element profiles;
    if (parser.parse(data, size).get(profiles) != simdjson::SUCCESS) return 0;

    // A hash that depends on the text alone, so that the two builds below can be compared.
    const tolvaren::intake::RecordTextFunc recordText = [](uint8_t kind, std::string_view text) {
        if (kind != 2) std::abort();
        return static_cast<int32_t>(text.size());
    };
    // The daemon keeps one Data for every profile: what it builds into a used one must be what
    // it builds into a fresh one.
    static tolvaren::profile::Data reused;
    static tolvaren::intake::SqlScratch scratch;
    const tolvaren::utils::RawJson raw{profiles, true};
    std::optional<std::string> fresh;
    try {
        tolvaren::profile::Data profile;
        tolvaren::intake::NewData(7, -7, raw, recordText, profile, scratch);
        tolvaren::base::Buffer buffer;
        profile.WriteRaw(buffer);
        if (buffer.size() < 4) std::abort();
        fresh.emplace(buffer.begin(), buffer.end());
    } catch (const tolvaren::utils::Failure&) {
    }
    try {
        tolvaren::intake::NewData(7, -7, raw, recordText, reused, scratch);
        tolvaren::base::Buffer buffer;
        reused.WriteRaw(buffer);
        if (!fresh || *fresh != std::string(buffer.begin(), buffer.end())) std::abort();
    } catch (const tolvaren::utils::Failure&) {
        if (fresh) std::abort();
    }
    return 0;
}
