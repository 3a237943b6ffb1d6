#include "agent/master.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/metrics.h"
#include "agent/metrics_endpoint.h"
#include "agent/service_notifier.h"
#include "agent/slave.h"
#include "utils/failure.h"
#include "utils/log.h"
#include "utils/stats.h"

namespace tolvaren::agent {

using asio::local::stream_protocol;

namespace {

// Removes the socket file however the listener is left.
struct SocketFileRemover {
    const std::string& path;
    ~SocketFileRemover() { ::unlink(path.c_str()); }
};

// A failed accept for lack of descriptors or memory would fail again at once; retrying without a
// pause would spin the processor until a descriptor frees up.
bool IsResourceShortage(const std::error_code& ec) {
    return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
           ec == std::errc::no_buffer_space || ec == std::errc::not_enough_memory;
}

}  // namespace

Master::Master(asio::io_context& ioContext, std::string listenPath, bool debug,
               MasterContext initial)
    : io(ioContext),
      context(std::move(initial)),
      socketPath(std::move(listenPath)),
      debugMode(debug),
      linkEvents(ioContext),
      startTime(std::chrono::steady_clock::now()) {}

Master::~Master() {
    Stop();
}

void Master::recordActiveServiceCount() {
    ++activeServiceCounts[activeServiceCountCursor];
}

void Master::addSlave(std::shared_ptr<Slave> slave) {
    slaves.push_back(std::move(slave));
    ++utils::stats.slavesAccepted;
}

void Master::removeSlave(const Slave* slave) {
    for (auto it = slaves.begin(); it != slaves.end(); ++it) {
        if (it->get() == slave) {
            slaves.erase(it);
            return;
        }
    }
}

void Master::handshakeBegun(Slave& slave) {
    if (handshaking.size() >= utils::kMaxHandshakingSlaves) {
        if (handshakesCut++ == 0) {
            utils::Logf("more than {} slave connections in handshake: closing the oldest",
                        utils::kMaxHandshakingSlaves);
        }
        Slave* oldest = handshaking.front();
        handshaking.pop_front();
        oldest->CutHandshake();
    }
    slave.handshakeEntry = handshaking.insert(handshaking.end(), &slave);
}

void Master::handshakeEnded(Slave& slave) {
    if (!slave.handshakeEntry) return;
    handshaking.erase(*slave.handshakeEntry);
    slave.handshakeEntry.reset();
    if (handshaking.empty() && handshakesCut > 0) {
        utils::Logf("closed {} slave connections still in handshake", handshakesCut);
        handshakesCut = 0;
    }
}

asio::awaitable<void> Master::Start() {
    const std::string& path = socketPath;
    ::unlink(path.c_str());

    asio::co_spawn(io, agentLoop(), asio::detached);
    asio::co_spawn(io, activeServiceLoop(), asio::detached);

    stream_protocol::acceptor acceptor(io);
    std::error_code ec;
    acceptor.open(stream_protocol(), ec);
    // asio's endpoint throws on a path longer than a socket address holds; report it like the rest.
    if (!ec && path.size() >= sizeof(sockaddr_un::sun_path)) ec = asio::error::name_too_long;
    if (!ec) acceptor.bind(stream_protocol::endpoint(path), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        utils::Raise(
            fmt::format("failed to open unix socket: listen unix {}: {}", path, ec.message()));
    ::chmod(path.c_str(), 0777);
    SocketFileRemover remover{path};
    if (listening) listening();

    asio::steady_timer pause(io);
    for (;;) {
        auto [acceptError, conn] =
            co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (acceptError) {
            if (IsResourceShortage(acceptError)) {
                pause.expires_after(std::chrono::milliseconds(50));
                co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            }
            continue;
        }
        auto slave = NewSlave(*this, std::move(conn));
        addSlave(slave);
        handshakeBegun(*slave);
        asio::co_spawn(io, slave->handle(), asio::detached);
    }
}

asio::awaitable<void> StartAgent(std::string configPath, std::string instName,
                                 std::string agentVersion, std::string socketPath, bool debugMode,
                                 int16_t processorCount, asio::signal_set& hangups,
                                 Periods periods) {
    utils::ConfigDocument document;
    try {
        document = utils::LoadConfigDocument(configPath);
    } catch (const utils::Failure& failure) {
        utils::Raise(fmt::format("failed to read config file: {}", failure.what()));
    }
    utils::Config config = utils::MapConfig(document);

    utils::Logf(
        "Agent Config\n----------------------\nData server host: {}\nData server port: "
        "{}\nDomain id: {}\nInstance id: {}",
        config.ServerAddress, config.ServerPort, config.DomainId, config.InstanceId);
    for (const std::string& warning : utils::ConfigWarnings(document)) utils::Log(warning);

    MasterContext context{
        .cfg = std::move(document),
        .configPath = configPath,
        .config = config,
        .dataServerHost = config.ServerAddress,
        .dataServerPort = config.ServerPort,
        .sid = config.DomainId,
        .instId = config.InstanceId,
        .instName = std::move(instName),
        .agentVersion = std::move(agentVersion),
        .processorCount = processorCount,
        .outageBufferBytes = config.OutageBufferBytes,
        .periods = periods,
    };
    auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    auto master =
        std::make_unique<Master>(io, std::move(socketPath), debugMode, std::move(context));
    // What operators see of the daemon: the metrics endpoint when configured, and systemd's
    // notifications when systemd asks for them.
    std::optional<MetricsEndpoint> endpoint;
    if (std::optional<utils::ListenAddress> address =
            utils::ParseListenAddress(config.MetricsListen)) {
        endpoint.emplace(io, [&m = *master](std::string_view path) { return AnswerHttp(m, path); });
        endpoint->Open(*address);
        utils::Logf("metrics endpoint listening on {}", endpoint->Address());
    }
    auto statusLine = [&m = *master] { return StatusLine(m); };
    ServiceNotifier notifier(io, statusLine, periods.statusInterval);
    master->OnListening([&notifier] { notifier.Ready(); });
    asio::co_spawn(io, master->SuperviseLink(), asio::detached);
    asio::co_spawn(io, master->ReloadOnHangup(hangups), asio::detached);
    co_await master->Start();
}

}  // namespace tolvaren::agent
