#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

namespace tolvaren::utils {

// A task that ended by an exception leaves its work undone for good; the daemon stops with this
// status, which a service manager restarts, rather than run on without it.
inline constexpr int kFailedTaskStatus = 1;

// How a spawned task's end is taken: a return, or the end of an operation its owner cancelled,
// is quiet; any other exception is logged as "task <name> failed: <what>" and ends the process
// with kFailedTaskStatus at once.
void TaskEnded(std::string_view name, const std::exception_ptr& failure);

// co_spawn for tasks that must not die silently: `where` is an io_context or an executor.
template <typename Where>
void Spawn(Where&& where, asio::awaitable<void> task, std::string name) {
    asio::co_spawn(
        std::forward<Where>(where), std::move(task),
        [name = std::move(name)](const std::exception_ptr& failure) { TaskEnded(name, failure); });
}

}  // namespace tolvaren::utils
