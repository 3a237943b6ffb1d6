#include "utils/task_group.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tolvaren::utils {
namespace {

// Generous: the machine may be busy; a failing group hangs far longer.
constexpr auto kDeadline = std::chrono::seconds(30);

asio::awaitable<void> WaitForever(std::vector<int>& ended, int id) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    ended.push_back(ec == asio::error::operation_aborted ? id : -id);
}

// Stop cancels what each task waits in and returns only once every one has ended, however many
// there are; the owner then finds nothing running that could touch what it frees.
TEST(TaskGroup, StopEndsEveryTaskBeforeItReturns) {
    asio::io_context io;
    TaskGroup group(io.get_executor());
    std::vector<int> ended;
    for (int id = 1; id <= 3; ++id) group.Spawn(WaitForever(ended, id), "waiter");
    bool stopped = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await asio::post(io, asio::use_awaitable);  // every task is waiting now
            co_await group.Stop();
            stopped = true;
            EXPECT_EQ(ended.size(), 3u);
            EXPECT_EQ(group.Running(), 0u);
        },
        asio::detached);
    io.run_for(kDeadline);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(ended, (std::vector<int>{1, 2, 3}));
    // Nothing is left waiting in the loop: it ran out of work rather than out of time.
    EXPECT_TRUE(io.stopped());
}

asio::awaitable<void> Step(asio::io_context& io, std::vector<int>& order, int id, int turns) {
    for (int i = 0; i < turns; ++i) co_await asio::post(io, asio::use_awaitable);
    order.push_back(id);
}

asio::awaitable<void> Spawner(asio::io_context& io, TaskGroup& group, std::vector<int>& order) {
    co_await asio::post(io, asio::use_awaitable);
    group.Spawn(Step(io, order, 3, 5), "late");
    order.push_back(2);
}

// Join alone waits for tasks that end by themselves, those spawned while it waits included; a
// group with nothing running is joined at once.
TEST(TaskGroup, JoinWaitsForTasksThatEndOnTheirOwn) {
    asio::io_context io;
    TaskGroup group(io.get_executor());
    std::vector<int> order;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await group.Join();
            order.push_back(0);
            group.Spawn(Step(io, order, 1, 3), "first");
            group.Spawn(Spawner(io, group, order), "spawner");
            co_await group.Join();
            order.push_back(4);
        },
        asio::detached);
    io.run_for(kDeadline);
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order.front(), 0);
    EXPECT_EQ(order.back(), 4);
}

// A group that goes with a task still running leaves that task's end harmless.
TEST(TaskGroup, ATaskThatOutlivesItsGroupEndsHarmlessly) {
    asio::io_context io;
    std::vector<int> ended;
    {
        TaskGroup group(io.get_executor());
        group.Spawn(Step(io, ended, 1, 1), "orphan");
    }
    io.run_for(kDeadline);
    EXPECT_EQ(ended, (std::vector<int>{1}));
}

}  // namespace
}  // namespace tolvaren::utils
