// The data-server link: its supervising task, the server's requests, the session response, and the
// drop of a broken session.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/master.h"
#include "agent/slave.h"
#include "protocol/types/session.h"
#include "utils/log.h"
#include "utils/stats.h"
#include "utils/watchdog.h"

namespace tolvaren::agent {

using protocol::ZerazProtocol;

namespace {

// A command that will wait in the queue keeps slack up to an eighth of its frames; trimming costs
// one copy of the frames, paid only while there is no session or the writer is behind.
constexpr size_t kQueuedSlackDivisor = 8;

// Ends the reading task of a connection whose session response was refused or malformed, without a
// log line; the connection itself stays.
constexpr const char* kNoSessionText = "data server session not established";
utils::Failure NoSession() {
    return utils::Failure(kNoSessionText, utils::FailureKind::NoSession);
}

template <typename T>
const T* Get(const base::Map& map, std::string_view key) {
    return dynamic_cast<const T*>(map.Get(key));
}

// A server request that is answered at once with a fixed value.
protocol::ZerazHandler Answer(const std::shared_ptr<const base::Type>& value) {
    return [value](std::shared_ptr<ZerazProtocol> p, uint32_t requestId,
                   const base::Type*) -> asio::awaitable<void> {
        p->Response(requestId, protocol::ResponseStatusOk, *value);
        co_return;
    };
}

}  // namespace

void Master::registerHandlers(ZerazProtocol& p) {
    using namespace protocol;
    p.SetRequestHandler(CommandAgentConfig, CommandMethodSetPendingAdvanceConfig,
                        Answer(std::make_shared<base::Strings>()));
    p.SetRequestHandler(CommandAgentConfig, CommandMethodSetApplyPendingTargetGuidExtractionSetting,
                        Answer(std::make_shared<base::Strings>()));
    p.SetRequestHandler(CommandAgentConfig,
                        CommandMethodSetApplyPendingTargetUserIdExtractionSetting,
                        Answer(std::make_shared<base::Strings>()));
    p.SetRequestHandler(CommandAgentConfig, CommandMethodSetAdvancedConfig,
                        Answer(std::make_shared<base::Strings>()));
    p.SetRequestHandler(CommandAgentConfig, CommandMethodGetAgentOwnConf,
                        Answer(std::make_shared<base::Map>()));
    p.SetRequestHandler(CommandAgentInfo, CommandMethodIsPendingAdvancedAgentOptions,
                        Answer(std::make_shared<base::Byte>(0)));
    p.SetRequestHandler(CommandAgentTextControl, CommandMethodResetTextRecord,
                        [this](std::shared_ptr<ZerazProtocol> link, uint32_t requestId,
                               const base::Type*) -> asio::awaitable<void> {
                            textStorage.ResetTextStorage();
                            link->Response(requestId, ResponseStatusOk, base::Null());
                            co_return;
                        });
    p.SetRequestHandler(
        CommandActiveService, CommandMethodDetail,
        [this](std::shared_ptr<ZerazProtocol> link, uint32_t requestId, const base::Type* param) {
            return ActiveServiceDetail(std::move(link), requestId, param);
        });
    p.SetBrokenHandler([this](ZerazProtocol& broken) { linkBroken(broken); });
}

// ---- The supervising task ----

asio::awaitable<void> Master::SuperviseLink() {
    for (;;) {
        // A reload that changes the configuration ends whatever this attempt waits for, and the
        // next one starts at once with the new configuration.
        const uint64_t generation = contextGeneration;
        std::shared_ptr<ZerazProtocol> link = co_await connectLink();
        if (link) {
            const SessionAnswer answer = co_await awaitSession(link);
            if (answer == SessionAnswer::Accepted) {
                co_await serveUntilBroken(link);
                // A dropped session is replaced at once; only failed attempts wait.
                link->Dispose();
                continue;
            }
            if (answer == SessionAnswer::Refused) {
                utils::stats.Fail(utils::LinkFailure::SessionRefused);
                utils::stats.SetLinkState(utils::LinkState::Refused);
                // Refused or malformed: the connection stays with its keep-alive task, and no
                // new attempt is made until the configuration changes.
                while (generation == contextGeneration)
                    co_await waitLinkEvent(std::chrono::steady_clock::time_point::max());
            }
            link->Dispose();
        }
        if (generation != contextGeneration) continue;
        utils::stats.SetLinkState(utils::LinkState::Down);
        utils::Log("retry to connect data server after 10 sec");
        const auto retryAt = std::chrono::steady_clock::now() + context.periods.retryDelay;
        while (generation == contextGeneration && co_await waitLinkEvent(retryAt)) {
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
    const utils::Config& config = context.config = *reload.next;
    context.dataServerHost = config.ServerAddress;
    context.dataServerPort = config.ServerPort;
    context.sid = config.DomainId;
    context.instId = config.InstanceId;
    ++contextGeneration;
    // Left like a broken link: the commands queued stay for the new session, and the supervisor,
    // woken, connects with the new configuration.
    if (session) {
        linkBroken(*session);
    } else if (awaitingSession) {
        linkBroken(*awaitingSession);
    }
    wakeSupervisor();
}

// Connect, preface and session request. Returns the connection awaiting its session response, or
// none when the attempt failed (logged).
asio::awaitable<std::shared_ptr<ZerazProtocol>> Master::connectLink() {
    const uint64_t generation = contextGeneration;
    std::shared_ptr<ZerazProtocol> p;
    utils::stats.SetLinkState(utils::LinkState::Connecting);
    try {
        p = co_await ZerazProtocol::New(context.dataServerHost, context.dataServerPort);
    } catch (const utils::Failure&) {
        utils::stats.Fail(utils::LinkFailure::Connect);
        co_return nullptr;  // logged with its reason
    }
    if (generation != contextGeneration) {
        p->Dispose();  // connected where the configuration no longer points
        co_return nullptr;
    }
    registerHandlers(*p);
    utils::Log("data server connected");
    types::Session record =
        types::NewSession(context.sid, context.instId, context.instName, "amd64", "linux",
                          context.agentVersion, p->LocalAddr.address().to_string(),
                          context.configPath, context.processorCount, context.instName);
    awaitingSession = p;
    sessionAnswer = SessionAnswer::None;
    utils::Watchdog deadline(io.get_executor());
    deadline.Arm(protocol::kPrefaceTimeout, [&p] { p->Dispose(); });
    bool connected = false;
    try {
        co_await p->Connect(
            record,
            [this](std::shared_ptr<ZerazProtocol> link, uint32_t requestId,
                   const base::Type* param) {
                return sessionCreated(std::move(link), requestId, param);
            },
            context.periods.keepAlive);
        connected = true;
    } catch (const utils::Failure&) {
        // Logged where it happened, unless the deadline cut it short.
    }
    deadline.Disarm();
    if (deadline.Fired()) {
        utils::Logf("data server preface timed out after {} sec ({})",
                    protocol::kPrefaceTimeout.count(), p->Address());
    }
    if (!connected || awaitingSession != p) {
        utils::stats.Fail(deadline.Fired() ? utils::LinkFailure::Timeout
                                           : utils::LinkFailure::Preface);
        if (awaitingSession == p) awaitingSession.reset();
        p->Dispose();
        co_return nullptr;
    }
    asio::co_spawn(io, p->ProcessServerMessage(), asio::detached);
    co_return p;
}

asio::awaitable<Master::SessionAnswer> Master::awaitSession(std::shared_ptr<ZerazProtocol> p) {
    const auto deadline = std::chrono::steady_clock::now() + protocol::kSessionResponseTimeout;
    // Every change of the link wakes this task; what changed is read afresh each time.
    while (awaitingSession == p && sessionAnswer == SessionAnswer::None) {
        if (!co_await waitLinkEvent(deadline)) {
            utils::Logf("data server session response timed out after {} sec ({})",
                        protocol::kSessionResponseTimeout.count(), p->Address());
            utils::stats.Fail(utils::LinkFailure::Timeout);
            break;
        }
    }
    if (awaitingSession != p && sessionAnswer == SessionAnswer::None)
        utils::stats.Fail(utils::LinkFailure::Broken);
    if (awaitingSession == p) awaitingSession.reset();
    co_return sessionAnswer;
}

asio::awaitable<void> Master::serveUntilBroken(const std::shared_ptr<ZerazProtocol>& p) {
    while (session == p) co_await waitLinkEvent(std::chrono::steady_clock::time_point::max());
}

asio::awaitable<bool> Master::waitLinkEvent(std::chrono::steady_clock::time_point deadline) {
    linkEvents.expires_at(deadline);
    std::error_code ec;
    co_await linkEvents.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return ec == asio::error::operation_aborted;
}

void Master::wakeSupervisor() {
    linkEvents.cancel();
}

// ---- What the link's other tasks report ----

void Master::linkBroken(ZerazProtocol& p) {
    if (session.get() == &p) {
        session.reset();
        ++utils::stats.sessionsLost;
        utils::stats.SetLinkState(utils::LinkState::Down);
        p.DetachRecords();
        // Snapshots describe a moment that has passed; commands wait for the next session, when
        // there is room for them.
        if (context.outageBufferBytes == 0) {
            records.Clear();
        } else {
            records.DropTransient();
        }
    } else if (awaitingSession.get() == &p) {
        awaitingSession.reset();
    } else {
        return;
    }
    wakeSupervisor();
}

asio::awaitable<void> Master::sessionCreated(std::shared_ptr<ZerazProtocol> p, uint32_t,
                                             const base::Type* param) {
    // A response that comes after the attempt was given up makes nothing current.
    if (p->Disposed()) throw NoSession();
    // Answered, whatever the answer: a refused or malformed session is not retried.
    sessionAnswer = SessionAnswer::Refused;
    wakeSupervisor();
    const auto* map = dynamic_cast<const base::Map*>(param);
    if (!map) throw NoSession();

    if (const base::Type* assigned = map->Get("assignedInstanceId")) {
        const auto* id = dynamic_cast<const base::Int16*>(assigned);
        if (!id) throw NoSession();
        // The running daemon keeps the id it started with; the new one takes effect at restart.
        if (!utils::SaveInstanceId(context.configPath, id->Data)) {
            utils::Logf(
                "failed to save the assigned instance id {} to {}: it is kept in memory "
                "only and is lost when the daemon stops",
                id->Data, context.configPath);
        }
    }

    const auto* result = Get<base::SmallString>(*map, "result");
    if (!result) throw NoSession();
    if (result->Data == "FAIL") {
        const auto* reason = Get<base::SmallString>(*map, "reason");
        if (!reason) throw NoSession();
        utils::Logf("failed to create session: {}", reason->Data);
        throw NoSession();
    }
    sessionAnswer = SessionAnswer::Accepted;
    sessionAccepted(std::move(p));
    co_return;
}

void Master::sessionAccepted(std::shared_ptr<ZerazProtocol> p) {
    session = std::move(p);
    ++utils::stats.sessionsStarted;
    utils::stats.SetLinkState(utils::LinkState::Up);
    if (context.outageBufferBytes == 0) records.Clear();
    utils::Log("data server session created");
    logDroppedCommands();
    // What waited for the session goes first, in the order it was handed over.
    session->AttachRecords(&records);
}

void Master::adoptSession(std::shared_ptr<ZerazProtocol> p) {
    registerHandlers(*p);
    sessionAccepted(std::move(p));
}

void Master::Stop() {
    for (auto* link : {&session, &awaitingSession}) {
        if (!*link) continue;
        (*link)->DetachRecords(false);
        (*link)->Dispose();
        link->reset();
    }
    wakeSupervisor();
}

void Master::logDroppedCommands() {
    if (dropped.commands == 0) return;
    utils::Logf("record queue full: {} commands ({} bytes) dropped while the data server was away",
                dropped.commands, dropped.bytes);
    dropped = {};
}

// ---- Sending ----

size_t Master::queueBound() const {
    // While a session is up the queue only smooths the writes, and it holds at least what a
    // healthy link ever has waiting.
    return session ? std::max(context.outageBufferBytes, utils::kMaxQueuedWriteBytes)
                   : context.outageBufferBytes;
}

void Master::SendCommand(base::Buffer&& frames) {
    if (frames.empty()) {
        records.Recycle(std::move(frames));
        return;
    }
    const size_t size = frames.size();
    // A command that will wait (out an outage, or behind a writer that is behind) gives back its
    // buffer's slack (a grown or reused buffer can hold twice its frames), so that the queue's
    // bound holds as many commands as it can.
    if ((!session || WriterBehind()) && frames.capacity() - size > size / kQueuedSlackDivisor) {
        frames.shrink_to_fit();
    }
    if (!records.Push(protocol::Outgoing(std::move(frames), true), queueBound())) {
        ++dropped.commands;
        utils::stats.Drop(utils::DropCause::QueueFull);
        dropped.bytes += size;
        return;
    }
    if (session) session->Kick();
}

void Master::SendResponse(uint32_t requestId, const base::Type& param) {
    if (session) session->Response(requestId, protocol::ResponseStatusOk, param);
}

asio::awaitable<void> Master::ActiveServiceDetail(std::shared_ptr<ZerazProtocol>,
                                                  uint32_t requestId, const base::Type* param) {
    const auto* map = dynamic_cast<const base::Map*>(param);
    if (!map) co_return;
    const auto* txid = Get<base::Int64>(*map, "txid");
    if (!txid) co_return;
    const uint64_t id = static_cast<uint64_t>(txid->Data);
    // Collected and asked in one step: no slave can leave the list in between.
    for (const auto& slave : slaves) {
        for (const auto& service : slave->ActiveServices()) {
            if (service.Id == id) slave->RequestActiveServiceDetail(txid->Data, requestId);
        }
    }
    co_return;
}

}  // namespace tolvaren::agent
