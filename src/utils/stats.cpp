#include "utils/stats.h"

#include "utils/failure.h"

namespace tolvaren::utils {

CommandName CommandOf(std::string_view name) {
    for (size_t i = 0; i + 1 < kCommandNames.size(); ++i)
        if (kCommandNames[i] == name) return CommandName(i);
    return CommandName::Unknown;
}

void CountCommandFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Failure& f) {
        stats.Drop(f.Kind() == FailureKind::RefusedRecord ? DropCause::Refused : DropCause::Failed);
    } catch (...) {
        stats.Drop(DropCause::Failed);
    }
}

}  // namespace tolvaren::utils
