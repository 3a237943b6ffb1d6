/*
 * Measures the two SQL parameter parsers, ParseSQLBoundParameter and ParseSQLInlineParameter, each
 * on a short and a long statement. Both statements are built once during static initialization, so
 * the timed loops hold nothing but the parser call. Each benchmark reports its rate over the bytes
 * of the input statement, which makes the short and long figures comparable.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "utils/sql.h"

namespace {

// About 200 bytes: a typical ORM statement with placeholders, literals and numbers.
const std::string kShortStatement =
    "SELECT u.id, u.name, u.email, o.total FROM users u JOIN orders o ON o.user_id = u.id "
    "WHERE u.status = 'active' AND o.created_at > %s AND o.total >= 100.50 AND u.region IN "
    "(%s, %s) LIMIT 50";

// About 20 KB: a bulk insert with literal rows and a comment, the large end of what agents send.
std::string LongStatement() {
    std::string sql = "/* bulk load */ INSERT INTO events (id, kind, payload, score) VALUES ";
    // The size is tested before each row, so the text ends with the first row that reaches 20480
    // bytes, plus the trailing comment. Rows read (100000, ...), (100001, ...) and so on.
    for (int i = 0; sql.size() < 20 * 1024; ++i) {
        if (i > 0) sql += ", ";
        sql += '(';
        sql += std::to_string(100000 + i);
        // The quoted text holds a comma and a question mark, which belong to the literal and not
        // to the statement around it.
        sql += ", 'click', 'page=/home?ref=mail, x', 3.25E-1)";
    }
    return sql + " -- end\n";
}

const std::string kLongStatement = LongStatement();

void BoundShort(benchmark::State& state) {
    for (auto _ : state) {
        // Without DoNotOptimize the unused result could let the compiler drop work that is meant
        // to be timed.
        benchmark::DoNotOptimize(tolvaren::utils::ParseSQLBoundParameter(kShortStatement));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kShortStatement.size()));
}

void BoundLong(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(tolvaren::utils::ParseSQLBoundParameter(kLongStatement));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLongStatement.size()));
}

void InlineShort(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(tolvaren::utils::ParseSQLInlineParameter(kShortStatement));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kShortStatement.size()));
}

void InlineLong(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(tolvaren::utils::ParseSQLInlineParameter(kLongStatement));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLongStatement.size()));
}

}  // namespace

BENCHMARK(BoundShort);
BENCHMARK(BoundLong);
BENCHMARK(InlineShort);
BENCHMARK(InlineLong);
