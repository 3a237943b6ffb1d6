/*
 * Runs the daemon from reading its configuration to a full stop. StartAgent throws when the
 * configuration cannot be used, and otherwise builds a Daemon and awaits its Run. Run brings the
 * parts up through start(), sleeps until Stop() is called, then takes them down through end(). The
 * member `reached` ties the two together: it holds the last step of start() that succeeded, so a
 * failed start undoes what came up and no more. While running, a hangup can replace the
 * configuration and send the link to a new target.
 */
#include "agent/daemon.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/answers.h"
#include "agent/intake/slave.h"
#include "agent/ops/metrics.h"
#include "protocol/tls.h"
#include "utils/failure.h"
#include "utils/log.h"

namespace tolvaren::agent {

namespace {

// Used both for the first connection and after a reload, so the two derive the target from a
// configuration in the same way.
link::Target TargetOf(const utils::Config& config) {
    return {.host = config.ServerAddress,
            .port = config.ServerPort,
            .domainId = config.DomainId,
            .instanceId = config.InstanceId,
            .tls = protocol::TlsSettingsOf(config)};
}

link::Settings LinkSettings(const DaemonSettings& settings, const utils::Config& config) {
    const Periods& periods = settings.periods;
    return {
        .target = TargetOf(config),
        .identity = {.instName = settings.instName,
                     .agentVersion = settings.agentVersion,
                     .configPath = settings.configPath,
                     .processorCount = settings.processorCount},
        .timing = {.retryDelay = periods.retryDelay,
                   .retrySpread = periods.retrySpread,
                   .reconnectSpread = periods.reconnectSpread,
                   .keepAlive = periods.keepAlive,
                   .lossReport = periods.lossReport},
        .outageBufferBytes = config.OutageBufferBytes,
        .spool = config.SpoolDir.empty()
                     ? std::nullopt
                     : std::optional<link::SpoolSettings>(link::SpoolSettings{
                           .directory = config.SpoolDir, .maxBytes = config.SpoolMaxBytes}),
    };
}

}  // namespace

// `given` and `initial` are moved from first, so everything after reads the members `settings` and
// `config`. Members initialise in the order of their declaration, which must therefore keep these
// two, and `stats`, ahead of the link, and the link ahead of the slaves.
Daemon::Daemon(asio::io_context& ioContext, DaemonSettings given, utils::Config initial,
               asio::signal_set& hangupSignals, StopHook* onStop)
    : io(ioContext),
      settings(std::move(given)),
      config(std::move(initial)),
      hangups(hangupSignals),
      stopHook(onStop),
      dataServer(ioContext, stats, LinkSettings(settings, config)),
      slaves(dataServer, stats, config.InstanceId, settings.slaveLimits.memory),
      listener(ioContext, slaves,
               {.path = settings.socketPath,
                .mode = config.SocketMode,
                .group = config.SocketGroup,
                .limits = settings.slaveLimits}),
      metricsLoop(ioContext, slaves,
                  {.cycle = settings.periods.cycle,
                   .agentDownAfter = settings.periods.agentDownAfter,
                   .debugMode = settings.debugMode}),
      activeServiceLoop(ioContext, slaves, settings.periods.cycle),
      view{.stats = stats,
           .link = dataServer,
           .queue = dataServer.Queue(),
           .slaves = slaves.registry,
           .texts = slaves.texts,
           .listener = listener},
      notifier(
          ioContext, [this] { return ops::StatusLine(view); }, settings.periods.statusInterval),
      reload(ioContext.get_executor()),
      stopped(ioContext) {
    // The handlers are in place before start() starts the link, so an early request from the
    // server finds them.
    AnswerServerRequests(dataServer, slaves, settings.configPath);
}

Daemon::~Daemon() {
    // The hook points into what goes now.
    if (stopHook) *stopHook = {};
}

// A coroutine cannot await inside a catch block, so the exception is kept, end() runs outside it,
// and the failure is rethrown once the parts are down.
asio::awaitable<void> Daemon::Run() {
    std::exception_ptr failure;
    try {
        start();
    } catch (...) {
        failure = std::current_exception();
    }
    // The timer never expires by itself; Stop() wakes it by cancelling. The flag is tested before
    // the wait because a cancel with no wait pending has no effect: a Stop() that comes during
    // start() would otherwise be lost.
    while (!failure && !stopping) {
        stopped.expires_at(asio::steady_timer::time_point::max());
        co_await stopped.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    co_await end();
    if (failure) std::rethrow_exception(failure);
}

void Daemon::Stop() {
    stopping = true;
    stopped.cancel();
}

// `reached` moves on after a step has succeeded. If listener.Open() throws, for example, it still
// reads Endpoint, so end() skips the listener, link and loops and just drops the endpoint.
void Daemon::start() {
    // What operators see of the daemon: the metrics endpoint when configured.
    if (std::optional<utils::ListenAddress> address =
            utils::ParseListenAddress(config.MetricsListen)) {
        if (std::optional<std::string> exposure = ops::ExposureWarning(*address))
            utils::LogWarning(*exposure);
        endpoint.emplace(io, [this](std::string_view path) { return ops::AnswerHttp(view, path); });
        endpoint->Open(*address);
        utils::Logf("metrics endpoint listening on {}", endpoint->Address());
    }
    reached = Step::Endpoint;
    // Everything that can refuse the start opens before any task starts.
    listener.Open();
    reached = Step::Listener;
    dataServer.Start();
    setStopHook();
    reached = Step::Link;
    reload.Spawn(reloadOnHangup(), "reload");
    reached = Step::Reload;
    metricsLoop.Start();
    activeServiceLoop.Start();
    listener.Start();
    reached = Step::Loops;
    // systemd's notifications, when systemd asks for them, once the listener accepts.
    notifier.Ready();
    reached = Step::Notifier;
}

// The comparisons are cumulative: a start that got to Reload ends the listener, the reload task
// and the link, but not the loops or the notifier. A new step needs its place both in the order of
// Step and here.
asio::awaitable<void> Daemon::end() {
    if (reached >= Step::Notifier) co_await notifier.End();
    // The slaves go before the loops that walk them; the socket goes with the listener.
    if (reached >= Step::Listener) co_await listener.End();
    if (reached >= Step::Loops) {
        co_await activeServiceLoop.End();
        co_await metricsLoop.End();
    }
    if (reached >= Step::Reload) co_await reload.Stop();
    if (reached >= Step::Link) {
        // Cleared before the link ends, so that the hook cannot call into a link that is going
        // down.
        if (stopHook) *stopHook = {};
        co_await dataServer.End();
    }
    // Outside the steps because the endpoint is created before it is opened: when Open() throws,
    // `reached` is still None and there is an object to drop.
    endpoint.reset();
    reached = Step::None;
}

void Daemon::setStopHook() {
    if (!stopHook) return;
    stopHook->keep = [this] { dataServer.KeepForStop(); };
    // Without a spool the stop keeps nothing, so it waits for nothing either.
    if (config.SpoolDir.empty()) return;
    // A slave that waits for its socket may not have been told yet of bytes the kernel holds for
    // it; only one found resting in the same wait at two looks is known to have taken all.
    stopHook->taken = [this, last = std::optional<std::pair<size_t, uint64_t>>()]() mutable {
        const auto& all = slaves.registry.Slaves();
        if (!std::all_of(all.begin(), all.end(),
                         [](const std::shared_ptr<intake::Slave>& s) { return s->AtRest(); })) {
            // Forgetting the earlier look makes the two matching looks consecutive: a busy slave
            // in between starts the count again.
            last.reset();
            return false;
        }
        uint64_t waits = 0;
        for (const auto& s : all) waits += s->Waits();
        const std::pair<size_t, uint64_t> now{all.size(), waits};
        const bool settled = last == now;
        last = now;
        return settled;
    };
}

asio::awaitable<void> Daemon::reloadOnHangup() {
    for (;;) {
        auto [ec, signal] =
            co_await hangups.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // An error, such as the cancellation of the wait, ends the task; as_tuple delivers it as a
        // value instead of an exception.
        if (ec) co_return;
        reloadConfig();
    }
}

void Daemon::reloadConfig() {
    const utils::ConfigReload reloaded =
        utils::ReloadConfig(config, utils::ReadConfig(settings.configPath));
    // Logged before the early return, so the findings of a reload that changes nothing are still
    // reported.
    for (const utils::LogLine& line : reloaded.lines) utils::Log(line);
    if (!reloaded.next) return;
    // The new configuration is stored first, as the instance id and the target below are both
    // taken from it. Those two are all that is passed on here; the listener, the metrics endpoint
    // and the stop hook are not set up again.
    config = *reloaded.next;
    slaves.instanceId = config.InstanceId;
    // Left like a broken link: the commands queued stay for the new session.
    dataServer.Retarget(TargetOf(config));
}

asio::awaitable<void> StartAgent(std::string configPath, std::string instName,
                                 std::string agentVersion, std::string socketPath, bool debugMode,
                                 int16_t processorCount, asio::signal_set& hangups, Periods periods,
                                 intake::SlaveLimits slaveLimits, StopHook* onStop) {
    // Both checks throw before a Daemon exists, so a refused configuration opens no socket and
    // starts no task.
    utils::ConfigRead read = utils::ReadConfig(configPath);
    if (const utils::ConfigFinding* unreadable = read.Unreadable())
        throw utils::Failure(unreadable->Line());
    if (const utils::ConfigFinding* refused = read.FailsStart())
        throw utils::Failure(refused->Line());
    // A reference into `read`, moved into the Daemon below; what is logged from it has to come
    // before that.
    utils::Config& config = read.config;

    utils::Logf(
        "Agent Config\n----------------------\nData server host: {}\nData server port: "
        "{}\nDomain id: {}\nInstance id: {}",
        config.ServerAddress, config.ServerPort, config.DomainId, config.InstanceId);
    for (const utils::ConfigFinding& finding : read.findings)
        if (!finding.implied) utils::Log(finding.Level(), finding.Line());

    // The cast holds only when this coroutine runs on an io_context's executor, which callers must
    // ensure.
    auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    // The Daemon's callbacks capture its address, so it must stay in place while they can run.
    // This frame owns it until Run has finished, whether by return or by exception.
    auto daemon = std::make_unique<Daemon>(io,
                                           DaemonSettings{.configPath = std::move(configPath),
                                                          .socketPath = std::move(socketPath),
                                                          .instName = std::move(instName),
                                                          .agentVersion = std::move(agentVersion),
                                                          .processorCount = processorCount,
                                                          .debugMode = debugMode,
                                                          .periods = periods,
                                                          .slaveLimits = slaveLimits},
                                           std::move(config), hangups, onStop);
    co_await daemon->Run();
}

}  // namespace tolvaren::agent
