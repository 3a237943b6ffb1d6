/*
 * Runs coroutines through Spawn and checks how the end of each shows outside: an exception that
 * escapes ends the whole process, while a return or an asio cancellation just lets io.run() come
 * back.
 */
#include "utils/spawn.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/system_error.hpp>

namespace tolvaren::utils {
namespace {

asio::awaitable<void> Failing() {
    throw std::runtime_error("out of memory");
    // Never reached, but it makes this a coroutine: the throw then happens in the spawned task,
    // not at the call.
    co_return;
}

asio::awaitable<void> Cancelled() {
    throw asio::system_error(asio::error::operation_aborted);
    co_return;
}

asio::awaitable<void> Returning(bool& ran) {
    ran = true;
    co_return;
}

TEST(Spawn, AnEscapingExceptionIsLoggedAndStopsTheProcess) {
    EXPECT_EXIT(
        {
            asio::io_context io;
            Spawn(io, Failing(), "reload");
            io.run();
        },
        ::testing::ExitedWithCode(kFailedTaskStatus), "task reload failed: out of memory");
}

TEST(Spawn, AReturnOrACancellationEndsQuietly) {
    asio::io_context io;
    bool ran = false;
    Spawn(io, Returning(ran), "short");
    Spawn(io.get_executor(), Cancelled(), "cancelled");
    io.run();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tolvaren::utils
