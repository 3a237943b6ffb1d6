#pragma once

// An "end_transaction" parameter read both ways, the parsed tree's and the one pass's, with what
// each would send: the texts it stored, the profile's and the transaction's bytes, or its failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "agent/intake/commands.h"
#include "agent/intake/new_data.h"
#include "agent/intake/one_pass.h"
#include "protocol/types/base/base.h"
#include "utils/failure.h"
#include "utils/json_binding.h"

namespace tolvaren::testing {

struct EndTransactionOutcome {
    enum class Kind { Skipped, Failed, Built };
    Kind kind = Kind::Skipped;
    std::vector<std::pair<uint8_t, std::string>> texts;
    std::string failure;
    std::string profile;
    std::string transaction;

    bool operator==(const EndTransactionOutcome&) const = default;
};

class EndTransactionReaders {
  public:
    // The tree's way, as the daemon reads a parameter the pass declined.
    EndTransactionOutcome ByTree(std::string param) {
        EndTransactionOutcome outcome;
        intake::EndTransactionParam p;
        if (!utils::Bind(parser, param, intake::kEndTransactionTable, p)) return outcome;
        intake::RecordTextFunc record = recorder(outcome);
        profile::Data data;
        try {
            intake::NewData(p.Profiler.Id, p.Profiler.ServiceHash, p.Profiler.Profiles, record,
                            data, scratch);
        } catch (const utils::Failure& failure) {
            outcome.kind = EndTransactionOutcome::Kind::Failed;
            outcome.failure = failure.what();
            return outcome;
        }
        return built(std::move(outcome), data, p.Transaction);
    }

    // The one pass through `kernel`; none when it declined. What it fills is reused from one call
    // to the next, as the daemon reuses it.
    std::optional<EndTransactionOutcome> ByPass(intake::onepass::Kernel& kernel,
                                                std::string param) {
        EndTransactionOutcome outcome;
        intake::RecordTextFunc record = recorder(outcome);
        if (!intake::ReadEndTransaction(kernel, param, record, reused, transaction, scratch)) {
            return std::nullopt;
        }
        return built(std::move(outcome), reused, transaction);
    }

  private:
    // A text's hash depends on the text alone, so that the two ways can be compared.
    static intake::RecordTextFunc recorder(EndTransactionOutcome& outcome) {
        return [&outcome](uint8_t kind, std::string_view text) {
            outcome.texts.emplace_back(kind, std::string(text));
            return static_cast<int32_t>(text.size() * 31 + kind);
        };
    }

    static EndTransactionOutcome built(EndTransactionOutcome outcome, const profile::Data& data,
                                       const types::Transaction& tx) {
        outcome.kind = EndTransactionOutcome::Kind::Built;
        base::Buffer bytes;
        data.WriteRaw(bytes);
        outcome.profile.assign(bytes.begin(), bytes.end());
        bytes.clear();
        tx.Write(bytes);
        outcome.transaction.assign(bytes.begin(), bytes.end());
        return outcome;
    }

    simdjson::dom::parser parser;
    intake::SqlScratch scratch;
    profile::Data reused;
    types::Transaction transaction;
};

}  // namespace tolvaren::testing
