#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include "agent/intake/budget.h"
#include "utils/task_group.h"

namespace tolvaren::intake {

struct SlaveCommons;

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

// The bounds above and the memory budget; the test build may lower them.
struct SlaveLimits {
    size_t total = kMaxSlaveConnections;
    size_t perUser = kMaxSlaveConnectionsPerUser;
    MemoryBounds memory;
};

struct ListenerSettings {
    std::string path;
    // Who may connect: the socket's permission bits and group (empty: the daemon's).
    uint32_t mode = 0777;
    std::string group;
    SlaveLimits limits;
};

// The agent socket and admission: the bind, the bounds per user and in all, the refusals, and the
// slaves' tasks, which it owns.
class Listener {
  public:
    Listener(asio::io_context& ioContext, SlaveCommons& shared, ListenerSettings given);
    // Removes the socket it bound, if that file is still there.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds and listens, with the mode and group configured. Throws a start-up failure.
    void Open();
    // Accepts slaves until End.
    void Start();
    // Stops accepting, ends every slave's task, and removes the socket.
    asio::awaitable<void> End();
    // Whether slaves are accepted: from Start until End.
    bool Accepting() const { return acceptsSlaves; }

  private:
    // The agent socket's file as bind made it; only that file is ever removed.
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
    };

    asio::awaitable<void> acceptLoop();
    // Closes a connection past the bounds at once; counts it and logs at most once a minute.
    void refuse(uid_t user, size_t total);
    void removeSocket();

    asio::io_context& io;
    SlaveCommons& commons;
    ListenerSettings settings;
    asio::local::stream_protocol::acceptor acceptor;
    std::optional<FileIdentity> created;
    uint64_t refused = 0;  // since the last report
    std::chrono::steady_clock::time_point lastRefusalReport;
    utils::TaskGroup accepting;  // the accept loop
    utils::TaskGroup slaves;     // one task per slave
    bool acceptsSlaves = false;
};

}  // namespace tolvaren::intake
