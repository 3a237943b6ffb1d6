// tolvaren-sink: a stand-in data server for trying the daemon out and debugging it. It accepts the
// daemon's connections on loopback, answers the session request, and prints every record it
// receives, decoded, one line each.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/args.h"
#include "common/frame_fields.h"
#include "common/node.h"
#include "common/raw_reader.h"
#include "common/records.h"
#include "common/stand_in.h"
#include "protocol/frame.h"
#include "protocol/protocol.h"
#include "protocol/stream.h"
#include "protocol/types/base/base.h"
#include "utils/failure.h"

namespace tolvaren::tools {
namespace {

using asio::ip::tcp;
using base::Buffer;
// Makes an awaited operation return its error code as a value instead of throwing, so the end of a
// connection is handled by ordinary checks.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr char kUsage[] = R"(usage: tolvaren-sink [options]

A stand-in data server for trying tolvaren-master out. Listens on 127.0.0.1, answers the
daemon's session request and prints every record it receives, decoded, one line each. Point the
daemon's configuration at it (server_address = 127.0.0.1, server_port = the port it prints).

options:
  --port N                listen on port N (default 0: any free port; the port is printed)
  --port-file PATH        also write the port to PATH once listening
  --json                  print JSON lines instead of readable lines
  --refuse REASON         refuse every session: answer "FAIL" with this reason
  --assign-instance-id N  accept sessions and assign the instance id N (-32768 to 32767)
  --duration SECONDS      stop after this many seconds
  --exit-after N          stop after N records (the session request counts as one)
  --help                  print this text

It stops on SIGINT or SIGTERM too, and prints a summary: the number of records of each kind,
keep-alive frames, malformed records. Keep-alive frames are counted, not printed; requests it
does not know are printed and not answered.
)";

// The defaults mean "not asked for": port 0 takes any free port, an empty `portFile` writes none,
// and 0 for `duration` or `exitAfter` sets no limit.
struct Options {
    uint16_t port = 0;
    std::string portFile;
    bool json = false;
    SessionAnswer answer;
    double duration = 0;
    uint64_t exitAfter = 0;
};

// Bytes asked for in one read.
constexpr size_t kReadChunk = 64 * 1024;

// The bytes 10 and 255 become "0A FF"; no bytes give an empty string.
std::string Hex(const uint8_t* data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        if (i > 0) out.push_back(' ');
        out += fmt::format("{:02X}", data[i]);
    }
    return out;
}

class Sink {
  public:
    Sink(asio::io_context& context, Options chosen) : io(context), options(std::move(chosen)) {}

