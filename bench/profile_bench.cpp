// Cost of the profile decoder on the standard transaction's profile (20 entries, 5 SQL statements),
// with and without writing the built record.
#include <benchmark/benchmark.h>

#include <string>

#include <simdjson.h>

#include "agent/new_data.h"
#include "agent/text_storage.h"
#include "load/workload.h"
#include "protocol/types/base/base.h"

namespace {

using namespace tolvaren;

struct ParsedProfile {
    simdjson::dom::parser parser;
    simdjson::dom::element profiles;

    ParsedProfile() {
        static const simdjson::padded_string text(load::EndTransactionParameter());
        profiles = parser.parse(text)["profiler"]["profiles"].value();
    }
};

void BM_NewData(benchmark::State& state) {
    ParsedProfile parsed;
    agent::TextStorage storage;
    auto recordText = [&](uint8_t kind, std::string_view text) {
        return storage.GetTextRecord(kind, text).Hash;
    };
    for (auto _ : state) {
        profile::Data data = profile::NewData(42, -123456, parsed.profiles, recordText);
        benchmark::DoNotOptimize(data.Profiles.data());
    }
}
BENCHMARK(BM_NewData);

void BM_NewDataAndWrite(benchmark::State& state) {
    ParsedProfile parsed;
    agent::TextStorage storage;
    auto recordText = [&](uint8_t kind, std::string_view text) {
        return storage.GetTextRecord(kind, text).Hash;
    };
    base::Buffer buffer;
    for (auto _ : state) {
        profile::Data data = profile::NewData(42, -123456, parsed.profiles, recordText);
        buffer.clear();
        data.WriteRaw(buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["bytes"] = static_cast<double>(buffer.size());
}
BENCHMARK(BM_NewDataAndWrite);

}  // namespace
