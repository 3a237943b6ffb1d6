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
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/args.h"
#include "common/node.h"
#include "common/records.h"
#include "protocol/protocol.h"
#include "protocol/stream.h"
#include "protocol/types/base/base.h"
#include "protocol/types/base/raw_reader.h"
#include "utils/failure.h"

namespace tolvaren::tools {
namespace {

using asio::ip::tcp;
using base::Buffer;
using base::RawReader;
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

struct Options {
    uint16_t port = 0;
    std::string portFile;
    bool json = false;
    std::optional<std::string> refuse;
    std::optional<int16_t> assignInstanceId;
    double duration = 0;
    uint64_t exitAfter = 0;
};

// Frames from the daemon: requests of at most 8 KiB and responses to server requests, which the
// sink never sends. A longer length means the stream is out of step.
constexpr uint32_t kMaxFrameLength = 16 * 1024 * 1024;
// A request message opens with its kind, request id, timeout, category and method.
constexpr size_t kRequestHeaderLength = 12;
constexpr uint8_t kFrameTypeData = 0x00;
constexpr uint8_t kMessageResponse = 0x01;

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
    Sink(asio::io_context& io, Options options) : io_(io), options_(std::move(options)) {}

    asio::awaitable<void> Listen(tcp::acceptor acceptor) {
        for (int id = 1;; ++id) {
            auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
            if (ec) co_return;
            asio::co_spawn(io_, Serve(std::move(socket), id), asio::detached);
        }
    }

    void Event(int conn, std::string_view event, Node fields, std::string text) {
        if (options_.json) {
            Node line = Node::Object();
            line.Set("event", Node::Text(std::string(event)));
            if (conn > 0) line.Set("conn", Node::Int(conn));
            for (auto& [k, v] : fields.members()) line.Set(k, v);
            Print(line.Json());
        } else {
            Print(conn > 0 ? fmt::format("#{} {}", conn, text) : text);
        }
    }

    void Finish() {
        if (finished_) return;
        finished_ = true;
        Node counts = Node::Object();
        std::string text = "summary:";
        for (std::string_view kind : RecordKindNames) {
            const uint64_t n = counts_[std::string(kind)];
            counts.Set(std::string(kind), Node::UInt(n));
            text += fmt::format(" {}={}", kind, n);
        }
        text += fmt::format(" keep_alive={} malformed={} records={}", keepAlives_, malformed_,
                            records_);
        Node fields = Node::Object();
        fields.Set("counts", std::move(counts));
        fields.Set("keep_alive", Node::UInt(keepAlives_));
        fields.Set("malformed", Node::UInt(malformed_));
        fields.Set("records", Node::UInt(records_));
        Event(0, "summary", std::move(fields), text);
        io_.stop();
    }

  private:
    static void Print(const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    void Closed(int conn, std::string reason) {
        Event(conn, "closed", Node::Object().Set("reason", Node::Text(reason)),
              "closed: " + reason);
    }

    void Show(int conn, const Record& record) {
        ++counts_[record.kind];
        ++records_;
        if (options_.json) {
            Node line = Node::Object();
            line.Set("conn", Node::Int(conn));
            line.Set("kind", Node::Text(record.kind));
            line.Set("fields", record.fields);
            Print(line.Json());
        } else {
            Print(fmt::format("#{} {} {}", conn, record.kind, record.fields.Line()));
        }
        if (options_.exitAfter > 0 && records_ >= options_.exitAfter) Finish();
    }

    void Malformed(int conn, uint16_t category, uint8_t method, const std::string& error,
                   const RawReader& param) {
        ++malformed_;
        const std::string hex = Hex(param.data(), param.remaining());
        Event(conn, "malformed",
              Node::Object()
                  .Set("category", Node::Int(category))
                  .Set("method", Node::Int(method))
                  .Set("error", Node::Text(error))
                  .Set("bytes", Node::Text(hex)),
              fmt::format("malformed record ({}, {}): {}: {}", category, method, error, hex));
    }

    asio::awaitable<bool> ReadExact(tcp::socket& socket, void* data, size_t size) {
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(data, size), kNoThrow);
        co_return !ec;
    }

