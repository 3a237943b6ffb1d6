#pragma once

// Driving coroutines on a test's own io_context: run one to its end, or run until a condition
// holds, each with a generous bound instead of a fixed sleep.

#include <chrono>
#include <future>
#include <stdexcept>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace tolvaren::testing {

inline constexpr std::chrono::seconds kIoWait{20};

// Runs the io_context until `condition` holds; false when the bound passed first.
template <typename Condition>
bool RunUntil(asio::io_context& io, Condition condition,
              std::chrono::milliseconds bound = kIoWait) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (io.stopped()) io.restart();
        io.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs `task` to its end and returns its result or rethrows its failure.
template <typename T>
T RunTask(asio::io_context& io, asio::awaitable<T> task) {
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    if (!RunUntil(io, [&] {
            return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        })) {
        throw std::runtime_error("task did not end in time");
    }
    return result.get();
}

}  // namespace tolvaren::testing
