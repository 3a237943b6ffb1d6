#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "agent/intake/budget.h"
#include "agent/intake/commands.h"
#include "protocol/outgoing.h"
#include "protocol/types/active_services.h"
#include "protocol/types/base/base.h"
#include "protocol/types/db_connection.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/text_record.h"
#include "protocol/types/transaction.h"
#include "utils/buffered_reader.h"
#include "utils/event_loop.h"
#include "utils/stats.h"
#include "utils/task_group.h"

namespace tolvaren::profile {
class Data;
}

namespace tolvaren::link {
class Link;
}

namespace tolvaren::intake {

struct SlaveCommons;

// The only version of the slave link.
inline constexpr uint64_t ProtocolVersion = 1;

// One connected language agent: its connection, its task and what it last reported.
class Slave : public std::enable_shared_from_this<Slave> {
  public:
    using Socket = asio::local::stream_protocol::socket;

    Slave(SlaveCommons& shared, Socket conn);

    // The slave's task: handshake, then one command at a time until the slave is gone. On every
    // way out the slave leaves the registry, its writer is ended and its connection closed.
    asio::awaitable<void> Handle();

    // Asks the slave for the details of one running transaction. Returns false when the request
    // could not be queued; a failed write is not reported.
    bool RequestActiveServiceDetail(int64_t txid, uint32_t requestId);

    // Closes the connection of a slave still in its handshake, which then fails quietly.
    void CutHandshake();
    // Closes the connection: the slave's task ends at its next read.
    void Close();

    int32_t Pid() const { return pid; }
    // The process id of the process that connected, as the kernel gives it in the daemon's own
    // pid namespace; 0 when unknown or outside that namespace. An agent in a container reports
    // the id it has in its own namespace, which names another process (or none) here.
    int32_t PeerPid() const { return peerPid; }
    // Every command the agent has sent so far is carried out: the slave waits for the next one
    // with nothing read and left undone (or its handshake is not over).
    bool AtRest() const { return !handshaken || (betweenCommands && reader.AtRest()); }
    // Counts the slave's waits for its socket: one that rests in the same wait as at an earlier
    // look has been passed over by the event loop since, so its socket had nothing more.
    uint64_t Waits() const { return reader.Waits(); }
    // What the slave last reported; written only by its own task.
    const types::DBConnection& DBConnections() const { return dbConnections; }
    const std::vector<types::ActiveService>& ActiveServices() const { return activeServices; }

  private:
    asio::awaitable<bool> handshake();
    // The handshake within kSlaveHandshakeTimeout, its failure logged.
    asio::awaitable<bool> handshakeInTime();
    // Reads the next command name into command; empty at the end of the stream.
    asio::awaitable<void> readCmd();
    // Reads the parameter into param. Throws when its length cannot be read or is over the bound;
    // a body cut short leaves param empty, which decodes as all fields zero.
    asio::awaitable<void> readParam();
    // Reads the parameter's length and passes over its body, with the same failures as
    // readParam.
    asio::awaitable<void> ignoreParam();
    asio::awaitable<uint32_t> readParamLength();
    asio::awaitable<void> dropParam();
    // Asks the budget for `bytes` more, letting the other tasks run while a connection closed to
    // make room goes. False when this slave was closed for it instead.
    asio::awaitable<bool> holdMore(size_t bytes);
    // Gives the parameter's buffer back, and the budget what it held.
    void freeParam();
    // Throws when the budget closed this slave; the budget has told of it.
    void throwIfClosedForMemory() const;
    asio::awaitable<bool> routeCommand();
    // Carries out the routed command command; throws its failure.
    asio::awaitable<bool> dispatchCommand();
    asio::awaitable<void> recordTextCommand();
    asio::awaitable<void> activeDetailCommand();
    asio::awaitable<void> recordMetricCommand();
    asio::awaitable<void> activeServiceCommand();
    asio::awaitable<void> endTransactionCommand();
    asio::awaitable<void> startTransactionCommand();
    // Logs that the current command was skipped, and why.
    void skipCommand(std::string_view why) const;

    using Handler = asio::awaitable<void> (Slave::*)();
    static const std::array<Handler, size_t(CommandId::Unknown)> kHandlers;

    // Looks the text up in the text storage and appends its record to the command's frames, ahead
    // of the record that refers to it; returns the text's hash. Never suspends, so the profile
    // decoder can call it while it walks the parsed parameter.
    int32_t recordText(uint8_t recordType, std::string_view text);
    // Appends the profile's request with as many of its entries, in order, as fit in one request;
    // returns how many.
    size_t appendProfileThatFits(profile::Data& data);
    // Appends the profile (trimmed to fit, with a warning) and then the transaction.
    void appendTransaction(profile::Data& data, const types::Transaction& transaction);
    // Hands the frames that `build` appends to `frames` to the link as one command (Link::Send).
    template <typename Build>
    void sendCommand(Build build);

    bool requestSlaveAgent(std::string_view name, std::string_view json);
    asio::awaitable<void> flushOutgoing();

    SlaveCommons& commons;
    link::Link& link;  // where the slave's records go
    utils::Stats& stats;
    utils::Turns& turns;  // told of the agents' input, so that the event loop gathers it
    int32_t pid = 0;
    int32_t peerPid = 0;
    // What the slave's commands are charged to while they wait in the record queue.
    protocol::Owner queueOwner;
    bool handshakeCut = false;
    bool handshaken = false;
    bool betweenCommands = false;
    types::DBConnection dbConnections;
    std::vector<types::ActiveService> activeServices;

    Socket connection;
    // What the budget counts of this slave: its parameter's buffer and its services' list.
    MemoryBudget::Account memory;
    size_t paramHeld = 0;
    size_t servicesHeld = 0;
    utils::BufferedReader<Socket> reader;
    std::string command;   // the current command's name, reused between commands
    std::string param;     // the current command's parameter, likewise
    base::Buffer frames;   // the current command's requests to the data server, until handed over
    std::string outgoing;  // requests waiting to be written to the slave
    bool writing = false;
    utils::TaskGroup writer;  // writes `outgoing`; ended before the task that owns the slave
    // The command of the name in `command`.
    CommandId commandId = CommandId::Unknown;
};

std::shared_ptr<Slave> NewSlave(SlaveCommons& shared, Slave::Socket conn);

}  // namespace tolvaren::intake
