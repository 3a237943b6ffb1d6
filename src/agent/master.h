#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <simdjson.h>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "agent/intake/new_data.h"
#include "agent/intake/text_storage.h"
#include "agent/periods.h"
#include "link/link.h"
#include "protocol/types/active_services.h"
#include "utils/bounds.h"
#include "utils/buffered_reader.h"
#include "utils/config.h"
#include "utils/failure.h"
#include "utils/procfs.h"
#include "utils/stats.h"

namespace tolvaren::intake {
class Slave;
}

namespace tolvaren::agent {

// Agent connections at once. Each holds a descriptor and a task, and both loops walk every one of
// them each second; a host runs at most a few hundred Python processes, each with one agent, so
// this leaves room for ten times that while a local flood stays far from the descriptor limit.
inline constexpr size_t kMaxSlaveConnections = 4096;
// Agent connections of one peer user: any local user may connect, so one of them, flooding, leaves
// three quarters of the connections to the others' agents.
inline constexpr size_t kMaxSlaveConnectionsPerUser = kMaxSlaveConnections / 4;
// Descriptors never given to agent connections, for the data-server link, the metrics endpoint
// (its 32 connections, listener and epoll), the proc files the loops read, the configuration file
// and systemd's socket.
inline constexpr size_t kReservedDescriptors = 128;
// Refused connections are counted and logged at most this often.
inline constexpr std::chrono::seconds kRefusalLogInterval{60};

// The bounds above; the test build may lower them.
struct SlaveLimits {
    size_t total = kMaxSlaveConnections;
    size_t perUser = kMaxSlaveConnectionsPerUser;
};

// The bounds this build of the entry point runs with: the fixed ones in the shipped daemon; the
// test build defines its own, which tests lower so as to reach them with a few connections.
// nullopt (reported) when that build is given nonsense.
std::optional<SlaveLimits> SlaveLimitsOfThisBuild();

// The configuration and identity the master keeps for the life of the process; read-only after
// start except what a reload applies: the running configuration and the link's target.
struct MasterContext {
    std::string configPath;
    // The configuration running now: read at start, with what reloads applied.
    utils::Config config;
    link::Target target;
    std::string instName;
    std::string agentVersion;
    // Logical processors this process may run on, counted from its affinity mask at start.
    int16_t processorCount = 0;
    // Bytes of slaves' commands kept while there is no session; 0 drops them.
    size_t outageBufferBytes = utils::kDefaultOutageBufferBytes;
    Periods periods;
    // Who may connect to the agent socket: its permission bits and group (empty: the daemon's).
    uint32_t socketMode = 0777;
    std::string socketGroup;
    SlaveLimits slaveLimits;
};

inline constexpr const char* InstNamePython = "Python";

inline constexpr const char* AgentVersion = "5.3.0";

// The daemon's central object: the slaves, what they share (read buffers, the JSON parser, the text
// storage), the periodic loops and the data-server link. Everything runs on one thread, so the
// state below is guarded by never suspending between reading and updating it: a walk of `slaves`,
// a snapshot of the counters or a replacement of a slave's services happens between two co_awaits.
class Master {
  public:
    Master(asio::io_context& ioContext, std::string listenPath, bool debug, MasterContext initial);
    ~Master();
    Master(const Master&) = delete;
    Master& operator=(const Master&) = delete;

    // Opens the listener and accepts slaves for the rest of the process. Returns only by throwing
    // a start-up failure.
    asio::awaitable<void> Start();

    // Re-reads the configuration file on every signal of `hangups`, for the life of the process.
    asio::awaitable<void> ReloadOnHangup(asio::signal_set& hangups);
    // Re-reads the configuration file. When the data server or the identity changed, the link
    // moves to the new one: the session is dropped like a broken one, and the supervisor connects
    // with the new configuration at once.
    void ReloadConfig();

    // ---- For the slaves' tasks ----
    utils::ReadBufferPool& ReadBuffers() { return readBuffers; }
    simdjson::dom::parser& JsonParser() { return jsonParser; }
    intake::TextStorage& Texts() { return textStorage; }
    intake::DecodeState& Decoding() { return decodeState; }
    int16_t InstanceId() const { return context.target.instanceId; }
    link::Link& Link() { return dataServer; }
    const link::Link& Link() const { return dataServer; }
    // The daemon's counters; the link, the slaves and the loops count in them.
    utils::Stats& Stats() { return stats; }
    const utils::Stats& Stats() const { return stats; }
    // Counts one transaction start in the current slot of the arrival ring.
    void RecordActiveServiceCount();
    // Removes the first entry that is this very slave; the others keep their order.
    void RemoveSlave(const intake::Slave* slave);
    // A slave's handshake ends (it began at accept).
    void HandshakeEnded(intake::Slave& slave);

