// The command router of a slave's task: each command's parameter is bound through its table, turned
// into records and sent on the current data-server session, or kept as the slave's state.

#include <fmt/format.h>

#include "agent/intake/commands.h"
#include "agent/intake/commons.h"
#include "agent/intake/new_data.h"
#include "agent/intake/slave.h"
#include "link/link.h"
#include "protocol/types/gc.h"
#include "protocol/types/text_record.h"
#include "protocol/types/transaction.h"
#include "utils/failure.h"
#include "utils/json_binding.h"
#include "utils/log.h"
#include "utils/stats.h"

namespace tolvaren::intake {

using protocol::CommandAgentData;
using protocol::CommandMethodPutRawRecord;
using protocol::CommandMethodPutRecord;

namespace {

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

// The memory a list of running services takes.
size_t ListBytes(const std::vector<types::ActiveService>& services) {
    size_t bytes = services.capacity() * sizeof(types::ActiveService);
    for (const types::ActiveService& service : services) {
        // Beyond what fits inside the string itself.
        if (service.ClientAddress.capacity() > 15) bytes += service.ClientAddress.capacity() + 1;
    }
    return bytes;
}

}  // namespace

asio::awaitable<bool> Slave::routeCommand() {
    std::optional<std::string> failure;
    try {
        co_return co_await dispatchCommand();
    } catch (const std::exception& e) {
        if (memory.Closed()) co_return false;  // told by the budget, and no fault of the command
        utils::CountCommandFailure(stats, std::current_exception());
        failure = e.what();
    }
    // Nothing a command does waits for the data server, so every failure here is this slave's
    // own: its link ends.
    utils::LogErrorf("error to router slave request: {}", *failure);
    co_return false;
}

// How each command of the table is carried out, by its id.
const std::array<Slave::Handler, size_t(CommandId::Unknown)> Slave::kHandlers = {
    &Slave::recordTextCommand,    &Slave::activeDetailCommand,   &Slave::recordMetricCommand,
    &Slave::activeServiceCommand, &Slave::endTransactionCommand, &Slave::startTransactionCommand,
};

asio::awaitable<bool> Slave::dispatchCommand() {
    if (command.empty()) {
        utils::Logf("slave disconnected(pid: {})", pid);
        co_return false;
    }
    if (commandId == CommandId::Unknown) {
        stats.DecodeFailed(utils::Link::Slave);
        utils::LogErrorf("error to decode command type from slave(pid: {})", pid);
        co_return false;
    }
    co_await (this->*kHandlers[size_t(commandId)])();
    co_return true;
}

void Slave::skipCommand(std::string_view why) const {
    utils::LogWarningf("{} skipped: {} (pid: {})", CommandName(commandId), why, pid);
}

template <typename Build>
void Slave::sendCommand(Build build) {
    link.Send(link::Link::Entry::Command, frames, build, queueOwner);
}

int32_t Slave::recordText(uint8_t recordType, std::string_view text) {
    TextStorage::StoredText& stored = commons.texts.GetStoredText(recordType, text);
    if (!stored.frame.empty()) {
        frames.insert(frames.end(), stored.frame.begin(), stored.frame.end());
        return stored.record.Hash;
    }
    const size_t start = frames.size();
    protocol::AppendRequest(frames, CommandAgentData, CommandMethodPutRecord, stored.record);
    commons.texts.KeepFrame(stored, frames.data() + start, frames.size() - start);
    return stored.record.Hash;
}

asio::awaitable<void> Slave::recordTextCommand() {
    co_await readParam();
    TextRecordParam p;
    if (!utils::Bind(commons.jsonParser, param, kTextRecordTable, p)) {
        // Carried out, it would be an empty text that no application reported.
        skipCommand("malformed parameter");
        co_return;
    }
    sendCommand([&] { recordText(p.RecordType, p.Text); });
}

asio::awaitable<void> Slave::activeDetailCommand() {
    co_await readParam();
    ActiveDetailParam p;
    utils::Bind(commons.jsonParser, param, kActiveDetailTable, p);
    if (p.RequestId == 0) co_return;
    link.Answer(p.RequestId, DetailMap(p));
}

asio::awaitable<void> Slave::recordMetricCommand() {
    co_await readParam();
    MetricParam p;
    // Checked before anything is sent: a command goes whole or not at all.
    if (!utils::Bind(commons.jsonParser, param, kMetricTable, p)) {
        skipCommand("malformed parameter");
        co_return;
    }
    if (p.DBConnection.size() < 2) {
        skipCommand("db_connection holds fewer than two figures");
        co_return;
    }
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
    dbConnections.InstanceId = commons.instanceId;
    dbConnections.Total = p.DBConnection[0];
    dbConnections.Active = p.DBConnection[1];
}

asio::awaitable<void> Slave::activeServiceCommand() {
    co_await readParam();
    ActiveServiceParam p;
    utils::Bind(commons.jsonParser, param, kActiveServiceParamTable, p);
    // The list is kept until the next one: it counts in the budget like a parameter.
    const size_t bytes = ListBytes(p.ActiveServices);
    if (bytes > servicesHeld) {
        if (!co_await holdMore(bytes - servicesHeld)) throwIfClosedForMemory();
    } else {
        memory.Release(servicesHeld - bytes);
    }
    servicesHeld = bytes;
    activeServices = std::move(p.ActiveServices);
}

asio::awaitable<void> Slave::endTransactionCommand() {
    co_await readParam();
    DecodeState& state = commons.decoding;
    const RecordTextFunc recordTextFunc = [this](uint8_t kind, std::string_view text) {
        return recordText(kind, text);
    };

    // The profile is decoded and every record encoded without suspending: what the parse read lives
    // only until the next slave's command is parsed. One command: the text records first, even
    // those of a profile that failed part way, then the profile and the transaction. A profile that
    // cannot be sent stops the list before the transaction.
    bool done = false;
    sendCommand([&] {
        profile::Data& data = state.profile.Next();
        done = ReadEndTransaction(*state.kernel, param, recordTextFunc, data, state.transaction,
                                  state.sql);
        if (done) {
            appendTransaction(data, state.transaction);
        } else {
            frames.clear();  // what the pass stored goes again below
        }
    });
    if (done) co_return;

    // The one pass declined: the parsed tree decides.
    EndTransactionParam p;
    if (!utils::Bind(commons.jsonParser, param, kEndTransactionTable, p)) {
        // Carried out, it would be a transaction of all zeros that no application ran.
        skipCommand("malformed parameter");
        co_return;
    }
    sendCommand([&] {
        profile::Data& data = state.profile.Next();
        NewData(p.Profiler.Id, p.Profiler.ServiceHash, p.Profiler.Profiles, recordTextFunc, data,
                state.sql);
        appendTransaction(data, p.Transaction);
    });
}

void Slave::appendTransaction(profile::Data& data, const types::Transaction& transaction) {
    DecodeState& state = commons.decoding;
    const size_t entries = data.Profiles.size();
    const size_t kept = appendProfileThatFits(data);
    if (kept < entries) {
        utils::LogWarningf("profile of transaction {} trimmed to {} of {} entries (pid: {})",
                           transaction.Id, kept, entries, pid);
    }
    state.profile.Done();
    protocol::AppendRequest(frames, CommandAgentData, CommandMethodPutRawRecord, transaction);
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
    commons.arrivals.Count();
}

}  // namespace tolvaren::intake
