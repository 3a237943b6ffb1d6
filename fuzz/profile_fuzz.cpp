// Builds and encodes a profile from arbitrary JSON. Failures of NewData are expected outcomes;
// anything else (a crash, a sanitizer report, another exception) is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <simdjson.h>

#include "agent/new_data.h"
#include "utils/failure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static simdjson::dom::parser parser;
    simdjson::dom::element profiles;
    if (parser.parse(data, size).get(profiles) != simdjson::SUCCESS) return 0;

    size_t recorded = 0;
    const tolvaren::profile::RecordTextFunc recordText = [&](uint8_t kind, std::string_view) {
        if (kind != 2) std::abort();
        return static_cast<int32_t>(++recorded);
    };
    try {
        const auto profile = tolvaren::profile::NewData(7, -7, profiles, recordText);
        tolvaren::base::Buffer buffer;
        profile.WriteRaw(buffer);
        if (buffer.size() < 4) std::abort();
    } catch (const tolvaren::utils::Failure&) {
    }
    return 0;
}
