#pragma once

// The agents' commands in one table: each command's name, its id (what the counters count by),
// its parameter record and the table that binds the parameter. The router carries each one out by
// its id (router.cpp); the counters label their counts with these names, and the benchmarks bind
// through these tables.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/intake/one_pass.h"
#include "protocol/slave_message.h"
#include "protocol/types/active_services.h"
#include "protocol/types/transaction.h"
#include "utils/json_binding.h"
#include "utils/stats.h"

namespace tolvaren::intake {

enum class CommandId : uint8_t {
    RecordText,
    ActiveDetail,
    RecordMetric,
    ActiveService,
    EndTransaction,
    StartTransaction,
    Unknown,  // any other name; counted together, and it ends the slave's link
    Count
};

// The name of each command, by id.
inline constexpr std::array<std::string_view, size_t(CommandId::Count)> kCommandNames = {
    protocol::SlaveCommandRecordText,
    protocol::SlaveCommandActiveDetail,
    protocol::SlaveCommandRecordMetric,
    protocol::SlaveCommandActiveService,
    protocol::SlaveCommandEndTransaction,
    protocol::SlaveCommandStartTransaction,
    "unknown"};

inline std::string_view CommandName(CommandId id) {
    return kCommandNames[size_t(id)];
}

// The command of that name, compared byte for byte; Unknown for any other name.
CommandId CommandOf(std::string_view name);

// Counts a command by name in `stats` and returns its id (an empty name is the end of the slave's
// stream, not a command, and is not counted).
CommandId CountCommand(utils::Stats& stats, std::string_view name);

// "record_text"
struct TextRecordParam {
    uint8_t RecordType = 0;
    std::string Text;
};
extern const utils::Table<TextRecordParam> kTextRecordTable;

// "active_detail": the details of one running transaction, the answer to the data server's
// request.
struct ActiveDetailParam {
    int64_t Txid = 0;
    int64_t ThreadId = 0;
    std::string ServiceName;
    int32_t ElapsedTime = 0;
    uint32_t RequestId = 0;
    std::string HttpMethod;
    std::string HttpQuery;
    int32_t SqlCount = 0;
    int32_t SqlTime = 0;
    int32_t TxCount = 0;
    int32_t TxTime = 0;
    int32_t FetchCount = 0;
    int32_t CpuTime = 0;
    int64_t StartTime = 0;
    std::string StackTrace;
};
extern const utils::Table<ActiveDetailParam> kActiveDetailTable;

// "record_metric"
struct MetricParam {
    int64_t GcTime = 0;
    int64_t GcCount = 0;
    std::vector<int64_t> GcGenTime;
    std::vector<int32_t> DBConnection;  // the total, then the active connections
};
extern const utils::Table<MetricParam> kMetricTable;

// "active_service"
struct ActiveServiceParam {
    std::vector<types::ActiveService> ActiveServices;
};
extern const utils::Table<ActiveServiceParam> kActiveServiceParamTable;

// "end_transaction"
struct ProfilerParam {
    int64_t Id = 0;
    int32_t ServiceHash = 0;
    utils::RawJson Profiles;
};
struct EndTransactionParam {
    types::Transaction Transaction;
    ProfilerParam Profiler;
};
extern const utils::Table<EndTransactionParam> kEndTransactionTable;

// The transaction as the one pass read it, each field as the table above would bind it.
void TransactionFrom(const std::array<onepass::Scalar, onepass::kTransactionKeys.size()>& values,
                     types::Transaction& out);

// "start_transaction" takes any JSON value and reads none of it.

}  // namespace tolvaren::intake
