#include <benchmark/benchmark.h>

#include <string>

#include <simdjson.h>

#include "protocol/types/profile/new_data.h"

namespace {

// A typical request: 20 entries, of which 5 execute a statement with three bound values.
std::string ProfileJson() {
    const std::string times =
        R"("parent_index":0,"start_time":1700000000123,"start_cpu":52000,"elapsed_time":1234,)"
        R"("elapsed_cpu":800)";
    std::string json = "[";
    for (int i = 0; i < 20; ++i) {
        if (i > 0) json += ",";
        json += R"({"index":)" + std::to_string(i) + "," + times + ",";
        switch (i % 4) {
            case 0:
                json += R"("type":48,"query":"SELECT o.id, o.total, o.status FROM orders o WHERE )"
                        R"(o.customer_id = %s AND o.created_at >= %s AND o.status = %s ORDER BY )"
                        R"(o.created_at DESC LIMIT 20","format":"format",)"
                        R"("params":[48213,"2024-01-01 00:00:00","shipped"],"db":24,)"
                        R"("host":"db.internal","port":3306,"method":1,"error_hash":0})";
                break;
            case 1:
                json += R"("type":16,"name_hash":-1947361,"error_hash":0})";
                break;
            case 2:
                json += R"("type":64,"count":20})";
                break;
            default:
                json += R"("type":32,"protocol":12,"host":"api.internal","port":8080,)"
                        R"("text_hash":77123,"desc_hash":0,"error_hash":0})";
                break;
        }
    }
    return json + "]";
}

void NewDataAndEncode(benchmark::State& state) {
    const std::string json = ProfileJson();
    simdjson::dom::parser parser;
    const simdjson::dom::element profiles = parser.parse(json).value();
    const tolvaren::profile::RecordTextFunc recordText = [](uint8_t, std::string_view text) {
        return static_cast<int32_t>(text.size());
    };
    tolvaren::base::Buffer buffer;
    for (auto _ : state) {
        const auto data = tolvaren::profile::NewData(1, 2, profiles, recordText);
        buffer.clear();
        data.WriteRaw(buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["bytes_out"] = static_cast<double>(buffer.size());
}

}  // namespace

BENCHMARK(NewDataAndEncode);