    // The parameter of the session response: accepted, or refused with the reason.
    Buffer SessionAnswer() const {
        base::Map answer;
        if (options_.refuse) {
            answer.Set("result", std::make_unique<base::SmallString>("FAIL"));
            answer.Set("reason", std::make_unique<base::SmallString>(*options_.refuse));
        } else {
            answer.Set("result", std::make_unique<base::SmallString>("OK"));
            if (options_.assignInstanceId) {
                answer.Set("assignedInstanceId",
                           std::make_unique<base::Int16>(*options_.assignInstanceId));
            }
        }
        Buffer param;
        answer.Write(param);
        return param;
    }

    // A response frame: length, frame type, stream id, then the message: 01, the request id being
    // answered, the status and the tagged parameter.
    Buffer ResponseFrame(uint32_t streamId, uint32_t requestId, const Buffer& param) const {
        Buffer frame;
        base::PutU32(frame, static_cast<uint32_t>(11 + param.size()));
        base::PutU8(frame, kFrameTypeData);
        base::PutU32(frame, streamId);
        base::PutU8(frame, kMessageResponse);
        base::PutU32(frame, requestId);
        base::PutU8(frame, protocol::ResponseStatusOk);
        frame.insert(frame.end(), param.begin(), param.end());
        return frame;
    }

    asio::awaitable<void> Serve(tcp::socket socket, int conn) {
        std::error_code ignored;
        const auto peer = socket.remote_endpoint(ignored);
        Event(conn, "connected",
              Node::Object().Set("peer", Node::Text(fmt::format("{}:{}", peer.address().to_string(),
                                                                peer.port()))),
              fmt::format("connected from {}:{}", peer.address().to_string(), peer.port()));

        // The server speaks first; the daemon answers with the same bytes.
        auto [wec, wn] = co_await asio::async_write(
            socket, asio::buffer(protocol::Preface.data(), protocol::Preface.size()), kNoThrow);
        std::string preface(protocol::Preface.size(), '\0');
        if (wec || !co_await ReadExact(socket, preface.data(), preface.size())) {
            Closed(conn, "connection ended before the preface");
            co_return;
        }
        if (preface != protocol::Preface) {
            Closed(conn, "wrong preface " + JsonString(preface));
            co_return;
        }

        uint32_t lastStreamId = 0;
        for (;;) {
            uint8_t head[5];
            if (!co_await ReadExact(socket, head, sizeof head)) {
                Closed(conn, "end of stream");
                co_return;
            }
            RawReader h(head, sizeof head);
            const uint32_t length = h.U32();
            if (length == 0 || length > kMaxFrameLength) {
                Closed(conn, fmt::format("frame length {}", length));
                co_return;
            }
            if (length == 1) {  // keep-alive
                ++keepAlives_;
                continue;
            }
            Buffer rest(length - 1);
            if (!co_await ReadExact(socket, rest.data(), rest.size())) {
                Closed(conn, "end of stream inside a frame");
                co_return;
            }
            if (rest.size() < 5) {
                Closed(conn, "data frame without a message");
                co_return;
            }
            RawReader r(rest);
            const uint32_t streamId = r.U32();
            if (r.Peek() == kMessageResponse) {
                ShowResponse(conn, streamId, Buffer(rest.begin() + 4, rest.end()));
                continue;
            }
            if (r.remaining() < kRequestHeaderLength) {
                Closed(conn, "request message cut short");
                co_return;
            }
            r.U8();
            const uint32_t requestId = r.U32();
            r.U32();  // timeout
            const uint16_t category = r.U16();
            const uint8_t method = r.U8();
            if (category == protocol::CommandSession &&
                method == protocol::CommandMethodCreateSession) {
                if (!ShowSession(conn, category, method, r)) continue;
                const Buffer frame = ResponseFrame(++lastStreamId, requestId, SessionAnswer());
                auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), kNoThrow);
                if (ec) {
                    Closed(conn, "failed to answer the session: " + ec.message());
                    co_return;
                }
                Event(
                    conn, "answered",
                    Node::Object().Set("result", Node::Text(options_.refuse ? "FAIL" : "OK")),
                    options_.refuse ? "session refused: " + *options_.refuse : "session accepted");
            } else if (category == protocol::CommandAgentData) {
                try {
                    Show(conn, ReadAgentData(method, r));
                } catch (const utils::Failure& failure) {
                    Malformed(conn, category, method, failure.what(), r);
                }
            } else {
                Event(conn, "request",
                      Node::Object()
                          .Set("category", Node::Int(category))
                          .Set("method", Node::Int(method))
                          .Set("bytes", Node::Text(Hex(r.data(), r.remaining()))),
                      fmt::format("request ({}, {}), not answered: {}", category, method,
                                  Hex(r.data(), r.remaining())));
            }
        }
    }

    bool ShowSession(int conn, uint16_t category, uint8_t method, const RawReader& param) {
        RawReader r = param;
        try {
            std::unique_ptr<base::Type> value = r.Tagged();
            r.ExpectEnd("session");
            Show(conn, ReadSession(value.get()));
            return true;
        } catch (const utils::Failure& failure) {
            Malformed(conn, category, method, failure.what(), param);
            return false;
        }
    }

    // The daemon answers server requests only; the sink sends none, so this shows what arrived.
    void ShowResponse(int conn, uint32_t streamId, Buffer payload) {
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

    asio::io_context& io_;
    Options options_;
    std::map<std::string, uint64_t> counts_;
    uint64_t keepAlives_ = 0;
    uint64_t malformed_ = 0;
    uint64_t records_ = 0;
    bool finished_ = false;
};

