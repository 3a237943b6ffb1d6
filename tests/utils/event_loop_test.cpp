#include "utils/event_loop.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace tolvaren::utils {
namespace {

using Clock = std::chrono::steady_clock;
using Socket = asio::local::stream_protocol::socket;

// An agent's socket read by a task that tells the loop of every read, as the slaves do; the
// test writes to the other end, in place of the agent, from inside the loop's pauses.
struct Agent {
    asio::io_context io{1};
    Socket ours{io};
    Socket theirs{io};
    asio::steady_timer stopTimer{io};
    std::vector<std::string> reads;
    std::chrono::milliseconds handling{0};  // how long the handling of one read takes

    Agent() {
        asio::local::connect_pair(ours, theirs);
        asio::co_spawn(io, readAll(), asio::detached);
        // A loop that never pauses would wait for the test's arrivals for ever.
        StopAfter(std::chrono::seconds(60));
    }

    asio::awaitable<void> readAll() {
        Turns& turns = asio::use_service<Turns>(io);
        char bytes[64];
        for (;;) {
            std::error_code ec;
            const size_t n = co_await ours.async_read_some(
                asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            reads.emplace_back(bytes, n);
            turns.Took(ours.native_handle());
            std::this_thread::sleep_for(handling);
        }
    }

    void Send(const std::string& bytes) { asio::write(theirs, asio::buffer(bytes)); }

    void StopAfter(Clock::duration delay) {
        stopTimer.expires_after(delay);
        stopTimer.async_wait([this](std::error_code ec) {
            if (!ec) io.stop();
        });
    }
};

// A pause that only records when it would end; the test's "arrivals" happen inside it.
struct Pauses {
    std::vector<Clock::duration> lengths;  // from the call to the end asked for
    std::function<void(size_t)> during;    // called with the pause's number

    SleepUntil Function() {
        return [this](Clock::time_point until) {
            lengths.push_back(until - Clock::now());
            if (during) during(lengths.size());
        };
    }
};

// Longer than any turn of these tests, so that every pause asked for is seen.
constexpr auto kLongGather = std::chrono::seconds(30);

TEST(EventLoop, InputArrivingDuringTheGatherIsTakenInOneTurnAndAQuietTurnEndsIt) {
    Agent agent;
    Pauses pauses;
    pauses.during = [&](size_t pause) {
        if (pause == 1) {
            agent.Send("2");
            agent.Send("3");
            agent.Send("4");
        }
        // The second pause brings nothing: the turn after it finds no input and must not pause.
        if (pause == 2) agent.StopAfter(std::chrono::milliseconds(20));
    };
    agent.Send("1");
    RunGathering(agent.io, kLongGather, pauses.Function());

    EXPECT_EQ(agent.reads, (std::vector<std::string>{"1", "234"}));
    ASSERT_EQ(pauses.lengths.size(), 2u);
    for (Clock::duration length : pauses.lengths) {
        EXPECT_GT(length, Clock::duration::zero());
        EXPECT_LE(length, kLongGather);
    }
}

TEST(EventLoop, EventsWithoutInputBringNoPause) {
    Agent agent;
    Pauses pauses;
    int fired = 0;
    asio::steady_timer timer(agent.io, std::chrono::milliseconds(1));
    timer.async_wait([&](std::error_code) { ++fired; });
    agent.StopAfter(std::chrono::milliseconds(20));
    RunGathering(agent.io, kLongGather, pauses.Function());

    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(pauses.lengths.empty());
}

TEST(EventLoop, ATurnLongerThanTheGatherGoesOnWithoutAPause) {
    Agent agent;
    agent.handling = std::chrono::milliseconds(20);
    Pauses pauses;
    agent.Send("1");
    agent.StopAfter(std::chrono::milliseconds(50));
    size_t pausesBeforeTheNextTurn = 0;
    pauses.during = [&](size_t) { pausesBeforeTheNextTurn = agent.reads.size(); };
    RunGathering(agent.io, std::chrono::milliseconds(1), pauses.Function());

    EXPECT_EQ(agent.reads, (std::vector<std::string>{"1"}));
    // The turn after the long one came at once; that it found nothing is no sign of an idle
    // agent (the long turn had no time to gather), so the loop pauses once before it waits.
    ASSERT_LE(pauses.lengths.size(), 1u);
    if (!pauses.lengths.empty()) {
        EXPECT_EQ(pausesBeforeTheNextTurn, 1u);
    }
}

// What ends a gather at once: the share of its capacity waiting on a socket read in the turn.
TEST(EventLoop, TheFullestShareIsOfTheSocketsReadInTheTurn) {
    Agent agent;
    Turns& turns = asio::use_service<Turns>(agent.io);
    const int fd = agent.ours.native_handle();
    int capacity = 0;
    socklen_t length = sizeof capacity;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &capacity, &length), 0);
    agent.Send(std::string(static_cast<size_t>(capacity) * 5 / 8, 'a'));

    turns.BeginTurn();
    EXPECT_EQ(turns.FullestShare(), 0);  // not read in this turn
    turns.Took(fd);
    turns.Took(fd);  // watched once
    EXPECT_NEAR(turns.FullestShare(), 5.0 / 8, 0.01);
    EXPECT_GE(turns.FullestShare(), kGatherFillShare);
    turns.Forget(fd);
    turns.BeginTurn();
    EXPECT_EQ(turns.FullestShare(), 0);
}

// Handlers that record their order; the first defers a piece of work to the turn's end.
struct Deferring {
    asio::io_context io{1};
    std::vector<std::string> order;

    void Post(int handlers) {
        Turns& turns = asio::use_service<Turns>(io);
        asio::post(io, [this, &turns] {
            order.push_back("h1");
            turns.AtTurnEnd([this] { order.push_back("deferred"); });
        });
        for (int i = 2; i <= handlers; ++i) {
            asio::post(io, [this, i] { order.push_back("h" + std::to_string(i)); });
        }
    }
};

TEST(EventLoop, WorkForTheTurnsEndRunsAfterTheTurnsOtherTasksAndAtOnceWithoutTheLoop) {
    Deferring gathered;
    gathered.Post(3);
    RunGathering(gathered.io, kLongGather, [](Clock::time_point /*until*/) {});
    EXPECT_EQ(gathered.order, (std::vector<std::string>{"h1", "h2", "h3", "deferred"}));

    Deferring plain;
    plain.Post(3);
    plain.io.run();
    EXPECT_EQ(plain.order, (std::vector<std::string>{"h1", "deferred", "h2", "h3"}));
}

TEST(EventLoop, ATurnThatGoesOnRunsTheWorkForItsEndAfterTheGather) {
    asio::io_context io{1};
    Turns& turns = asio::use_service<Turns>(io);
    constexpr int kFloodTasks = 200;
    int ran = 0;
    int ranWhenDeferredRan = -1;
    // A flood: each task posts the next, so the turn never finds the loop idle.
    std::function<void()> flood = [&] {
        if (ran == 0) turns.AtTurnEnd([&] { ranWhenDeferredRan = ran; });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (++ran < kFloodTasks) asio::post(io, flood);
    };
    asio::post(io, flood);
    RunGathering(io, std::chrono::milliseconds(5), [](Clock::time_point /*until*/) {});

    EXPECT_EQ(ran, kFloodTasks);
    EXPECT_GE(ranWhenDeferredRan, 1);
    EXPECT_LT(ranWhenDeferredRan, kFloodTasks);
}

}  // namespace
}  // namespace tolvaren::utils
