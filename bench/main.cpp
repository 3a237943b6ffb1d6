// Runs the benchmarks, then sets the figures the daemon is held to beside their goals, each a ratio
// or a rate taken from this one run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Prints the usual console table and also keeps the runs by name, so that main can compare them
// once all have finished.
class Collector : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Aggregates such as means, and failed runs, are left out. If a benchmark is repeated,
            // its last repetition replaces the earlier ones.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                runsByName[run.benchmark_name()] = run;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Returns null for a name that did not run; otherwise the pointer leads into the map and lives
    // as long as the collector.
    const Run* Find(const std::string& name) const {
        auto it = runsByName.find(name);
        return it == runsByName.end() ? nullptr : &it->second;
    }

  private:
    std::map<std::string, Run> runsByName;
};

void Ratio(const Collector& c, const char* what, const char* slow, const char* fast, double goal) {
    const auto* a = c.Find(slow);
    const auto* b = c.Find(fast);
    // A filter on the command line can leave either run out, in which case the line is not
    // printed.
    if (a == nullptr || b == nullptr || b->GetAdjustedCPUTime() <= 0) return;
    // Both times are per iteration in each run's own unit, so the pair must share a unit: 500 over
    // 50 prints 10.00.
    const double ratio = a->GetAdjustedCPUTime() / b->GetAdjustedCPUTime();
    std::printf("  %-58s %6.2f x (goal <= %g)\n", what, ratio, goal);
}

void Rate(const Collector& c, const char* what, const char* name, double goalGBs) {
    const auto* run = c.Find(name);
    if (run == nullptr) return;
    // The counter is there only for benchmarks that call SetBytesProcessed.
    auto it = run->counters.find("bytes_per_second");
    if (it == run->counters.end()) return;
    std::printf("  %-58s %6.2f GB/s (goal >= %g)\n", what, it->second.value / 1e9, goalGBs);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    std::printf("\ntargets\n");
    // Names must match the registered ones, argument included. Ten times the entries with a goal
    // of 10 asks for growth no worse than linear.
    Ratio(collector, "profile of 200 entries / of 20 (parse to write)",
          "BM_EndTransactionEntries/10", "BM_EndTransactionEntries/1", 10);
    Rate(collector, "64 KiB parameter, parse to write", "BM_EndTransaction64KiB", 1);
    Ratio(collector, "transaction beside 1,000,000 texts / beside none",
          "BM_EndTransactionBesideTexts/1000000", "BM_EndTransactionBesideTexts/0", 1.05);
    benchmark::Shutdown();
    return 0;
}
