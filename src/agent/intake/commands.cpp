/*
 * Binds the agents' commands: a name is turned into its id, and tables pair each JSON key of a
 * parameter with the record member it fills. Nested records take a table of their own as a third
 * entry. A transaction can be filled in two ways, through its table or from an array of scalars
 * already read, and both draw on one list of members so that they agree on which key fills which
 * field.
 */
#include "agent/intake/commands.h"

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "utils/stats.h"

namespace tolvaren::intake {

static_assert(size_t(CommandId::Count) == utils::kCommandKinds,
              "the counters keep one count per command of the table");

CommandId CommandOf(std::string_view name) {
    // The position in kCommandNames is the id, so names and enum must keep the same order. The
    // loop stops before Unknown: a command literally called "unknown" matches nothing and gets
    // Unknown from the last line.
    for (size_t i = 0; i < size_t(CommandId::Unknown); ++i)
        if (kCommandNames[i] == name) return CommandId(i);
    return CommandId::Unknown;
}

CommandId CountCommand(utils::Stats& stats, std::string_view name) {
    const CommandId id = CommandOf(name);
    // Names that match no command are counted together in Unknown's slot; an empty name returns
    // Unknown too, but leaves the counts alone.
    if (!name.empty()) stats.CountCommand(size_t(id));
    return id;
}

const utils::Table<TextRecordParam> kTextRecordTable{
    {"type", &TextRecordParam::RecordType},
    {"text", &TextRecordParam::Text},
};

// The key is what the agent sends and need not resemble the member: "method" fills HttpMethod,
// "stack" fills StackTrace.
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

// Defined ahead of kActiveServiceParamTable, which takes it as an argument: globals of one source
// file are initialised in the order of their definitions. Here too keys and members differ, as
// "thread_id" fills ThreadHash.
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

// The transaction's fields, in the order of onepass::kTransactionKeys: the tree's table and the
// one pass read them by the same keys.
constexpr auto kTransactionFields = std::make_tuple(
    &types::Transaction::Id, &types::Transaction::Elapsed, &types::Transaction::ElapsedCpu,
    &types::Transaction::EndTime, &types::Transaction::SqlCount, &types::Transaction::SqlTime,
    &types::Transaction::FetchCount, &types::Transaction::FetchTime,
    &types::Transaction::ExternalCallCount, &types::Transaction::ExternalCallTime,
    &types::Transaction::ClientAddress, &types::Transaction::Wmonid, &types::Transaction::UserHash,
    &types::Transaction::ServiceHash, &types::Transaction::Guid,
    &types::Transaction::BrowserInfoHash, &types::Transaction::ErrorCode);
// Checks the number only. Two members swapped in the tuple would still compile and receive each
// other's values, so a key added or moved in kTransactionKeys needs the same change there.
static_assert(std::tuple_size_v<decltype(kTransactionFields)> == onepass::kTransactionKeys.size());

template <size_t... I>
utils::Table<types::Transaction> TransactionTable(std::index_sequence<I...>) {
    // Expands to one pair per index: key 0 goes with Id, key 16, the last, with ErrorCode.
    return {{onepass::kTransactionKeys[I], std::get<I>(kTransactionFields)}...};
}

const utils::Table<types::Transaction> kTransactionTable =
    TransactionTable(std::make_index_sequence<onepass::kTransactionKeys.size()>());

template <typename Field>
void SetField(Field& field, const onepass::Scalar& value) {
    // Decided at compile time by the member's type, as a string and an integer need different
    // calls; the integer conversion is told the member's exact type.
    if constexpr (std::is_same_v<Field, std::string>) {
        field.assign(onepass::TextOrEmpty(value));
    } else {
        field = onepass::IntegerOrZero<Field>(value);
    }
}

// Assigns every listed member in tuple order, so whatever `out` held in them before is
// overwritten; members outside the tuple keep their values.
template <size_t... I>
void SetTransaction(const std::array<onepass::Scalar, sizeof...(I)>& values,
                    types::Transaction& out, std::index_sequence<I...>) {
    (SetField(out.*std::get<I>(kTransactionFields), values[I]), ...);
}

const utils::Table<ProfilerParam> kProfilerTable{
    {"txid", &ProfilerParam::Id},
    {"service_hash", &ProfilerParam::ServiceHash},
    {"profiles", &ProfilerParam::Profiles},
};

}  // namespace

const utils::Table<ActiveServiceParam> kActiveServiceParamTable{
    {"active_services", &ActiveServiceParam::ActiveServices, kActiveServiceTable},
};

// `values` must be in the order of kTransactionKeys, as each one is matched to its member by
// position alone.
void TransactionFrom(const std::array<onepass::Scalar, onepass::kTransactionKeys.size()>& values,
                     types::Transaction& out) {
    SetTransaction(values, out, std::make_index_sequence<onepass::kTransactionKeys.size()>());
}

// The "transaction" entry uses the table built from kTransactionFields, the same list
// TransactionFrom follows, so a change to that list reaches both.
const utils::Table<EndTransactionParam> kEndTransactionTable{
    {"transaction", &EndTransactionParam::Transaction, kTransactionTable},
    {"profiler", &EndTransactionParam::Profiler, kProfilerTable},
};

}  // namespace tolvaren::intake
