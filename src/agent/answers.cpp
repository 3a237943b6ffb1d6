/*
 * Registers callbacks on the link for two requests of the data server and for an instance id it
 * assigns. The slaves are held by reference, so they must outlive the use of these handlers, while
 * the config path is moved into its own.
 */
#include "agent/answers.h"

#include <memory>

#include "agent/intake/commons.h"
#include "link/link.h"
#include "protocol/protocol.h"
#include "utils/config.h"
#include "utils/failure.h"
#include "utils/log.h"

namespace tolvaren::agent {

void AnswerServerRequests(link::Link& link, intake::SlaveCommons& slaves, std::string configPath) {
    using namespace protocol;
    link.SetRequestHandler(CommandAgentTextControl, CommandMethodResetTextRecord,
                           [&slaves](std::shared_ptr<ZerazProtocol> p, uint32_t requestId,
                                     const base::Type*) -> asio::awaitable<void> {
                               slaves.texts.ResetTextStorage();
                               p->Response(requestId, ResponseStatusOk, base::Null());
                               co_return;
                           });
    link.SetRequestHandler(
        CommandActiveService, CommandMethodDetail,
        [&slaves](std::shared_ptr<ZerazProtocol>, uint32_t requestId,
                  const base::Type* param) -> asio::awaitable<void> {
            // A parameter that is not a map, or whose "txid" is not an Int64, ends here without a
            // relay or a response. Otherwise the request id travels with the transaction id, since
            // nothing is answered at this point.
            const auto* map = dynamic_cast<const base::Map*>(param);
            if (!map) co_return;
            if (const auto* txid = dynamic_cast<const base::Int64*>(map->Get("txid")))
                slaves.registry.RelayActiveServiceDetail(txid->Data, requestId);
        });
    link.OnAssignedInstanceId([path = std::move(configPath)](int16_t id) {
        // A failed save stops here, so it does not reach the link that reported the id.
        try {
            utils::SaveInstanceId(path, id);
        } catch (const utils::Failure& failure) {
            utils::Logf(
                "failed to save the assigned instance id {} to {}: it is kept in memory "
                "only and is lost when the daemon stops: {}",
                id, path, failure.what());
        }
    });
}

}  // namespace tolvaren::agent