    void AddSlave(std::shared_ptr<intake::Slave> slave);
    const std::vector<std::shared_ptr<intake::Slave>>& Slaves() const { return slaves; }
    const MasterContext& Context() const { return context; }
    const intake::TextStorage& Texts() const { return textStorage; }
    // Called once the listener accepts slaves.
    void OnListening(std::function<void()> handler) { listening = std::move(handler); }
    // Whether the listener accepts slaves.
    bool Accepting() const { return accepting; }

  private:
    // A slave's handshake begins, at accept. Past kMaxHandshakingSlaves the oldest slave still in
    // its handshake is closed.
    void handshakeBegun(intake::Slave& slave);
    // The server's requests that the slaves and the text storage answer.
    void answerServerRequests();
    // The server's request for the details of one running transaction: relayed to every slave that
    // runs that transaction.
    void relayActiveServiceDetail(uint32_t requestId, const base::Type* param);
    // Queues the loops' records built by `build` (AppendRequest) as one snapshot.
    template <typename Build>
    void sendSnapshot(Build build) {
        base::Buffer frames;
        dataServer.Send(link::Link::Entry::Snapshot, frames, [&] { build(frames); });
    }

    // The bodies of the two periodic tasks; a cycle returns false when its loop ends for good.
    asio::awaitable<void> agentLoop();
    asio::awaitable<void> activeServiceLoop();
    // Closes a connection past the bounds at once; counts it and logs at most once a minute.
    void refuseSlave(uid_t user, size_t total);
    bool agentCycle(utils::ProcFs& proc);
    void activeServiceCycle();
    // Appends the request of the running services: all of them, or as many of the longest-running
    // as fit in one request.
    void appendActiveServices(base::Buffer& out, const types::ActiveServicesOfLists& all);

    asio::io_context& io;
    MasterContext context;
    std::string socketPath;
    bool debugMode;

    // Declared before everything that counts in it.
    utils::Stats stats;
    link::Link dataServer;

    // The slaves' read buffers; declared before the slaves, which give theirs back when they go.
    utils::ReadBufferPool readBuffers{utils::kSlaveReadBufferSize, utils::kSpareSlaveReadBuffers};
    std::vector<std::shared_ptr<intake::Slave>> slaves;  // in order of acceptance
    std::list<intake::Slave*> handshaking;               // still in their handshake, oldest first
    // The peer user of every slave, and how many slaves each user has.
    std::unordered_map<const intake::Slave*, uid_t> slaveUsers;
    std::unordered_map<uid_t, size_t> slavesOfUser;
    uint64_t slavesRefused = 0;  // since the last report
    std::chrono::steady_clock::time_point lastRefusalReport;
    uint64_t handshakesCut = 0;  // closed for the bound since `handshaking` was last empty
    std::array<uint64_t, 3> activeServiceCounts{};
    bool activeServicesTrimmed = false;  // the last record sent held only some of the services
    uint64_t activeServiceCountCursor = 0;
    std::chrono::steady_clock::time_point startTime;
    intake::TextStorage textStorage;
    // One parser for every slave parameter. A command uses what it parsed before it first
    // suspends, so no other slave's parse can pull the document from under it.
    simdjson::dom::parser jsonParser;
    // What profile decoding reuses, likewise used by one command at a time.
    intake::DecodeState decodeState;
    std::function<void()> listening;
    bool accepting = false;
};

// Reads the configuration, builds the master, starts the link's supervisor and runs the listener.
// Ends only by throwing a start-up failure, which the caller logs.
// SIGHUP arrives on `hangups` (subscribed before the start, so that none ends the process).
// `periods` are the fixed ones except in the test build of the entry point.
// Set while the master runs: what the daemon's stop asks of it before it exits.
struct StopHook {
    // Whether the agents' commands sent so far have all been taken; the stop waits for it a
    // little, so that what an agent handed over before the stop is kept with the rest.
    std::function<bool()> taken;
    // Keeps what waits for the data server.
    std::function<void()> keep;
};

asio::awaitable<void> StartAgent(std::string configPath, std::string instName,
                                 std::string agentVersion, std::string socketPath, bool debugMode,
                                 int16_t processorCount, asio::signal_set& hangups,
                                 Periods periods = {}, SlaveLimits slaveLimits = {},
                                 StopHook* onStop = nullptr);

// Removes the agent socket at `path` if it is the one this process created (same device and
// inode); any other file there is left alone.
void RemoveCreatedSocket(const std::string& path);

}  // namespace tolvaren::agent
