// What the data server sends, from arbitrary bytes: the frame reader, message decoding, typed value
// decoding and the daemon's handlers (session response, configuration answers, text reset, the
// relay of a detail request to the slaves that run the transaction). The data server is a loopback
// connection that sends the input after the daemon's session request and records the answers; two
// slaves that report their running transactions and then send nothing stand for the ones that
// receive relayed requests.
//
// Beyond the sanitizers, a run fails when the reading task does not end with the input, when the
// answers to the server are not whole frames in order, or when what reaches a slave is anything
// but whole "active_detail" requests.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>
#include <asio/post.hpp>

#include "agent/answers.h"
#include "agent/intake/slave.h"
#include "harness.h"
#include "link_probe.h"
#include "protocol/slave_message.h"
#include "protocol/types/session.h"
#include "slave_pieces.h"

namespace {

using namespace tolvaren;
using asio::local::stream_protocol;
using fuzz::Env;
using fuzz::tcp;

// The configuration the session response may rewrite, on a memory file system when there is one.
struct ConfigFile {
    std::string dir;
    std::string path;
    ConfigFile() {
        std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        dir = base + "/server-frames-fuzz-XXXXXX";
        if (!::mkdtemp(dir.data())) std::abort();
        path = dir + "/tolvaren.ini";
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(Config().dir, ignored);
        });
    }
    static ConfigFile& Config() {
        static ConfigFile* config = new ConfigFile;
        return *config;
    }
};

struct Outcome {
    bool readingEnded = false;
    bool recorded = false;
    std::vector<uint8_t> sent;  // to the data server
    std::vector<std::vector<uint8_t>> relayed{2};
};

asio::awaitable<void> Serve(std::shared_ptr<tcp::socket> server, const uint8_t* data, size_t size,
                            Outcome& outcome) {
    *server = co_await Env().acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(
        Env().io,
        [](std::shared_ptr<tcp::socket> server, const uint8_t* data,
           size_t size) -> asio::awaitable<void> {
            std::error_code ec;
            co_await asio::async_write(*server, asio::buffer(data, size),
                                       asio::redirect_error(asio::use_awaitable, ec));
            server->shutdown(tcp::socket::shutdown_send, ec);
        }(server, data, size),
        asio::detached);
    co_await fuzz::Record(*server, outcome.sent);
    outcome.recorded = true;
}

asio::awaitable<void> ReadSlave(std::shared_ptr<stream_protocol::socket> peer,
                                std::vector<uint8_t>& out) {
    uint8_t chunk[4096];
    for (;;) {
        auto [ec, n] = co_await peer->async_read_some(
            asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
        out.insert(out.end(), chunk, chunk + n);
        if (ec) co_return;
    }
}

// A slave that runs the given transactions, as its agent reports them; its peer records what the
// daemon asks it.
asio::awaitable<void> RunningSlave(fuzz::SlavePieces& daemon, std::vector<uint64_t> txids,
                                   std::vector<uint8_t>& relayed) {
    stream_protocol::socket own(Env().io);
    auto peer = std::make_shared<stream_protocol::socket>(Env().io);
    asio::local::connect_pair(own, *peer);
    std::string services;
    for (uint64_t id : txids)
        services += fmt::format("{}{{\"txid\":{}}}", services.empty() ? "" : ",", id);
    std::string hello;
    protocol::AppendSlaveMessage(hello, protocol::SlaveCommandHandshake,
                                 R"({"version":1,"pid":1})");
    protocol::AppendSlaveMessage(hello, protocol::SlaveCommandActiveService,
                                 fmt::format(R"({{"active_services":[{}]}})", services));
    co_await asio::async_write(*peer, asio::buffer(hello), asio::use_awaitable);
    asio::co_spawn(Env().io, ReadSlave(peer, relayed), asio::detached);
    auto slave = intake::NewSlave(daemon.slaves, std::move(own));
    daemon.slaves.registry.Add(slave, 0);
    asio::co_spawn(Env().io, slave->Handle(), asio::detached);
    while (slave->ActiveServices().size() != txids.size())
        co_await asio::post(Env().io, asio::use_awaitable);
}

asio::awaitable<void> Scenario(fuzz::SlavePieces& daemon, const uint8_t* data, size_t size,
                               Outcome& outcome) {
    auto server = std::make_shared<tcp::socket>(Env().io);
    asio::co_spawn(Env().io, Serve(server, data, size, outcome), asio::detached);

    co_await RunningSlave(daemon, {1, 7}, outcome.relayed[0]);
    co_await RunningSlave(daemon, {7}, outcome.relayed[1]);

    // What the connection procedure does, less the preface and the keep-alive task.
    auto p = co_await daemon.link.Connect(Env().port);
    types::Session session = types::NewSession(12, 1, "Python", "amd64", "linux", "5.3.0",
                                               "127.0.0.1", ConfigFile::Config().path, 1, "Python");
    protocol::Outgoing request;
    request.handler = daemon.link.AwaitSession(p);
    protocol::AppendRequest(request.frames, protocol::CommandSession,
                            protocol::CommandMethodCreateSession, session);
    p->Queue(std::move(request));
    co_await protocol::ConnectionProbe::Read(p);
    outcome.readingEnded = true;

    p->Dispose();
    daemon.link.Stop();
    // Each slave's task ends at its closed socket and leaves the registry.
    daemon.slaves.registry.CloseAll();
    while (daemon.slaves.registry.Size() > 0) co_await asio::post(Env().io, asio::use_awaitable);
}

// Whole "active_detail" requests, each a small JSON object.
void CheckRelayed(const std::vector<uint8_t>& bytes) {
    constexpr std::string_view name = "active_detail";
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 1 + name.size() + 4 || bytes[at] != name.size() ||
            std::string_view(reinterpret_cast<const char*>(&bytes[at + 1]), name.size()) != name) {
            std::fprintf(stderr, "bad request to a slave at byte %zu\n", at);
            std::abort();
        }
        const uint32_t length = fuzz::U32(&bytes[at + 1 + name.size()]);
        at += 1 + name.size() + 4;
        if (bytes.size() - at < length || length < 2 || bytes[at] != '{' ||
            bytes[at + length - 1] != '}') {
            std::fprintf(stderr, "bad request parameter to a slave at byte %zu\n", at);
            std::abort();
        }
        at += length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& configPath = ConfigFile::Config().path;
    fuzz::Run run;
    Outcome outcome;
    {
        auto daemon =
            std::make_unique<fuzz::SlavePieces>(utils::kDefaultOutageBufferBytes, configPath);
        agent::AnswerServerRequests(daemon->link, daemon->slaves, configPath);
        asio::co_spawn(Env().io, Scenario(*daemon, data, size, outcome), asio::detached);
        fuzz::Drain();
    }
    if (!outcome.readingEnded || !outcome.recorded) std::abort();
    fuzz::CheckFrames(outcome.sent, 0, 1);
    for (const auto& relayed : outcome.relayed) CheckRelayed(relayed);
    return 0;
}
