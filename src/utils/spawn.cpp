#include "utils/spawn.h"

#include <cstdlib>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "utils/log.h"

namespace tolvaren::utils {

void TaskEnded(std::string_view name, const std::exception_ptr& failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const asio::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return;
        LogErrorf("task {} failed: {}", name, e.what());
    } catch (const std::exception& e) {
        LogErrorf("task {} failed: {}", name, e.what());
    } catch (...) {
        LogErrorf("task {} failed: an exception of unknown type", name);
    }
    // Immediately, as after SIGTERM: the other tasks' frames are not unwound under them.
    std::_Exit(kFailedTaskStatus);
}

}  // namespace tolvaren::utils
