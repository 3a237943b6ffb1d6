// Reads an "end_transaction" parameter the one-pass way with every kernel this processor runs and
// the parsed tree's way: where a pass does not decline, it must give exactly what the tree gives.
// The first byte chooses how the rest is used: as the whole parameter, or as the profiler's
// "profiles" value inside a well-formed parameter (so that the profile corpus serves too).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/intake/one_pass.h"
#include "support/one_pass_compare.h"

namespace {

using tolvaren::testing::EndTransactionOutcome;

std::string Parameter(const uint8_t* data, size_t size) {
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) return rest;
    return R"({"transaction":{"txid":1,"elapsed":2,"guid":"g","client_address":"10.0.0.1"},)"
           R"("profiler":{"txid":3,"service_hash":4,"profiles":)" +
           rest + "}}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static auto* kernels = new std::vector<std::unique_ptr<tolvaren::intake::onepass::Kernel>>(
        tolvaren::intake::onepass::RunnableKernels());
    static auto* readers = new tolvaren::testing::EndTransactionReaders;
    const std::string param = Parameter(data, size);
    const EndTransactionOutcome tree = readers->ByTree(param);
    std::optional<bool> declined;
    for (const auto& kernel : *kernels) {
        const std::optional<EndTransactionOutcome> pass = readers->ByPass(*kernel, param);
        // Every kernel runs the same walk: they decline alike.
        if (declined && *declined != !pass) std::abort();
        declined = !pass;
        if (pass && !(*pass == tree)) std::abort();
    }
    return 0;
}
