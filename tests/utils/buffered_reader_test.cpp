/*
 * Checks that a buffered reader returns exactly the bytes asked for and waits on the socket only
 * when it has to. Two coroutines share one io_context on one thread: one performs the reads, the
 * other watches the reader's wait count and sends the next bytes once that count has risen. The
 * results and the final count are then compared with each case, so a needless wait fails the test
 * even when the bytes are right.
 */
#include "utils/buffered_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

namespace tolvaren::utils {
namespace {

using Socket = asio::local::stream_protocol::socket;

// Small enough for a case to overfill it: of 20 bytes the first 16 fill the buffer and 4 stay in
// the socket. A full buffer says nothing about the socket being dry, so those 4 must come without
// a wait.
constexpr size_t kBufferSize = 16;

// One reader on one end of a socket pair; the test writes to the other end.
struct Pair {
    // Declared first because the sockets are built on it and must be destroyed before it.
    asio::io_context io{1};
    Socket ours{io};
    Socket theirs{io};
    ReadBufferPool pool{kBufferSize, 2};

    Pair() { asio::local::connect_pair(ours, theirs); }

    void Send(const std::string& bytes) { asio::write(theirs, asio::buffer(bytes)); }
};

struct Step {
    size_t read;           // bytes asked for
    std::string expected;  // what they are; empty: the read fails
};

// Adds one entry for each step, a failed read included, so results and steps keep the same index.
// The arguments are references, so they must outlive the coroutine; ReadAll keeps them until run()
// has returned.
asio::awaitable<void> Read(BufferedReader<Socket>& reader, const std::vector<Step>& steps,
                           std::vector<std::string>& got) {
    for (const Step& step : steps) {
        std::string out(step.read, '\0');
        const bool read = co_await reader.ReadExact(out.data(), out.size());
        got.push_back(read ? out : "");
    }
}

// Sends each of `later` once the reader has waited for it, then closes the other end if asked.
asio::awaitable<void> Write(Pair& pair, const BufferedReader<Socket>& reader,
                            const std::vector<std::string>& later, bool closeAfter,
                            const std::vector<std::string>& got, size_t reads) {
    for (size_t sent = 0; sent < later.size(); ++sent) {
        // Posting to the context lets the reader run on the same thread. The first piece goes out
        // when Waits() reaches 1, the second at 2. The test on got ends the loop when all reads
        // are done without a further wait; otherwise it would spin for ever.
        while (reader.Waits() <= sent && got.size() < reads)
            co_await asio::post(pair.io, asio::use_awaitable);
        pair.Send(later[sent]);
    }
    if (closeAfter) pair.theirs.close();
}

// Reads `steps` in order while the other end is sent `later`; returns what each read gave.
std::vector<std::string> ReadAll(Pair& pair, const std::vector<Step>& steps,
                                 const std::vector<std::string>& later, bool closeAfter,
                                 uint64_t& waits) {
    std::vector<std::string> got;
    BufferedReader<Socket> reader(pair.ours, pair.pool);
    asio::co_spawn(pair.io, Read(reader, steps, got), asio::detached);
    asio::co_spawn(pair.io, Write(pair, reader, later, closeAfter, got, steps.size()),
                   asio::detached);
    // Returns once both coroutines have ended, so a read that never completes shows as a hang.
    pair.io.run();
    waits = reader.Waits();
    return got;
}

TEST(BufferedReader, ReadsWhatArrivesAfterTheSocketRanDry) {
    struct Case {
        const char* name;
        std::string first;  // there before the reader starts
        std::vector<std::string> later;
        bool close;
        std::vector<Step> steps;
        uint64_t waits;
    };
    const std::vector<Case> cases = {
        {"a short read, then bytes that come later",
         "abc",
         {"defg"},
         false,
         {{3, "abc"}, {4, "defg"}},
         1},
        {"a message split over a short read", "abc", {"defg"}, false, {{5, "abcde"}, {2, "fg"}}, 1},
        {"a full buffer is read on without waiting",
         std::string(20, 'x'),
         {},
         false,
         {{16, std::string(16, 'x')}, {4, "xxxx"}},
         0},
        {"a read larger than the buffer, in pieces",
         "0123456789",
         {"abcdefghij"},
         false,
         {{20, "0123456789abcdefghij"}},
         1},
        {"the end of the stream after a short read", "ab", {}, true, {{2, "ab"}, {1, ""}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        // Sent before the reader exists, so these bytes must not cost a wait.
        pair.Send(c.first);
        uint64_t waits = 0;
        const std::vector<std::string> got = ReadAll(pair, c.steps, c.later, c.close, waits);
        ASSERT_EQ(got.size(), c.steps.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.steps[i].expected);
        EXPECT_EQ(waits, c.waits);
    }
}

}  // namespace
}  // namespace tolvaren::utils
