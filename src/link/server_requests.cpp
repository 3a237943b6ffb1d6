// The data server's requests to the link and the session response.

#include <memory>
#include <string_view>

#include "link/link.h"

namespace tolvaren::link {

using protocol::ZerazProtocol;

namespace {

// A server request that is answered at once with a fixed value.
protocol::ZerazHandler FixedAnswer(const std::shared_ptr<const base::Type>& value) {
    return [value](std::shared_ptr<ZerazProtocol> p, uint32_t requestId,
                   const base::Type*) -> asio::awaitable<void> {
        p->Response(requestId, protocol::ResponseStatusOk, *value);
        co_return;
    };
}

}  // namespace

void Link::SetRequestHandler(protocol::CommandCategory category, protocol::CommandMethod method,
                             protocol::ZerazHandler handler) {
    requestHandlers.emplace_back(uint32_t{category} * 256 + method, std::move(handler));
}

void Link::registerHandlers(ZerazProtocol& p) {
    using namespace protocol;
    p.SetRequestHandler(CommandAgentConfig, CommandMethodSetPendingAdvanceConfig,
                        FixedAnswer(std::make_shared<base::Strings>()));
    p.SetRequestHandler(CommandAgentConfig, CommandMethodSetApplyPendingTargetGuidExtractionSetting,
                        FixedAnswer(std::make_shared<base::Strings>()));
    p.SetRequestHandler(CommandAgentConfig,
                        CommandMethodSetApplyPendingTargetUserIdExtractionSetting,
                        FixedAnswer(std::make_shared<base::Strings>()));
    p.SetRequestHandler(CommandAgentConfig, CommandMethodSetAdvancedConfig,
                        FixedAnswer(std::make_shared<base::Strings>()));
    p.SetRequestHandler(CommandAgentConfig, CommandMethodGetAgentOwnConf,
                        FixedAnswer(std::make_shared<base::Map>()));
    p.SetRequestHandler(CommandAgentInfo, CommandMethodIsPendingAdvancedAgentOptions,
                        FixedAnswer(std::make_shared<base::Byte>(0)));
    for (const auto& [key, handler] : requestHandlers) {
        p.SetRequestHandler(static_cast<CommandCategory>(key / 256),
                            static_cast<CommandMethod>(key % 256), handler);
    }
    // A break is only reported: the supervisor tears the session down.
    p.SetBrokenHandler([this](ZerazProtocol&) { wake(); });
}

// Records what the session response said; the supervisor acts on it. Anything but an accepted
// session ends the reading task quietly and leaves the connection as the server left it.
void Link::sessionAnswered(ZerazProtocol& p, const base::Type* param) {
    // A response that comes after the attempt was given up makes nothing current.
    if (&p != pending.get() || p.Disposed()) {
        p.EndReading();
        return;
    }
    // Answered, whatever the answer: a refused or malformed session is not retried.
    answer = readSessionAnswer(param);
    if (answer != SessionAnswer::Accepted) p.EndReading();
    wake();
}

Link::SessionAnswer Link::readSessionAnswer(const base::Type* param) {
    const auto* map = dynamic_cast<const base::Map*>(param);
    if (!map) return SessionAnswer::Refused;
    if (const base::Type* id = map->Get("assignedInstanceId")) {
        const auto* value = dynamic_cast<const base::Int16*>(id);
        if (!value) return SessionAnswer::Refused;
        assigned = value->Data;
    }
    const auto* result = map->Get<base::SmallString>("result");
    if (!result) return SessionAnswer::Refused;
    if (result->Data == "FAIL") {
        if (const auto* reason = map->Get<base::SmallString>("reason")) refusal = reason->Data;
        return SessionAnswer::Refused;
    }
    return SessionAnswer::Accepted;
}

}  // namespace tolvaren::link
