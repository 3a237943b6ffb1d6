/*
 * Recognises an agent's command by its name and holds the tables that tie the JSON keys of each
 * parameter to the fields of its record. CountCommand is the step taken as a command arrives: it
 * looks the name up through CommandOf, counts it and hands back the id. The parameter is bound
 * later, through the table that belongs to that command. The tables are constant once built, and
 * the two that nest others depend on the order of definition here.
 */
#include "agent/intake/commands.h"

#include "utils/stats.h"

namespace tolvaren::intake {

// Ids run from 0 to 6, with Unknown as 6, and CountCommand passes them on as plain numbers. A
// command added to the enum alone stops the build here instead of being counted outside the
// counters' range.
static_assert(size_t(CommandId::Count) == utils::kCommandKinds,
              "the counters keep one count per command of the table");

CommandId CommandOf(std::string_view name) {
    // The search ends before the entry for Unknown, so an agent that sends the literal name
    // "unknown" matches nothing and still gets Unknown from the last line.
    for (size_t i = 0; i < size_t(CommandId::Unknown); ++i)
        if (kCommandNames[i] == name) return CommandId(i);
    return CommandId::Unknown;
}

CommandId CountCommand(utils::Stats& stats, std::string_view name) {
    const CommandId id = CommandOf(name);
    // An empty name still returns Unknown, so a caller must test for the end of the stream before
    // it treats that id as a bad command.
    if (!name.empty()) stats.CountCommand(size_t(id));
    return id;
}

const utils::Table<TextRecordParam> kTextRecordTable{
    {"type", &TextRecordParam::RecordType},
    {"text", &TextRecordParam::Text},
};

const utils::Table<ActiveDetailParam> kActiveDetailTable{
    {"txid", &ActiveDetailParam::Txid},
    {"thread_id", &ActiveDetailParam::ThreadId},
    {"service_name", &ActiveDetailParam::ServiceName},
    {"elapsed", &ActiveDetailParam::ElapsedTime},
    {"request_id", &ActiveDetailParam::RequestId},
    {"method", &ActiveDetailParam::HttpMethod},
    {"query", &ActiveDetailParam::HttpQuery},
    {"sql_count", &ActiveDetailParam::SqlCount},
    {"sql_time", &ActiveDetailParam::SqlTime},
    {"tx_count", &ActiveDetailParam::TxCount},
    {"tx_time", &ActiveDetailParam::TxTime},
    {"fetch_count", &ActiveDetailParam::FetchCount},
    {"cpu_time", &ActiveDetailParam::CpuTime},
    {"start_time", &ActiveDetailParam::StartTime},
    {"stack", &ActiveDetailParam::StackTrace},
};

const utils::Table<MetricParam> kMetricTable{
    {"gc_time", &MetricParam::GcTime},
    {"gc_count", &MetricParam::GcCount},
    {"gc_gen_time", &MetricParam::GcGenTime},
    {"db_connection", &MetricParam::DBConnection},
};

namespace {

// The same key can mean different fields in different commands: "thread_id" fills ThreadHash here
// but ThreadId in kActiveDetailTable.
const utils::Table<types::ActiveService> kActiveServiceTable{
    {"service_hash", &types::ActiveService::ServiceHash},
    {"txid", &types::ActiveService::Id},
    {"wmonid", &types::ActiveService::Wmonid},
    {"elapsed", &types::ActiveService::ElapsedTime},
    {"thread_id", &types::ActiveService::ThreadHash},
    {"client_address", &types::ActiveService::ClientAddress},
    {"elapsed_cpu", &types::ActiveService::CpuTime},
    {"sql_count", &types::ActiveService::SqlCount},
    {"fetch_count", &types::ActiveService::FetchCount},
    {"status_code", &types::ActiveService::StatusCode},
    {"start_time", &types::ActiveService::StartTime},
    {"running_mode", &types::ActiveService::RunningMode},
    {"running_hash", &types::ActiveService::RunningHash},
    {"running_time", &types::ActiveService::RunningTime},
};

const utils::Table<types::Transaction> kTransactionTable{
    {"txid", &types::Transaction::Id},
    {"elapsed", &types::Transaction::Elapsed},
    {"elapsed_cpu", &types::Transaction::ElapsedCpu},
    {"end_time", &types::Transaction::EndTime},
    {"sql_count", &types::Transaction::SqlCount},
    {"sql_time", &types::Transaction::SqlTime},
    {"fetch_count", &types::Transaction::FetchCount},
    {"fetch_time", &types::Transaction::FetchTime},
    {"external_call_count", &types::Transaction::ExternalCallCount},
    {"external_call_time", &types::Transaction::ExternalCallTime},
    {"client_address", &types::Transaction::ClientAddress},
    {"wmonid", &types::Transaction::Wmonid},
    {"user_hash", &types::Transaction::UserHash},
    {"service_hash", &types::Transaction::ServiceHash},
    {"guid", &types::Transaction::Guid},
    {"browser_info_hash", &types::Transaction::BrowserInfoHash},
    {"error_code", &types::Transaction::ErrorCode},
};

// "profiles" is bound as raw JSON, because the shape of an entry depends on its own type; NewData
// decodes it afterwards.
const utils::Table<ProfilerParam> kProfilerTable{
    {"txid", &ProfilerParam::Id},
    {"service_hash", &ProfilerParam::ServiceHash},
    {"profiles", &ProfilerParam::Profiles},
};

}  // namespace

// The third value is the table for the nested objects. Tables in one file are initialised from top
// to bottom, so the nested ones have to stay above this one and the next.
const utils::Table<ActiveServiceParam> kActiveServiceParamTable{
    {"active_services", &ActiveServiceParam::ActiveServices, kActiveServiceTable},
};

const utils::Table<EndTransactionParam> kEndTransactionTable{
    {"transaction", &EndTransactionParam::Transaction, kTransactionTable},
    {"profiler", &EndTransactionParam::Profiler, kProfilerTable},
};

}  // namespace tolvaren::intake
