#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "utils/config.h"

namespace tolvaren::protocol {
class ZerazProtocol;
}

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

    asio::io_context& io;
    int16_t instanceId;
    std::shared_ptr<protocol::ZerazProtocol> protocol;  // the current session, or none
    std::vector<std::shared_ptr<Slave>> slaves;          // in order of acceptance
    std::string domainFilePath;
    std::array<uint64_t, 3> activeServiceCounts{};
    uint64_t activeServiceCountCursor = 0;
    std::chrono::steady_clock::time_point startTime;
    bool debugMode;
    MasterContext context;

private:
    asio::awaitable<void> agentLoop();
    asio::awaitable<void> activeServiceLoop();
};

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