    // Each connection gets a coroutine of its own, so a slow one does not hold up the next accept.
    // Numbers start at 1 because 0 marks an event that belongs to no connection.
    asio::awaitable<void> Listen(tcp::acceptor acceptor) {
        for (int id = 1;; ++id) {
            auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
            // The first failed accept ends listening; connections already accepted carry on.
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(socket), id), asio::detached);
        }
    }

    // Callers pass the same event twice, as fields for JSON and as text for reading, and the
    // options choose which is printed. With `conn` 0 the connection number is left out of both.
    void Event(int conn, std::string_view event, const Node& fields,
               const std::string& text) const {
        if (options.json) {
            Node line = Node::Object();
            line.Set("event", Node::Text(std::string(event)));
            if (conn > 0) line.Set("conn", Node::Int(conn));
            for (auto& [k, v] : fields.Members()) line.Set(k, v);
            print(line.Json());
        } else {
            print(conn > 0 ? fmt::format("#{} {}", conn, text) : text);
        }
    }

    // A signal, the deadline and the record limit can each lead here; the flag lets only the first
    // print the summary.
    void Finish() {
        if (finished) return;
        finished = true;
        Node perKind = Node::Object();
        std::string text = "summary:";
        // Goes through the known kinds rather than the map, so kinds that never arrived are listed
        // too, with 0.
        for (std::string_view kind : RecordKindNames) {
            const uint64_t n = counts[std::string(kind)];
            perKind.Set(std::string(kind), Node::UInt(n));
            text += fmt::format(" {}={}", kind, n);
        }
        text +=
            fmt::format(" keep_alive={} malformed={} records={}", keepAlives, malformed, records);
        Node fields = Node::Object();
        fields.Set("counts", std::move(perKind));
        fields.Set("keep_alive", Node::UInt(keepAlives));
        fields.Set("malformed", Node::UInt(malformed));
        fields.Set("records", Node::UInt(records));
        Event(0, "summary", fields, text);
        // Lets io.run in Run return; coroutines still waiting are not resumed.
        io.stop();
    }

  private:
    // Flushed after each line, so that a reader behind a pipe sees a record when it arrives and
    // not when a buffer fills.
    static void print(const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    void closed(int conn, const std::string& reason) const {
        Event(conn, "closed", Node::Object().Set("reason", Node::Text(reason)),
              "closed: " + reason);
    }

    void show(int conn, const Record& record) {
        ++counts[record.kind];
        ++records;
        if (options.json) {
            Node line = Node::Object();
            line.Set("conn", Node::Int(conn));
            line.Set("kind", Node::Text(record.kind));
            line.Set("fields", record.fields);
            print(line.Json());
        } else {
            print(fmt::format("#{} {} {}", conn, record.kind, record.fields.Line()));
        }
        // Checked after printing, so the record that reaches the limit still appears before the
        // summary.
        if (options.exitAfter > 0 && records >= options.exitAfter) Finish();
    }

    void reportMalformed(int conn, uint16_t category, uint8_t method, const std::string& error,
                         const RawReader& param) {
        // Kept apart from `records`, so malformed input does not count towards --exit-after.
        ++malformed;
        const std::string hex = Hex(param.Data(), param.Remaining());
        Event(conn, "malformed",
              Node::Object()
                  .Set("category", Node::Int(category))
                  .Set("method", Node::Int(method))
                  .Set("error", Node::Text(error))
                  .Set("bytes", Node::Text(hex)),
              fmt::format("malformed record ({}, {}): {}: {}", category, method, error, hex));
    }

    // Takes the socket by value: the coroutine owns it, and each return closes the connection.
    // `conn` only labels the output.
    asio::awaitable<void> serve(tcp::socket socket, int conn) {
        // A peer that has already gone leaves an error here instead of an exception, and the loop
        // below then finds the connection ended.
        std::error_code ignored;
        const auto peer = socket.remote_endpoint(ignored);
        Event(conn, "connected",
              Node::Object().Set("peer", Node::Text(fmt::format("{}:{}", peer.address().to_string(),
                                                                peer.port()))),
              fmt::format("connected from {}:{}", peer.address().to_string(), peer.port()));

        // The server speaks first; the daemon answers with the same bytes.
        auto [wec, wn] = co_await asio::async_write(
            socket, asio::buffer(protocol::Preface.data(), protocol::Preface.size()), kNoThrow);
        DaemonStream stream;
        // Number of the last answer's stream on this connection; handleFrame raises it before each
        // answer, so the first one uses 1.
        uint32_t lastStreamId = 0;
        // If writing the preface failed, nothing is read and the closing report follows directly.
        while (!wec) {
            // Reads straight into the stream's own buffer, and Commit then tells it how much
            // arrived, which may be less than the room asked for.
            auto [ec, n] = co_await socket.async_read_some(
                asio::buffer(stream.Room(kReadChunk), kReadChunk), kNoThrow);
            if (ec) break;
            stream.Commit(n);
            // One read can bring several frames or only part of one, so complete frames are
            // drained before the next read.
            while (auto frame = stream.Next()) {
                const std::optional<std::string> end =
                    co_await handleFrame(socket, conn, *frame, lastStreamId);
                if (end) {
                    closed(conn, *end);
                    co_return;
                }
            }
            // Looked at after the loop, so complete frames taken from the stream before the fault
            // are still shown.
            if (!stream.Fault().empty()) {
                closed(conn, stream.Fault());
                co_return;
            }
        }
        // The order matters: without a preface, leftover bytes are not a broken frame, so that
        // case is tested first.
        closed(conn, !stream.PrefaceSeen()  ? "connection ended before the preface"
                     : stream.Pending() > 0 ? "end of stream inside a frame"
                                            : "end of stream");
    }

    // Shows one frame and answers a session request. Returns why the connection ends, if it does.
    asio::awaitable<std::optional<std::string>> handleFrame(tcp::socket& socket, int conn,
                                                            std::span<const uint8_t> bytes,
                                                            uint32_t& lastStreamId) {
        const FrameFields f(bytes.data(), bytes.size());
        if (f.IsKeepAlive()) {
            ++keepAlives;
            co_return std::nullopt;
        }
        if (bytes.size() <= protocol::frame::MessageKindAt)
            co_return "data frame without a message";
        if (f.IsResponse()) {
            const size_t at = protocol::frame::MessageKindAt;
            showResponse(conn, f.StreamId(), Buffer(f.Tail(at), f.Tail(at) + f.TailSize(at)));
            co_return std::nullopt;
        }
        if (bytes.size() < protocol::frame::RequestParamAt) co_return "request message cut short";
        const uint16_t category = f.Category();
        const uint8_t method = f.Method();
        RawReader r(f.Tail(protocol::frame::RequestParamAt),
                    f.TailSize(protocol::frame::RequestParamAt));
        if (category == protocol::CommandSession &&
            method == protocol::CommandMethodCreateSession) {
            if (!showSession(conn, category, method, r)) co_return std::nullopt;
            const Buffer frame =
                ResponseFrame(++lastStreamId, f.RequestId(), protocol::ResponseStatusOk,
                              SessionAnswerParam(options.answer));
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), kNoThrow);
            if (ec) co_return "failed to answer the session: " + ec.message();
            Event(conn, "answered",
                  Node::Object().Set("result", Node::Text(options.answer.refusal ? "FAIL" : "OK")),
                  options.answer.refusal ? "session refused: " + *options.answer.refusal
                                         : "session accepted");
        } else if (category == protocol::CommandAgentData) {
            try {
                show(conn, ReadAgentData(method, r));
            } catch (const utils::Failure& failure) {
                reportMalformed(conn, category, method, failure.what(), r);
            }
        } else {
            Event(conn, "request",
                  Node::Object()
                      .Set("category", Node::Int(category))
                      .Set("method", Node::Int(method))
                      .Set("bytes", Node::Text(Hex(r.Data(), r.Remaining()))),
                  fmt::format("request ({}, {}), not answered: {}", category, method,
                              Hex(r.Data(), r.Remaining())));
        }
        co_return std::nullopt;
    }

    // Returns whether the request was decoded, and so whether it is to be answered.
    bool showSession(int conn, uint16_t category, uint8_t method, const RawReader& param) {
        // Reads through a copy, so that `param` stays at its beginning and a malformed report can
        // show the whole parameter.
        RawReader r = param;
        try {
            std::unique_ptr<base::Type> value = r.Tagged();
            // Bytes left over after the value make the request malformed, before it is shown or
            // counted.
            r.ExpectEnd("session");
            show(conn, ReadSession(value.get()));
            return true;
        } catch (const utils::Failure& failure) {
            reportMalformed(conn, category, method, failure.what(), param);
            return false;
        }
    }

    // The daemon answers server requests only; the sink sends none, so this shows what arrived.
    void showResponse(int conn, uint32_t streamId, Buffer payload) const {
        // Made first, because decoding moves the payload away and the handler below still needs
        // its bytes.
        const std::string hex = Hex(payload.data(), payload.size());
        try {
            protocol::ZerazServerMessage m =
                protocol::Decode(protocol::NewZerazStream(streamId, std::move(payload)));
            Node param = DescribeTagged(m.response->Param.get());
            Event(conn, "response",
                  Node::Object()
                      .Set("request_id", Node::UInt(m.requestId))
                      .Set("status", Node::Int(m.response->StatusCode))
                      .Set("param", param),
                  fmt::format("response request_id={} status={} param={}", m.requestId,
                              m.response->StatusCode, param.Line()));
        } catch (const utils::Failure& failure) {
            Event(conn, "response",
                  Node::Object()
                      .Set("error", Node::Text(failure.what()))
                      .Set("bytes", Node::Text(hex)),
                  fmt::format("undecodable response: {}: {}", failure.what(), hex));
        }
    }

    // Only borrowed, so the context must outlive the sink; Run declares it first for that reason.
    asio::io_context& io;
    Options options;
    // Filled by `show` under the kind's name; a kind not yet seen reads as 0.
    std::map<std::string, uint64_t> counts;
    uint64_t keepAlives = 0;
    uint64_t malformed = 0;
    uint64_t records = 0;
    bool finished = false;
};

