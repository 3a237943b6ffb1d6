#include "agent/master.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/intake/slave.h"
#include "agent/ops/metrics.h"
#include "agent/ops/metrics_endpoint.h"
#include "agent/ops/service_notifier.h"
#include "utils/failure.h"
#include "utils/log.h"
#include "utils/spawn.h"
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

namespace {

link::Settings LinkSettings(const MasterContext& context) {
    return {
        .target = context.target,
        .identity = {.instName = context.instName,
                     .agentVersion = context.agentVersion,
                     .configPath = context.configPath,
                     .processorCount = context.processorCount},
        .timing = {.retryDelay = context.periods.retryDelay,
                   .keepAlive = context.periods.keepAlive},
        .outageBufferBytes = context.outageBufferBytes,
        .spool = context.config.SpoolDir.empty()
                     ? std::nullopt
                     : std::optional<link::SpoolSettings>(
                           link::SpoolSettings{.directory = context.config.SpoolDir,
                                               .maxBytes = context.config.SpoolMaxBytes}),
    };
}

link::Target TargetOf(const utils::Config& config) {
    return {.host = config.ServerAddress,
            .port = config.ServerPort,
            .domainId = config.DomainId,
            .instanceId = config.InstanceId};
}

template <typename T>
const T* Get(const base::Map& map, std::string_view key) {
    return dynamic_cast<const T*>(map.Get(key));
}

}  // namespace

Master::Master(asio::io_context& ioContext, std::string listenPath, bool debug,
               MasterContext initial)
    : io(ioContext),
      context(std::move(initial)),
      socketPath(std::move(listenPath)),
      debugMode(debug),
      dataServer(ioContext, LinkSettings(context)),
      startTime(std::chrono::steady_clock::now()) {
    answerServerRequests();
}

Master::~Master() = default;

void Master::answerServerRequests() {
    using namespace protocol;
    dataServer.SetRequestHandler(CommandAgentTextControl, CommandMethodResetTextRecord,
                                 [this](std::shared_ptr<ZerazProtocol> link, uint32_t requestId,
                                        const base::Type*) -> asio::awaitable<void> {
                                     textStorage.ResetTextStorage();
                                     link->Response(requestId, ResponseStatusOk, base::Null());
                                     co_return;
                                 });
    dataServer.SetRequestHandler(CommandActiveService, CommandMethodDetail,
                                 [this](std::shared_ptr<ZerazProtocol>, uint32_t requestId,
                                        const base::Type* param) -> asio::awaitable<void> {
                                     relayActiveServiceDetail(requestId, param);
                                     co_return;
                                 });
    dataServer.OnAssignedInstanceId([this](int16_t id) {
        if (!utils::SaveInstanceId(context.configPath, id)) {
            utils::Logf(
                "failed to save the assigned instance id {} to {}: it is kept in memory "
                "only and is lost when the daemon stops",
                id, context.configPath);
        }
    });
}

void Master::relayActiveServiceDetail(uint32_t requestId, const base::Type* param) {
    const auto* map = dynamic_cast<const base::Map*>(param);
    if (!map) return;
    const auto* txid = Get<base::Int64>(*map, "txid");
    if (!txid) return;
    const uint64_t id = static_cast<uint64_t>(txid->Data);
    // Collected and asked in one step: no slave can leave the list in between.
    for (const auto& slave : slaves) {
        for (const auto& service : slave->ActiveServices()) {
            if (service.Id == id) slave->RequestActiveServiceDetail(txid->Data, requestId);
        }
    }
}

asio::awaitable<void> Master::ReloadOnHangup(asio::signal_set& hangups) {
    for (;;) {
        auto [ec, signal] =
            co_await hangups.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        ReloadConfig();
    }
}

void Master::ReloadConfig() {
    const utils::ConfigReload reload = utils::ReloadConfig(context.configPath, context.config);
    for (const std::string& line : reload.lines) utils::Log(line);
    if (!reload.next) return;
    context.config = *reload.next;
    context.target = TargetOf(context.config);
    // Left like a broken link: the commands queued stay for the new session.
    dataServer.Retarget(context.target);
}

void Master::recordActiveServiceCount() {
    ++activeServiceCounts[activeServiceCountCursor];
}

void Master::addSlave(std::shared_ptr<intake::Slave> slave) {
    slaves.push_back(std::move(slave));
    ++utils::stats.slavesAccepted;
}

void Master::removeSlave(const intake::Slave* slave) {
    for (auto it = slaves.begin(); it != slaves.end(); ++it) {
        if (it->get() == slave) {
            slaves.erase(it);
            return;
        }
    }
}

void Master::handshakeBegun(intake::Slave& slave) {
    if (handshaking.size() >= utils::kMaxHandshakingSlaves) {
        if (handshakesCut++ == 0) {
            utils::Logf("more than {} slave connections in handshake: closing the oldest",
                        utils::kMaxHandshakingSlaves);
        }
        intake::Slave* oldest = handshaking.front();
        handshaking.pop_front();
        oldest->CutHandshake();
    }
    slave.handshakeEntry = handshaking.insert(handshaking.end(), &slave);
}

void Master::handshakeEnded(intake::Slave& slave) {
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

    utils::Spawn(io, agentLoop(), "metrics loop");
    utils::Spawn(io, activeServiceLoop(), "active service loop");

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
        auto slave = intake::NewSlave(*this, std::move(conn));
        addSlave(slave);
        handshakeBegun(*slave);
        utils::Spawn(io, slave->handle(), "slave");
    }
}

namespace {

void StartLink(asio::io_context& io, Master& master, StopHook* onStop) {
    utils::Spawn(io, master.Link().KeepSpool(), "spool");
    utils::Spawn(io, master.Link().Supervise(), "link supervisor");
    if (onStop) *onStop = [&master] { master.Link().KeepForStop(); };
}

}  // namespace

asio::awaitable<void> StartAgent(std::string configPath, std::string instName,
                                 std::string agentVersion, std::string socketPath, bool debugMode,
                                 int16_t processorCount, asio::signal_set& hangups, Periods periods,
                                 StopHook* onStop) {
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
        .configPath = configPath,
        .config = config,
        .target = TargetOf(config),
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
    std::optional<ops::MetricsEndpoint> endpoint;
    if (std::optional<utils::ListenAddress> address =
            utils::ParseListenAddress(config.MetricsListen)) {
        endpoint.emplace(
            io, [&m = *master](std::string_view path) { return ops::AnswerHttp(m, path); });
        endpoint->Open(*address);
        utils::Logf("metrics endpoint listening on {}", endpoint->Address());
    }
    auto statusLine = [&m = *master] { return ops::StatusLine(m); };
    ops::ServiceNotifier notifier(io, statusLine, periods.statusInterval);
    master->OnListening([&notifier] { notifier.Ready(); });
    StartLink(io, *master, onStop);
    utils::Spawn(io, master->ReloadOnHangup(hangups), "reload");
    co_await master->Start();
}

}  // namespace tolvaren::agent
