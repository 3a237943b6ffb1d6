// What the data server sends, from arbitrary bytes: the frame reader, message decoding, typed value
// decoding and the master's handlers (session response, configuration answers, text reset, the
// relay of a detail request to the slaves that run the transaction). The data server is a loopback
// connection that sends the input after the daemon's session request and records the answers; two
// slaves that are never read from stand for the ones that receive relayed requests.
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

#include "agent/intake/slave.h"
#include "agent/master.h"
#include "harness.h"
#include "link_probe.h"
#include "protocol/types/session.h"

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

// A slave that runs the given transactions; its peer records what the master asks it.
std::shared_ptr<intake::Slave> RunningSlave(agent::Master& master, std::vector<uint64_t> txids,
                                            std::vector<uint8_t>& relayed) {
    stream_protocol::socket own(Env().io);
    auto peer = std::make_shared<stream_protocol::socket>(Env().io);
    asio::local::connect_pair(own, *peer);
    asio::co_spawn(Env().io, ReadSlave(peer, relayed), asio::detached);
    auto slave = intake::NewSlave(master, std::move(own));
    std::vector<types::ActiveService> services;
    for (uint64_t id : txids) {
        types::ActiveService service;
        service.Id = id;
        services.push_back(service);
    }
    slave->ReplaceActiveServices(std::move(services));
    return slave;
}

asio::awaitable<void> Scenario(agent::Master& master, const uint8_t* data, size_t size,
                               Outcome& outcome) {
    auto server = std::make_shared<tcp::socket>(Env().io);
    asio::co_spawn(Env().io, Serve(server, data, size, outcome), asio::detached);

    master.AddSlave(RunningSlave(master, {1, 7}, outcome.relayed[0]));
    master.AddSlave(RunningSlave(master, {7}, outcome.relayed[1]));

    // What the connection procedure does, less the preface and the keep-alive task.
    auto p = co_await link::LinkProbe::Connect(master.Link(), Env().port);
    types::Session session =
        types::NewSession(12, 1, "Python", "amd64", "linux", "5.3.0", "127.0.0.1",
                          master.Context().configPath, 1, "Python");
    protocol::Outgoing request;
    request.handler = link::LinkProbe::AwaitSession(master.Link(), p);
    protocol::AppendRequest(request.frames, protocol::CommandSession,
                            protocol::CommandMethodCreateSession, session);
    p->Queue(std::move(request));
    co_await protocol::ConnectionProbe::Read(p);
    outcome.readingEnded = true;

    p->Dispose();
    master.Link().Stop();
    while (!master.Slaves().empty()) master.RemoveSlave(master.Slaves().front().get());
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
        agent::MasterContext context;
        context.configPath = configPath;
        auto master = std::make_unique<agent::Master>(Env().io, "", true, std::move(context));
        asio::co_spawn(Env().io, Scenario(*master, data, size, outcome), asio::detached);
        fuzz::Drain();
    }
    if (!outcome.readingEnded || !outcome.recorded) std::abort();
    fuzz::CheckFrames(outcome.sent, 0, 1);
    for (const auto& relayed : outcome.relayed) CheckRelayed(relayed);
    return 0;
}
