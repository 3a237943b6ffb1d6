// Cost of a text storage lookup that finds its text, with few and with very many texts stored.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/intake/text_storage.h"

namespace {

std::string SqlText(int64_t i) {
    return "select name, price from product where category_id = ? and shop_id = " +
           std::to_string(i);
}

void BM_TextStorageLookup(benchmark::State& state) {
    // Past the daemon's bound on purpose: how a lookup scales with the texts held.
    tolvaren::intake::TextStorage storage(size_t{1} << 30);
    const int64_t stored = state.range(0);
    for (int64_t i = 0; i < stored; ++i) storage.GetTextRecord(2, SqlText(i));
    // Looked up in a stride across the whole storage, oldest and newest alike.
    std::vector<std::string> wanted;
    for (int64_t i = 0; i < 1024; ++i) wanted.push_back(SqlText(i * 7919 % stored));
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(storage.GetTextRecord(2, wanted[next]).Hash);
        next = (next + 1) % wanted.size();
    }
}
BENCHMARK(BM_TextStorageLookup)->Arg(10)->Arg(10'000)->Arg(1'000'000);

}  // namespace
