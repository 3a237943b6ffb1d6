// Cost of one cycle of the active service loop's record with 1,000 slaves of 10 running services
// each: the record is written straight from the slaves' lists.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "protocol/types/active_services.h"

namespace {

using namespace tolvaren;

// Builds one list per slave. Ids run on across the lists, so no two services share one: with 10
// services each, entry 4 of slave 3 gets 1000000000034.
std::vector<std::vector<types::ActiveService>> Slaves(int slaves, int services) {
    std::vector<std::vector<types::ActiveService>> lists(slaves);
    for (int s = 0; s < slaves; ++s) {
        for (int i = 0; i < services; ++i) {
            types::ActiveService service;
            service.ServiceHash = -123456 - i;
            service.Id = 1000000000000 + static_cast<uint64_t>(s * services + i);
            service.Wmonid = 77;
            service.ElapsedTime = 1520 + i;
            service.ThreadHash = 140201 + i;
            // The modulus keeps the octet in 0 to 249, so slave 250 repeats the addresses of slave
            // 0 while its ids stay distinct.
            service.ClientAddress = "10.0." + std::to_string(s % 250) + "." + std::to_string(i);
            service.CpuTime = 88;
            service.SqlCount = 4;
            service.FetchCount = 40;
            service.StartTime = 1700000000123;
            service.RunningMode = 2;
            service.RunningHash = -98765;
            service.RunningTime = 15;
            lists[s].push_back(service);
        }
    }
    return lists;
}

void BM_ActiveServiceCycle(benchmark::State& state) {
    // Built before the timed loop and kept to the end of the function, because the record made in
    // each cycle holds only pointers into it.
    const auto lists = Slaves(static_cast<int>(state.range(0)), 10);
    base::Buffer buffer;
    for (auto _ : state) {
        types::ActiveServicesOfLists services;
        // The loop variable must be a reference: the address of a copy would dangle before
        // WriteRaw reads it.
        for (const auto& list : lists) services.lists.push_back(&list);
        buffer.clear();
        services.WriteRaw(buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["services"] = static_cast<double>(state.range(0) * 10);
    state.counters["bytes"] = static_cast<double>(buffer.size());
}
BENCHMARK(BM_ActiveServiceCycle)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
