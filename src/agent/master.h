#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <simdjson.h>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "agent/text_storage.h"
#include "protocol/protocol.h"
#include "utils/bounds.h"
#include "utils/buffered_reader.h"
#include "utils/config.h"
#include "utils/failure.h"
#include "utils/procfs.h"

namespace tolvaren::agent {

class Slave;

// The configuration and identity the master keeps for the life of the process; read-only after
// start except `cfg`, which the session-created handler changes and saves.
struct MasterContext {
    utils::ConfigDocument cfg;
    std::string configPath;
    std::string dataServerHost;
    int64_t dataServerPort = 0;
    int16_t sid = 0;
    int16_t instId = 0;
    std::string instName;
    std::string agentVersion;
    // Logical processors this process may run on, counted from its affinity mask at start.
    int16_t processorCount = 0;
};

inline constexpr const char* InstNamePython = "Python";
inline constexpr const char* AgentVersion = "5.3.0";

// The daemon's central object. Everything runs on one thread, so the state below is guarded by
// never suspending between reading and updating it: a walk of `slaves`, a snapshot of the counters
// or a replacement of a slave's services happens between two co_awaits. That is what the
// reader/writer lock over `slaves`, the counters and the slaves' service lists amounts to here.
class Master {
  public:
    Master(asio::io_context& io, int16_t instId, std::shared_ptr<protocol::ZerazProtocol> protocol,
           std::string domainFilePath, bool debugMode, MasterContext context);
    ~Master();

    // Opens the listener and accepts slaves for the rest of the process. Returns only by throwing
    // a start-up failure.
    asio::awaitable<void> Start();

    // Counts one transaction start in the current slot of the arrival ring.
    void recordActiveServiceCount();

    // Removes the first entry that is this very slave; the others keep their order.
    void removeSlave(const Slave* slave);

    // Connects to the data server, registers the server-request handlers and sends the session
    // request, retrying every 10 seconds until a connection is up. Never throws.
    asio::awaitable<void> ConnectServer(const MasterContext& context);

    // Sends one request on the current session. Throws "no data server session" when there is
    // none, and the request's own failure otherwise; a broken link is first dropped and replaced by
    // a new connection (in the calling task), so the caller only decides what its failure means.
    template <typename Param>
    asio::awaitable<void> request(protocol::CommandCategory category,
                                  protocol::CommandMethod method, const Param& param);
    asio::awaitable<void> response(uint32_t requestId, const base::Type& param);

    // Sends several requests on the current session in one write: `build(session, frames)`
    // appends them with AppendRequest, in order, before anything suspends. When `build` throws,
    // the frames it appended before are still sent, and then its failure is thrown; a failed
    // write is handled as in `request`. `frames` is the caller's buffer, reused between calls
    // (a pointer: g++ 12 has let reference parameters of coroutines dangle).
    template <typename Build>
    asio::awaitable<void> requestAll(base::Buffer* frames, Build build);

    // The handler of the server's request for the details of one running transaction: relays it
    // to every slave that runs that transaction.
    asio::awaitable<void> ActiveServiceDetail(std::shared_ptr<protocol::ZerazProtocol> p,
                                              uint32_t requestId, const base::Type* param);

    // The handlers of a new connection: the server's requests, and the session response. Public so
    // that a harness can drive a connection's reading task without the connection procedure.
    void registerHandlers(protocol::ZerazProtocol& p);
    asio::awaitable<void> sessionCreated(std::shared_ptr<protocol::ZerazProtocol> p,
                                         uint32_t requestId, const base::Type* param);

    asio::io_context& io;
    int16_t instanceId;
    std::shared_ptr<protocol::ZerazProtocol> protocol;  // the current session, or none
    // The connection whose session response has not come yet, or none.
    std::shared_ptr<protocol::ZerazProtocol> awaitingSession;
    // The slaves' read buffers; declared before the slaves, which give theirs back when they go.
    utils::ReadBufferPool readBuffers{utils::kSlaveReadBufferSize, utils::kSpareSlaveReadBuffers};
    std::vector<std::shared_ptr<Slave>> slaves;  // in order of acceptance
    std::string domainFilePath;
    std::array<uint64_t, 3> activeServiceCounts{};
    uint64_t activeServiceCountCursor = 0;
    std::chrono::steady_clock::time_point startTime;
    bool debugMode;
    MasterContext context;
    TextStorage textStorage;
    // One parser for every slave parameter. A command uses what it parsed before it first
    // suspends, so no other slave's parse can pull the document from under it.
    simdjson::dom::parser jsonParser;

  private:
    // The bodies of the two periodic tasks; a cycle returns false when its loop ends for good.
    asio::awaitable<bool> agentCycle(utils::ProcFs& proc);
    asio::awaitable<void> activeServiceCycle();

    // The reading task of a new connection, which also replaces one that breaks before its
    // session response has come.
    asio::awaitable<void> readServerMessages(std::shared_ptr<protocol::ZerazProtocol> p);
    // Runs one send on the current session; see request().
    template <typename Send>
    asio::awaitable<void> onSession(Send send);
    // Drops `session` if it is still the current one, then reconnects in this task. Of several
    // tasks that meet the same broken link, exactly one reconnects.
    asio::awaitable<void> dropSession(const std::shared_ptr<protocol::ZerazProtocol>& session);

    asio::awaitable<void> agentLoop();
    asio::awaitable<void> activeServiceLoop();
};

bool IsBrokenLink(const utils::Failure& failure);

inline constexpr const char* NoSessionMessage = "no data server session";

template <typename Send>
asio::awaitable<void> Master::onSession(Send send) {
    std::shared_ptr<protocol::ZerazProtocol> session = protocol;
    if (!session) throw utils::Failure(NoSessionMessage);
    std::optional<utils::Failure> failure;
    try {
        co_await send(*session);
    } catch (const utils::Failure& f) {
        failure = f;
    }
    if (!failure) co_return;
    if (IsBrokenLink(*failure)) co_await dropSession(session);
    throw *failure;
}

template <typename Param>
asio::awaitable<void> Master::request(protocol::CommandCategory category,
                                      protocol::CommandMethod method, const Param& param) {
    co_await onSession([&](protocol::ZerazProtocol& session) {
        return session.Request(category, method, param);
    });
}

inline asio::awaitable<void> NothingToSend() { co_return; }

template <typename Build>
asio::awaitable<void> Master::requestAll(base::Buffer* frames, Build build) {
    frames->clear();
    std::optional<utils::Failure> unsent;
    co_await onSession([&](protocol::ZerazProtocol& session) {
        try {
            build(session, *frames);
        } catch (const utils::Failure& f) {
            unsent = f;
        }
        return frames->empty() ? NothingToSend() : session.WriteFrames(*frames);
    });
    if (unsent) throw *unsent;
}

std::unique_ptr<Master> NewMaster(asio::io_context& io, int16_t instId,
                                  std::shared_ptr<protocol::ZerazProtocol> protocol,
                                  std::string domainFilePath, bool debugMode,
                                  MasterContext context);

// Reads the configuration, builds the master, starts the data-server session task and runs the
// listener. Ends only by throwing a start-up failure (already logged).
asio::awaitable<void> StartAgent(std::string configPath, std::string instName,
                                 std::string agentVersion, std::string domainFilePath,
                                 bool debugMode, int16_t processorCount);

}  // namespace tolvaren::agent
