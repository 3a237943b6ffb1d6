// The command router of a slave's task: each command's parameter is bound through its table, turned
// into records and sent on the current data-server session, or kept as the slave's state.

#include <fmt/format.h>

#include "agent/intake/new_data.h"
#include "agent/intake/slave.h"
#include "agent/master.h"
#include "protocol/types/gc.h"
#include "protocol/types/text_record.h"
#include "protocol/types/transaction.h"
#include "utils/json_binding.h"
#include "utils/log.h"
#include "utils/stats.h"

namespace tolvaren::intake {

using protocol::CommandAgentData;
using protocol::CommandMethodPutRawRecord;
using protocol::CommandMethodPutRecord;

namespace {

struct TextRecordParam {
    uint8_t RecordType = 0;
    std::string Text;
};
const utils::Table<TextRecordParam> kTextRecordTable{
    {"type", &TextRecordParam::RecordType},
    {"text", &TextRecordParam::Text},
};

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

struct MetricParam {
    int64_t GcTime = 0;
    int64_t GcCount = 0;
    std::vector<int64_t> GcGenTime;
    std::vector<int32_t> DBConnection;
};
const utils::Table<MetricParam> kMetricTable{
    {"gc_time", &MetricParam::GcTime},
    {"gc_count", &MetricParam::GcCount},
    {"gc_gen_time", &MetricParam::GcGenTime},
    {"db_connection", &MetricParam::DBConnection},
};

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

struct ActiveServiceParam {
    std::vector<types::ActiveService> ActiveServices;
};
const utils::Table<ActiveServiceParam> kActiveServiceParamTable{
    {"active_services", &ActiveServiceParam::ActiveServices, kActiveServiceTable},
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

struct ProfilerParam {
    int64_t Id = 0;
    int32_t ServiceHash = 0;
    utils::RawJson Profiles;
};
const utils::Table<ProfilerParam> kProfilerTable{
    {"txid", &ProfilerParam::Id},
    {"service_hash", &ProfilerParam::ServiceHash},
    {"profiles", &ProfilerParam::Profiles},
};

struct EndTransactionParam {
    types::Transaction Transaction;
    ProfilerParam Profiler;
};
const utils::Table<EndTransactionParam> kEndTransactionTable{
    {"transaction", &EndTransactionParam::Transaction, kTransactionTable},
    {"profiler", &EndTransactionParam::Profiler, kProfilerTable},
};

// The details of one running transaction, as the data server reads them.
base::Map DetailMap(const ActiveDetailParam& p) {
    base::Map map;
    map.Set("threadName", std::make_unique<base::String>(fmt::format("{}", p.ThreadId)));
    map.Set("serviceName", std::make_unique<base::String>(p.ServiceName));
    map.Set("elapsed", std::make_unique<base::Int>(p.ElapsedTime));
    map.Set("httpMethod", std::make_unique<base::String>(p.HttpMethod));
    map.Set("httpQuery", std::make_unique<base::String>(p.HttpQuery));
    map.Set("txid", std::make_unique<base::Int64>(p.Txid));
    map.Set("sqlCount", std::make_unique<base::Int>(p.SqlCount));
    map.Set("sqlTime", std::make_unique<base::Int>(p.SqlTime));
    map.Set("txcallCount", std::make_unique<base::Int>(p.TxCount));
    map.Set("txcallTime", std::make_unique<base::Int>(p.TxTime));
    map.Set("fetchCount", std::make_unique<base::Int>(p.FetchCount));
    map.Set("stack", std::make_unique<base::String>(p.StackTrace));
    map.Set("cpuTime", std::make_unique<base::Int>(p.CpuTime));
    map.Set("threadSuspended", std::make_unique<base::Byte>(0));
    map.Set("agentStartTime", std::make_unique<base::Int64>(p.StartTime));
    return map;
}

}  // namespace

asio::awaitable<bool> Slave::routeCommand() {
    std::optional<std::string> failure;
    try {
        co_return co_await dispatchCommand();
    } catch (const std::exception& e) {
        utils::CountCommandFailure(std::current_exception());
        failure = e.what();
    }
    // Nothing a command does waits for the data server, so every failure here is this slave's
    // own: its link ends.
    utils::Logf("error to router slave request: {}", *failure);
    co_return false;
}

asio::awaitable<bool> Slave::dispatchCommand() {
    const std::string& name = command;
    if (name.empty()) {
        utils::Logf("slave disconnected(pid: {})", pid);
        co_return false;
    }
    if (name == "record_text") {
        co_await recordTextCommand();
    } else if (name == "active_detail") {
        co_await activeDetailCommand();
    } else if (name == "record_metric") {
        co_await recordMetricCommand();
    } else if (name == "active_service") {
        co_await activeServiceCommand();
    } else if (name == "end_transaction") {
        co_await endTransactionCommand();
    } else if (name == "start_transaction") {
        co_await startTransactionCommand();
    } else {
        utils::stats.DecodeFailed(utils::Link::Slave);
        utils::Logf("error to decode command type from slave(pid: {})", pid);
        co_return false;
    }
    co_return true;
}

template <typename Build>
void Slave::sendCommand(Build build) {
    link.Send(link::Link::Entry::Command, frames, build);
}

int32_t Slave::recordText(uint8_t recordType, std::string_view text) {
    const types::TextRecord& record = master.Texts().GetTextRecord(recordType, text);
    protocol::AppendRequest(frames, CommandAgentData, CommandMethodPutRecord, record);
    return record.Hash;
}

asio::awaitable<void> Slave::recordTextCommand() {
    co_await readParam();
    TextRecordParam p;
    utils::Bind(master.JsonParser(), param, kTextRecordTable, p);
    sendCommand([&] { recordText(p.RecordType, p.Text); });
}

asio::awaitable<void> Slave::activeDetailCommand() {
    co_await readParam();
    ActiveDetailParam p;
    utils::Bind(master.JsonParser(), param, kActiveDetailTable, p);
    if (p.RequestId == 0) co_return;
    link.Answer(p.RequestId, DetailMap(p));
}

asio::awaitable<void> Slave::recordMetricCommand() {
    co_await readParam();
    MetricParam p;
    utils::Bind(master.JsonParser(), param, kMetricTable, p);
    types::GCGenerationTime generations = types::NewGCGenerationTime();
    for (size_t i = 0; i < p.GcGenTime.size(); ++i)
        generations.Append(fmt::format("Generation {}", i), p.GcGenTime[i]);

    types::GCTime gcTime;
    gcTime.Time = p.GcTime;
    types::GCCount gcCount;
    gcCount.Count = p.GcCount;
    sendCommand([&] {
        protocol::AppendRequest(frames, CommandAgentData, CommandMethodPutRawRecord, gcTime);
        protocol::AppendRequest(frames, CommandAgentData, CommandMethodPutRawRecord, gcCount);
        protocol::AppendRequest(frames, CommandAgentData, CommandMethodPutRawRecord, generations);
    });
    if (p.DBConnection.size() < 2)
        throw utils::Failure("db_connection holds fewer than two figures");
    dbConnections.InstanceId = master.InstanceId();
    dbConnections.Total = p.DBConnection[0];
    dbConnections.Active = p.DBConnection[1];
}

asio::awaitable<void> Slave::activeServiceCommand() {
    co_await readParam();
    ActiveServiceParam p;
    utils::Bind(master.JsonParser(), param, kActiveServiceParamTable, p);
    activeServices = std::move(p.ActiveServices);
}

asio::awaitable<void> Slave::endTransactionCommand() {
    co_await readParam();
    EndTransactionParam p;
    if (!utils::Bind(master.JsonParser(), param, kEndTransactionTable, p)) {
        // Carried out, it would be a transaction of all zeros that no application ran.
        utils::Logf("end_transaction skipped: malformed parameter (pid: {})", pid);
        co_return;
    }

    // The profile is decoded and every record encoded without suspending: the parsed parameter
    // lives only until the next slave's command is parsed. One command: the text records first,
    // even those of a profile that failed part way, then the profile and the transaction. A
    // profile that cannot be sent stops the list before the transaction.
    sendCommand([&] {
        thread_local intake::ReusedData reused;
        profile::Data& data = reused.Next();
        intake::NewData(
            p.Profiler.Id, p.Profiler.ServiceHash, p.Profiler.Profiles,
            [this](uint8_t kind, std::string_view text) { return recordText(kind, text); }, data);
        const size_t entries = data.Profiles.size();
        const size_t kept = appendProfileThatFits(data);
        if (kept < entries) {
            utils::Logf("profile of transaction {} trimmed to {} of {} entries (pid: {})",
                        p.Transaction.Id, kept, entries, pid);
        }
        reused.Done();
        protocol::AppendRequest(frames, CommandAgentData, CommandMethodPutRawRecord, p.Transaction);
    });
}

// A profile over the request limit goes with the entries that fit, in order, rather than not at
// all: the transaction behind it is worth more than the tail of its call tree.
size_t Slave::appendProfileThatFits(profile::Data& data) {
    std::vector<profile::DataType> cut;  // the entries taken off the end, the last one first
    auto prepare = [&](size_t n) -> const profile::Data& {
        while (data.Profiles.size() > n) {
            cut.push_back(std::move(data.Profiles.back()));
            data.Profiles.pop_back();
        }
        while (data.Profiles.size() < n) {
            data.Profiles.push_back(std::move(cut.back()));
            cut.pop_back();
        }
        return data;
    };
    return protocol::AppendLargestFit(frames, CommandAgentData, CommandMethodPutRawRecord,
                                      data.Profiles.size(), prepare);
}

asio::awaitable<void> Slave::startTransactionCommand() {
    co_await ignoreParam();
    master.recordActiveServiceCount();
}

}  // namespace tolvaren::intake
