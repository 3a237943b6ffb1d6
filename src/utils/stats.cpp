/*
 * Rethrows a stored exception to read its type, then adds one to the matching drop counter.
 */
#include "utils/stats.h"

#include "utils/failure.h"

namespace tolvaren::utils {

void CountCommandFailure(Stats& stats, const std::exception_ptr& failure) {
    try {
        // `failure` must hold an exception; rethrowing a null pointer is undefined behaviour.
        std::rethrow_exception(failure);
    } catch (const Failure& f) {
        stats.Drop(f.Kind() == FailureKind::RefusedRecord ? DropCause::Refused : DropCause::Failed);
    } catch (...) {
        stats.Drop(DropCause::Failed);
    }
}

}  // namespace tolvaren::utils
