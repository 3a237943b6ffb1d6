// Cost of binding the two parameters a busy slave sends most: "end_transaction" with its profile,
// and the once-a-second "active_service".
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "utils/json_binding.h"

namespace {

using tolvaren::utils::RawJson;
using tolvaren::utils::Table;

struct Transaction {
    uint64_t id = 0;
    int64_t elapsed = 0, elapsedCpu = 0, endTime = 0, sqlCount = 0, sqlTime = 0, fetchCount = 0,
            fetchTime = 0, externalCallCount = 0, externalCallTime = 0;
    std::string clientAddress;
    int64_t wmonid = 0, userHash = 0;
    int32_t serviceHash = 0;
    std::string guid;
    int64_t browserInfoHash = 0;
    int16_t errorCode = 0;
};

struct Profiler {
    int64_t id = 0;
    int32_t serviceHash = 0;
    RawJson profiles;
};

struct EndTransaction {
    Transaction transaction;
    Profiler profiler;
};

struct ActiveService {
    int32_t serviceHash = 0;
    uint64_t id = 0;
    int64_t wmonid = 0, elapsedTime = 0, threadHash = 0;
    std::string clientAddress;
    int64_t cpuTime = 0, sqlCount = 0, fetchCount = 0, statusCode = 0;
    uint64_t startTime = 0;
    uint8_t runningMode = 0;
    int64_t runningHash = 0, runningTime = 0;
};

struct ActiveServices {
    std::vector<ActiveService> services;
};

const Table<Transaction> kTransactionTable{
    {"txid", &Transaction::id},
    {"elapsed", &Transaction::elapsed},
    {"elapsed_cpu", &Transaction::elapsedCpu},
    {"end_time", &Transaction::endTime},
    {"sql_count", &Transaction::sqlCount},
    {"sql_time", &Transaction::sqlTime},
    {"fetch_count", &Transaction::fetchCount},
    {"fetch_time", &Transaction::fetchTime},
    {"external_call_count", &Transaction::externalCallCount},
    {"external_call_time", &Transaction::externalCallTime},
    {"client_address", &Transaction::clientAddress},
    {"wmonid", &Transaction::wmonid},
    {"user_hash", &Transaction::userHash},
    {"service_hash", &Transaction::serviceHash},
    {"guid", &Transaction::guid},
    {"browser_info_hash", &Transaction::browserInfoHash},
    {"error_code", &Transaction::errorCode},
};

const Table<Profiler> kProfilerTable{
    {"txid", &Profiler::id},
    {"service_hash", &Profiler::serviceHash},
    {"profiles", &Profiler::profiles},
};

const Table<EndTransaction> kEndTransactionTable{
    {"transaction", &EndTransaction::transaction, kTransactionTable},
    {"profiler", &EndTransaction::profiler, kProfilerTable},
};

const Table<ActiveService> kActiveServiceTable{
    {"service_hash", &ActiveService::serviceHash},
    {"txid", &ActiveService::id},
    {"wmonid", &ActiveService::wmonid},
    {"elapsed", &ActiveService::elapsedTime},
    {"thread_id", &ActiveService::threadHash},
    {"client_address", &ActiveService::clientAddress},
    {"elapsed_cpu", &ActiveService::cpuTime},
    {"sql_count", &ActiveService::sqlCount},
    {"fetch_count", &ActiveService::fetchCount},
    {"status_code", &ActiveService::statusCode},
    {"start_time", &ActiveService::startTime},
    {"running_mode", &ActiveService::runningMode},
    {"running_hash", &ActiveService::runningHash},
    {"running_time", &ActiveService::runningTime},
};

const Table<ActiveServices> kActiveServicesTable{
    {"active_services", &ActiveServices::services, kActiveServiceTable},
};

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
    BindLoop(state, ActiveServiceParameter(), kActiveServicesTable);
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
