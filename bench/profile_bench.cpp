// Cost of the profile decoder on the standard transaction's profile (20 entries, 5 SQL statements),
// with and without writing the built record; and of a whole "end_transaction" parameter (parse,
// bind, decode, write) as its profile grows, and beside a text storage of a million texts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <simdjson.h>

#include "agent/intake/commands.h"
#include "agent/intake/new_data.h"
#include "agent/intake/text_storage.h"
#include "load/workload.h"
#include "protocol/types/base/base.h"
#include "utils/json_binding.h"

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
    intake::TextStorage storage;
    auto recordText = [&](uint8_t kind, std::string_view text) {
        return storage.GetTextRecord(kind, text).Hash;
    };
    intake::DecodeState decoding;  // reused, as the daemon does
    profile::Data& data = decoding.profile.Next();
    for (auto _ : state) {
        intake::NewData(42, -123456, {parsed.profiles, true}, recordText, data, decoding.sql);
        benchmark::DoNotOptimize(data.Profiles.data());
    }
}
BENCHMARK(BM_NewData);

void BM_NewDataAndWrite(benchmark::State& state) {
    ParsedProfile parsed;
    intake::TextStorage storage;
    auto recordText = [&](uint8_t kind, std::string_view text) {
        return storage.GetTextRecord(kind, text).Hash;
    };
    base::Buffer buffer;
    intake::DecodeState decoding;
    profile::Data& data = decoding.profile.Next();
    for (auto _ : state) {
        intake::NewData(42, -123456, {parsed.profiles, true}, recordText, data, decoding.sql);
        buffer.clear();
        data.WriteRaw(buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["bytes"] = static_cast<double>(buffer.size());
}
BENCHMARK(BM_NewDataAndWrite);

// The standard parameter with its profile's 20 entries there `copies` times over.
std::string ParameterWithEntries(int64_t copies) {
    const std::string text = load::EndTransactionParameter();
    const std::string open = "\"profiles\":[";
    const size_t begin = text.find(open) + open.size();
    const size_t end = text.rfind(']');
    const std::string entries = text.substr(begin, end - begin);
    std::string repeated;
    for (int64_t i = 0; i < copies; ++i) {
        if (i > 0) repeated += ',';
        repeated += entries;
    }
    return text.substr(0, begin) + repeated + text.substr(end);
}

// Parse, bind, decode and write, as the daemon does for each "end_transaction", with `texts`
// other texts held in the text storage.
void DecodeLoop(benchmark::State& state, std::string text, int64_t texts = 0) {
    simdjson::dom::parser parser;
    intake::TextStorage storage(size_t{1} << 30);
    for (int64_t i = 0; i < texts; ++i) {
        storage.GetTextRecord(2, "select name from product where shop_id = " + std::to_string(i));
    }
    auto recordText = [&](uint8_t kind, std::string_view sql) {
        return storage.GetTextRecord(kind, sql).Hash;
    };
    base::Buffer buffer;
    size_t entries = 0;
    intake::DecodeState decoding;
    profile::Data& data = decoding.profile.Next();
    for (auto _ : state) {
        intake::EndTransactionParam p;
        utils::Bind(parser, text, intake::kEndTransactionTable, p);
        intake::NewData(42, -123456, p.Profiler.Profiles, recordText, data, decoding.sql);
        entries = data.Profiles.size();
        buffer.clear();
        data.WriteRaw(buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["bytes"] = static_cast<double>(text.size());
}

// Argument: how many times the standard profile's 20 entries are there.
void BM_EndTransactionEntries(benchmark::State& state) {
    DecodeLoop(state, ParameterWithEntries(state.range(0)));
}
BENCHMARK(BM_EndTransactionEntries)->Arg(1)->Arg(10);

// A parameter of at least 64 KiB.
void BM_EndTransaction64KiB(benchmark::State& state) {
    int64_t copies = 1;
    while (ParameterWithEntries(copies).size() < 64 * 1024) ++copies;
    DecodeLoop(state, ParameterWithEntries(copies));
}
BENCHMARK(BM_EndTransaction64KiB);

// Argument: other texts in the storage.
void BM_EndTransactionBesideTexts(benchmark::State& state) {
    DecodeLoop(state, ParameterWithEntries(1), state.range(0));
}
BENCHMARK(BM_EndTransactionBesideTexts)->Arg(0)->Arg(1'000'000);

}  // namespace