void WritePortFile(const std::string& path, uint16_t port) {
    // Written aside and renamed, so a reader never sees half a number.
    const std::string partial = path + ".partial";
    // The temporary stream closes at the end of this statement, so the number is written out
    // before the rename makes it visible.
    std::ofstream(partial) << port << '\n';
    std::filesystem::rename(partial, path);
}

// Returns the exit code: 1 if the port cannot be taken, 0 after a normal stop. What the callbacks
// and coroutines refer to lives in this frame, which stays in place while io.run blocks.
int Run(const Options& options) {
    asio::io_context io(1);
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
    std::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if the one before it succeeded, so `ec` still holds the first error when
    // it is reported. Reusing the address lets a restarted sink take its port again while old
    // connections linger.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "tolvaren-sink: cannot listen on 127.0.0.1:%u: %s\n", options.port,
                     ec.message().c_str());
        return 1;
    }
    // With port 0 the system chooses at bind, so the real number is known only now. It must be
    // read before the acceptor is moved into Listen.
    const uint16_t port = acceptor.local_endpoint().port();

    Sink sink(io, options);
    // Announced after `listen` has succeeded: a client that reacts to this line or to the port
    // file can connect at once and waits in the backlog until accepted.
    sink.Event(0, "listening",
               Node::Object().Set("address", Node::Text("127.0.0.1")).Set("port", Node::Int(port)),
               fmt::format("listening on 127.0.0.1:{}", port));
    if (!options.portFile.empty()) WritePortFile(options.portFile, port);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](std::error_code e, int) {
        // A cancelled wait also calls back, with an error, and must not count as a signal.
        if (!e) sink.Finish();
    });
    asio::steady_timer deadline(io);
    if (options.duration > 0) {
        // Converts fractions of a second to clock ticks, so 0.5 waits half a second.
        deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options.duration)));
        deadline.async_wait([&](std::error_code e) {
            if (!e) sink.Finish();
        });
    }
    asio::co_spawn(io, sink.Listen(std::move(acceptor)), asio::detached);
    // The pending signal wait keeps the context busy even with no connection open, so this blocks
    // until Finish stops it.
    io.run();
    return 0;
}

}  // namespace
}  // namespace tolvaren::tools

