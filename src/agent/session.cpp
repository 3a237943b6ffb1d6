// The data-server session: connecting, the server's requests, the session response, and the drop
// and replacement of a broken session.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/master.h"
#include "agent/slave.h"
#include "protocol/types/session.h"
#include "utils/log.h"

namespace tolvaren::agent {

using protocol::ZerazProtocol;

namespace {

constexpr std::chrono::seconds kRetryDelay{10};

// Ends the reading task of a connection whose session response was refused or malformed; the task
// swallows it without a log line.
constexpr const char* kNoSession = "data server session not established";

template <typename T>
const T* Get(const base::Map& map, std::string_view key) {
    return dynamic_cast<const T*>(map.Get(key));
}

asio::awaitable<void> Respond(std::shared_ptr<ZerazProtocol> p, uint32_t requestId,
                              std::shared_ptr<const base::Type> value) {
    co_await p->Response(requestId, protocol::ResponseStatusOk, *value);
}

// A server request that is answered at once with a fixed value. Handlers hand their work to a
// coroutine whose parameters are its own, so nothing depends on the handler object's lifetime.
protocol::ZerazHandler Answer(std::shared_ptr<const base::Type> value) {
    return [value](std::shared_ptr<ZerazProtocol> p, uint32_t requestId, const base::Type*) {
        return Respond(std::move(p), requestId, value);
    };
}

}  // namespace

bool IsBrokenLink(const utils::Failure& failure) {
    std::string_view text = failure.what();
    return text == "failed to read data server" || text == "failed to write data server";
}

void Master::registerHandlers(ZerazProtocol& p) {
    using namespace protocol;
    p.SetRequestHandler(CommandAgentConfig, CommandMethodSetPendingAdvanceConfig,
                        Answer(std::make_shared<base::Strings>()));
    p.SetRequestHandler(CommandAgentConfig,
                        CommandMethodSetApplyPendingTargetGuidExtractionSetting,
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
                        [this](std::shared_ptr<ZerazProtocol> p, uint32_t requestId,
                               const base::Type*) {
                            textStorage.ResetTextStorage();
                            return Respond(std::move(p), requestId, std::make_shared<base::Null>());
                        });
    p.SetRequestHandler(CommandActiveService, CommandMethodDetail,
                        [this](std::shared_ptr<ZerazProtocol> p, uint32_t requestId,
                               const base::Type* param) {
                            return ActiveServiceDetail(std::move(p), requestId, param);
                        });
}

asio::awaitable<void> Master::ConnectServer(const MasterContext& context) {
    asio::steady_timer retry(io);
    for (;;) {
        if (protocol) {
            protocol->Dispose();
            protocol.reset();
        }
        std::shared_ptr<ZerazProtocol> p;
        bool connected = false;
        try {
            p = co_await ZerazProtocol::New(context.dataServerHost, context.dataServerPort);
            registerHandlers(*p);
            utils::Log("data server connected");
            types::Session session = types::NewSession(
                context.sid, context.instId, context.instName, "amd64", "linux",
                context.agentVersion, p->LocalAddr.address().to_string(), context.configPath,
                context.processorCount, context.instName);
            co_await p->Connect(session,
                                [this](std::shared_ptr<ZerazProtocol> p, uint32_t requestId,
                                       const base::Type* param) {
                                    return sessionCreated(std::move(p), requestId, param);
                                });
            connected = true;
        } catch (const utils::Failure&) {
            // Already logged where it happened.
        }
        if (connected) {
            awaitingSession = p;
            asio::co_spawn(io, readServerMessages(std::move(p)), asio::detached);
            co_return;
        }
        if (p) p->Dispose();
        utils::Log("retry to connect data server after 10 sec");
        retry.expires_after(kRetryDelay);
        co_await retry.async_wait(asio::use_awaitable);
    }
}

// Nobody sends on a connection that is not the session yet, so a link that breaks before the
// session response comes would go unnoticed and leave the daemon without a session for good. It is
// given up here instead, like a failed attempt.
asio::awaitable<void> Master::readServerMessages(std::shared_ptr<ZerazProtocol> p) {
    co_await p->ProcessServerMessage();
    if (awaitingSession != p) co_return;
    awaitingSession.reset();
    p->Dispose();
    utils::Log("retry to connect data server after 10 sec");
    asio::steady_timer retry(io);
    retry.expires_after(kRetryDelay);
    co_await retry.async_wait(asio::use_awaitable);
    co_await ConnectServer(context);
}

asio::awaitable<void> Master::sessionCreated(std::shared_ptr<ZerazProtocol> p, uint32_t,
                                             const base::Type* param) {
    // Answered, whatever the answer: a refused or malformed session is not retried.
    if (awaitingSession == p) awaitingSession.reset();
    const auto* map = dynamic_cast<const base::Map*>(param);
    if (!map) throw utils::Failure(kNoSession);

    if (const base::Type* assigned = map->Get("assignedInstanceId")) {
        const auto* id = dynamic_cast<const base::Int16*>(assigned);
        if (!id) throw utils::Failure(kNoSession);
        // The running daemon keeps the id it started with; the new one takes effect at restart.
        utils::SetConfigValue(context.cfg, utils::ConfigSection, "inst_id",
                              std::to_string(id->Data));
        utils::SaveConfigDocument(context.cfg, context.configPath);
    }

    const auto* result = Get<base::SmallString>(*map, "result");
    if (!result) throw utils::Failure(kNoSession);
    if (result->Data == "FAIL") {
        const auto* reason = Get<base::SmallString>(*map, "reason");
        if (!reason) throw utils::Failure(kNoSession);
        utils::Logf("failed to create session: {}", reason->Data);
        throw utils::Failure(kNoSession);
    }
    protocol = std::move(p);
    utils::Log("data server session created");
    co_return;
}

asio::awaitable<void> Master::dropSession(const std::shared_ptr<ZerazProtocol>& session) {
    if (protocol != session) co_return;
    protocol.reset();
    session->Dispose();
    co_await ConnectServer(context);
}

asio::awaitable<void> Master::response(uint32_t requestId, const base::Type& param) {
    co_await onSession([&](ZerazProtocol& session) {
        return session.Response(requestId, protocol::ResponseStatusOk, param);
    });
}

asio::awaitable<void> Master::ActiveServiceDetail(std::shared_ptr<ZerazProtocol>, uint32_t requestId,
                                                  const base::Type* param) {
    const auto* map = dynamic_cast<const base::Map*>(param);
    if (!map) co_return;
    const auto* txid = Get<base::Int64>(*map, "txid");
    if (!txid) co_return;
    const uint64_t id = static_cast<uint64_t>(txid->Data);
    // Collected and asked in one step: no slave can leave the list in between.
    for (const auto& slave : slaves) {
        for (const auto& service : slave->activeServices) {
            if (service.Id == id) slave->RequestActiveServiceDetail(txid->Data, requestId);
        }
    }
    co_return;
}

}  // namespace tolvaren::agent
