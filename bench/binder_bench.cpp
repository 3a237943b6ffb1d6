// Cost of binding the two parameters a busy slave sends most: "end_transaction" with its profile,
// and the once-a-second "active_service".
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/intake/commands.h"
#include "utils/json_binding.h"

namespace {

using tolvaren::utils::Table;
// The router's own tables: the bench measures what the daemon binds with.
using tolvaren::intake::kActiveServiceParamTable;
using tolvaren::intake::kEndTransactionTable;

// A finished request of a web application: 20 profile entries, alternating method calls and SQL
// statements, about 4 KB in all.
std::string EndTransactionParameter() {
    std::string profiles;
    for (int i = 0; i < 20; i++) {
        if (!profiles.empty()) profiles += ',';
        int64_t start = 1700000000123 + i * 7;
        if (i % 2 == 0) {
            profiles += fmt::format(
                R"({{"type":16,"index":{},"parent_index":{},"start_time":{},"start_cpu":{},)"
                R"("elapsed_time":{},"elapsed_cpu":{},"name_hash":{},"error_hash":0}})",
                i, i - 1, start, 5 + i, 30 - i, 2, -123456 - i);
        } else {
            profiles += fmt::format(
                R"({{"type":48,"index":{},"parent_index":{},"start_time":{},"start_cpu":{},)"
                R"("elapsed_time":{},"elapsed_cpu":{},)"
                R"("query":"UPDATE orders SET status = %s WHERE id = %s AND tenant = 'acme'",)"
                R"("format":"format","params":["shipped",{}],"db":1,"host":"db.internal",)"
                R"("port":5432,"method":1,"error_hash":0}})",
                i, i - 1, start, 5 + i, 12, 1, 880000 + i);
        }
    }
    return fmt::format(
        R"({{"transaction":{{"txid":81234,"elapsed":1520,"elapsed_cpu":88,)"
        R"("end_time":1700000001643,"sql_count":10,"sql_time":120,"fetch_count":40,)"
        R"("fetch_time":3,"external_call_count":1,"external_call_time":120,)"
        R"("client_address":"10.0.0.7","wmonid":77,"user_hash":-4411,"service_hash":-123456,)"
        R"("guid":"6f1c2a9e-0b7d-4c1e-9a55-3f0d2c8b7e11","browser_info_hash":0,"error_code":0}},)"
        R"("profiler":{{"txid":81234,"service_hash":-123456,"profiles":[{}]}}}})",
        profiles);
}

// Two running services, as a slave reports them every second.
std::string ActiveServiceParameter() {
    std::string services;
    for (int i = 0; i < 2; i++) {
        if (!services.empty()) services += ',';
        services += fmt::format(
            R"({{"service_hash":{},"txid":{},"wmonid":77,"elapsed":{},"thread_id":{},)"
            R"("client_address":"10.0.0.{}","elapsed_cpu":88,"sql_count":4,"fetch_count":40,)"
            R"("status_code":0,"start_time":1700000000123,"running_mode":2,)"
            R"("running_hash":-98765,"running_time":15}})",
            -123456 + i, 81234 + i, 1520 + i, 140201 + i, 7 + i);
    }
    return fmt::format(R"({{"active_services":[{}]}})", services);
}

template <typename T>
void BindLoop(benchmark::State& state, std::string text, const Table<T>& table) {
    simdjson::dom::parser parser;
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    for (auto _ : state) {
        T out;
        benchmark::DoNotOptimize(tolvaren::utils::Bind(parser, text, table, out));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_BindEndTransaction(benchmark::State& state) {
    BindLoop(state, EndTransactionParameter(), kEndTransactionTable);
}
BENCHMARK(BM_BindEndTransaction);

// The same parameter with one invalid byte in a string: the corrected second parse.
void BM_BindEndTransactionInvalidUtf8(benchmark::State& state) {
    std::string text = EndTransactionParameter();
    text[text.find("acme")] = '\xFF';
    BindLoop(state, text, kEndTransactionTable);
}
BENCHMARK(BM_BindEndTransactionInvalidUtf8);

void BM_BindActiveService(benchmark::State& state) {
    BindLoop(state, ActiveServiceParameter(), kActiveServiceParamTable);
}
BENCHMARK(BM_BindActiveService);

// The parser alone on the "end_transaction" parameter, for comparison.
void BM_ParseEndTransaction(benchmark::State& state) {
    simdjson::dom::parser parser;
    std::string text = EndTransactionParameter();
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    for (auto _ : state) {
        simdjson::dom::element root;
        benchmark::DoNotOptimize(parser.parse(simdjson::padded_string_view(text)).get(root));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseEndTransaction);

}  // namespace