namespace {

int Main(int argc, char** argv) {
    using namespace tolvaren::tools;
    Options options;
    // The flag beside each option says whether it takes a value; --json alone does not.
    Args args(argc, argv, "tolvaren-sink", kUsage,
              {{"--port", true},
               {"--port-file", true},
               {"--json", false},
               {"--refuse", true},
               {"--assign-instance-id", true},
               {"--duration", true},
               {"--exit-after", true}});
    while (args.Next()) {
        if (args.Is("--port")) {
            // The range given to Int is that of the field, so the cast loses nothing; the instance
            // id below works the same way.
            options.port = static_cast<uint16_t>(args.Int(0, 65535));
        } else if (args.Is("--port-file")) {
            options.portFile = args.Value();
        } else if (args.Is("--json")) {
            options.json = true;
        } else if (args.Is("--refuse")) {
            options.answer.refusal = args.Value();
        } else if (args.Is("--assign-instance-id")) {
            options.answer.assignedInstanceId = static_cast<int16_t>(args.Int(-32768, 32767));
        } else if (args.Is("--duration")) {
            options.duration = args.Positive();
        } else if (args.Is("--exit-after")) {
            // Starts at 1 because 0 stands for no limit.
            options.exitAfter = static_cast<uint64_t>(args.Int(1, INT64_MAX));
        }
    }
    return Run(options);
}

}  // namespace

int main(int argc, char** argv) {
    // A failure nothing else caught ends the tool with its message, not with an abort.
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvaren-sink: %s\n", e.what());
        return 1;
    }
}
