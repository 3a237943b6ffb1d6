// One slave's whole stream, from arbitrary bytes: framing, handshake, parameter binding, routing,
// the profile decoder and the records sent to the data server. The slave's end is a socket pair;
// the data server is a loopback connection that records what it receives.
//
// Input: one byte of flags (bit 0: the daemon has a data-server session; bit 1: no outage queue),
// then the bytes the slave sends before it closes its end.
//
// Beyond the sanitizers, a run fails when the slave's task does not end with its stream, when the
// slave is left in the registry, or when the frames sent to the data server are not whole,
// in order and within the server's request size.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

#include <asio/post.hpp>

#include "agent/intake/slave.h"
#include "harness.h"
#include "link_probe.h"
#include "slave_pieces.h"

namespace {

using namespace tolvaren;
using asio::local::stream_protocol;
using fuzz::Env;
using fuzz::tcp;

struct Outcome {
    bool slaveEnded = false;
    bool slaveRemoved = false;
    bool recorded = false;
    std::vector<uint8_t> sent;  // to the data server
};

// Writes the slave's bytes and closes its end; a slave whose task ended early just stops it.
asio::awaitable<void> Feed(std::shared_ptr<stream_protocol::socket> peer, const uint8_t* data,
                           size_t size) {
    std::error_code ec;
    co_await asio::async_write(*peer, asio::buffer(data, size),
                               asio::redirect_error(asio::use_awaitable, ec));
    peer->shutdown(stream_protocol::socket::shutdown_send, ec);
}

asio::awaitable<void> Scenario(fuzz::SlavePieces& daemon, bool withSession, const uint8_t* data,
                               size_t size, Outcome& outcome) {
    auto& io = Env().io;
    auto server = std::make_shared<tcp::socket>(io);
    std::shared_ptr<protocol::ZerazProtocol> link;
    if (withSession) {
        asio::co_spawn(
            io,
            [](std::shared_ptr<tcp::socket> server, Outcome& outcome) -> asio::awaitable<void> {
                *server = co_await Env().acceptor.async_accept(asio::use_awaitable);
                co_await fuzz::Record(*server, outcome.sent);
                outcome.recorded = true;
            }(server, outcome),
            asio::detached);
        link = co_await daemon.link.Connect(Env().port);
        daemon.link.Adopt(link);
    }

    stream_protocol::socket own(io);
    auto peer = std::make_shared<stream_protocol::socket>(io);
    asio::local::connect_pair(own, *peer);
    asio::co_spawn(io, Feed(peer, data, size), asio::detached);

    auto slave = intake::NewSlave(daemon.slaves, std::move(own));
    daemon.slaves.registry.Add(slave, 0);
    co_await slave->Handle();
    outcome.slaveEnded = true;
    outcome.slaveRemoved = daemon.slaves.registry.Size() == 0;

    if (link) {
        // Once everything the slave's commands queued has been written, closing our end lets the
        // recorder see the end of the stream.
        while (!protocol::ConnectionProbe::Idle(*link))
            co_await asio::post(io, asio::use_awaitable);
        daemon.link.Stop();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool withSession = data[0] & 1;
    fuzz::Run run;
    Outcome outcome;
    {
        // Without a session, the commands are skipped or kept for a session to come.
        auto daemon = std::make_unique<fuzz::SlavePieces>(
            (data[0] & 2) ? 0 : utils::kDefaultOutageBufferBytes);
        asio::co_spawn(Env().io, Scenario(*daemon, withSession, data + 1, size - 1, outcome),
                       asio::detached);
        fuzz::Drain();
    }
    if (!outcome.slaveEnded || !outcome.slaveRemoved) std::abort();
    if (withSession != outcome.recorded) std::abort();
    fuzz::CheckFrames(outcome.sent, 0, 1);
    return 0;
}
