#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

namespace tolvaren::utils {

// The tasks one owner started, so that it can end them before it goes: `Cancel` asks each to end
// (the operation it waits in completes with operation_aborted), `Join` waits until all have ended.
// A task that ends by an uncaught exception is taken like one of `Spawn`'s. Tasks that only end by
// a state change of their own (a flag and a wake) are joined without `Cancel`.
class TaskGroup {
  public:
    // Owners join their tasks before the group goes; a task still running then only finds its
    // entry gone.
    explicit TaskGroup(asio::any_io_executor where);
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void Spawn(asio::awaitable<void> task, std::string name);
    void Cancel();
    // Returns once every task spawned has ended, those spawned while it waits included.
    asio::awaitable<void> Join();
    // Cancel, then Join.
    asio::awaitable<void> Stop();
    size_t Running() const { return state->tasks.size(); }

  private:
    struct Task {
        asio::cancellation_signal cancel;
    };
    // Shared with each task's completion, which may come after the group's end.
    struct State {
        explicit State(const asio::any_io_executor& executor) : allEnded(executor) {}
        std::list<Task> tasks;
        asio::steady_timer allEnded;  // waited on by Join, cancelled when the last task ends
    };

    asio::any_io_executor executor;
    std::shared_ptr<State> state;
};

}  // namespace tolvaren::utils
