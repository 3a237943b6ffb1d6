#include "utils/task_group.h"

#include <exception>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "utils/spawn.h"

namespace tolvaren::utils {

TaskGroup::TaskGroup(asio::any_io_executor where)
    : executor(std::move(where)), state(std::make_shared<State>(executor)) {}

void TaskGroup::Spawn(asio::awaitable<void> task, std::string name) {
    auto entry = state->tasks.emplace(state->tasks.end());
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(entry->cancel.slot(),
                                                [state = state, entry, name = std::move(name)](
                                                    const std::exception_ptr& failure) {
                                                    state->tasks.erase(entry);
                                                    if (state->tasks.empty())
                                                        state->allEnded.cancel();
                                                    TaskEnded(name, failure);
                                                }));
}

void TaskGroup::Cancel() {
    // A task's completion may erase its entry while the signal is emitted, so step first.
    for (auto it = state->tasks.begin(); it != state->tasks.end();) {
        auto current = it++;
        current->cancel.emit(asio::cancellation_type::terminal);
    }
}

asio::awaitable<void> TaskGroup::Join() {
    const std::shared_ptr<State> held = state;
    while (!held->tasks.empty()) {
        held->allEnded.expires_at(asio::steady_timer::time_point::max());
        co_await held->allEnded.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> TaskGroup::Stop() {
    Cancel();
    co_await Join();
}

}  // namespace tolvaren::utils
