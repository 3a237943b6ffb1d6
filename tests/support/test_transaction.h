#pragma once

namespace tolvaren::testing {

// The end-to-end tests' standard "end_transaction" parameter: a transaction with a profile of one
// method call and one SQL statement with a bound parameter. It is kept small: a tiny outage queue
// holds some of them, not none.
inline constexpr const char* kTestTransaction =
    R"({"transaction":{"txid":1,"elapsed":100,"sql_count":1,"client_address":"10.0.0.1"},)"
    R"("profiler":{"txid":1,"service_hash":2,"profiles":[)"
    R"({"type":16,"index":0,"parent_index":-1,"start_time":1000,"start_cpu":5,)"
    R"("elapsed_time":20,"elapsed_cpu":3,"name_hash":-123456,"error_hash":0},)"
    R"({"type":48,"index":1,"parent_index":0,"start_time":1,"start_cpu":2,"elapsed_time":3,)"
    R"("elapsed_cpu":4,"query":"SELECT a FROM t WHERE b = %s","format":"format",)"
    R"("params":[42],"db":24,"host":"db","port":3306,"method":1,"error_hash":0}]}})";

}  // namespace tolvaren::testing