void WritePortFile(const std::string& path, uint16_t port) {
    // Written aside and renamed, so a reader never sees half a number.
    const std::string partial = path + ".partial";
    std::ofstream(partial) << port << '\n';
    std::filesystem::rename(partial, path);
}

int Run(const Options& options) {
    asio::io_context io(1);
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
    std::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "tolvaren-sink: cannot listen on 127.0.0.1:%u: %s\n", options.port,
                     ec.message().c_str());
        return 1;
    }
    const uint16_t port = acceptor.local_endpoint().port();

    Sink sink(io, options);
    sink.Event(0, "listening",
               Node::Object().Set("address", Node::Text("127.0.0.1")).Set("port", Node::Int(port)),
               fmt::format("listening on 127.0.0.1:{}", port));
    if (!options.portFile.empty()) WritePortFile(options.portFile, port);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](std::error_code e, int) {
        if (!e) sink.Finish();
    });
    asio::steady_timer deadline(io);
    if (options.duration > 0) {
        deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options.duration)));
        deadline.async_wait([&](std::error_code e) {
            if (!e) sink.Finish();
        });
    }
    asio::co_spawn(io, sink.Listen(std::move(acceptor)), asio::detached);
    io.run();
    return 0;
}

}  // namespace
}  // namespace tolvaren::tools

int main(int argc, char** argv) {
    using namespace tolvaren::tools;
    Options options;
    Args args(argc, argv, "tolvaren-sink", kUsage);
    while (args.Next()) {
        if (args.Is("--port")) {
            options.port = static_cast<uint16_t>(args.Int(0, 65535));
        } else if (args.Is("--port-file")) {
            options.portFile = args.Value();
        } else if (args.Is("--json")) {
            options.json = true;
        } else if (args.Is("--refuse")) {
            options.refuse = args.Value();
        } else if (args.Is("--assign-instance-id")) {
            options.assignInstanceId = static_cast<int16_t>(args.Int(-32768, 32767));
        } else if (args.Is("--duration")) {
            options.duration = args.Positive();
        } else if (args.Is("--exit-after")) {
            options.exitAfter = static_cast<uint64_t>(args.Int(1, INT64_MAX));
        } else {
            args.Unknown();
        }
    }
    return Run(options);
}
