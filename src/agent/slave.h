#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "protocol/types/active_services.h"
#include "protocol/types/base/base.h"
#include "protocol/types/db_connection.h"
#include "utils/buffered_reader.h"

namespace tolvaren::agent {

class Master;

// The only version of the slave link.
inline constexpr uint64_t ProtocolVersion = 1;

// One connected language agent: its connection, its task and what it last reported.
class Slave : public std::enable_shared_from_this<Slave> {
public:
    using Socket = asio::local::stream_protocol::socket;

    Slave(Master& master, Socket conn);

    // The slave's task: handshake, then one command at a time until the slave is gone. On every
    // way out the slave leaves the master's list, then its connection is closed.
    asio::awaitable<void> handle();

    // Asks the slave for the details of one running transaction. Returns false when the request
    // could not be queued; a failed write is not reported.
    bool RequestActiveServiceDetail(int64_t txid, uint32_t requestId);

    Master& master;
    int32_t pid = 0;
    // What the slave last reported; written only by its own task.
    types::DBConnection dbConnections;
    std::vector<types::ActiveService> activeServices;

private:
    asio::awaitable<bool> handshake();
    asio::awaitable<std::string> readCmd();
    // Reads the parameter into param_. Throws when its length cannot be read or is over the bound;
    // a body cut short leaves param_ empty, which decodes as all fields zero.
    asio::awaitable<void> readParam();
    asio::awaitable<void> dropParam();
    asio::awaitable<bool> routeCommand(const std::string& name);
    // Carries out one routed command; throws its failure.
    asio::awaitable<bool> dispatchCommand(const std::string& name);
    asio::awaitable<void> recordTextCommand();
    asio::awaitable<void> activeDetailCommand();
    asio::awaitable<void> recordMetricCommand();
    asio::awaitable<void> activeServiceCommand();
    asio::awaitable<void> endTransactionCommand();
    asio::awaitable<void> startTransactionCommand();

    // Looks the text up in the text storage and queues its record in `pendingTexts`, to be sent
    // ahead of the record that refers to it; returns the text's hash. Never suspends, so the
    // profile decoder can call it while it walks the parsed parameter.
    int32_t RecordText(uint8_t recordType, std::string_view text);
    std::vector<base::Buffer> pendingTexts;

    bool requestSlaveAgent(std::string_view name, std::string_view json);
    asio::awaitable<void> flushOutgoing();

    Socket conn_;
    utils::BufferedReader<Socket> reader_;
    std::string param_;     // the current command's parameter, reused between commands
    std::string outgoing_;  // requests waiting to be written to the slave
    bool writing_ = false;
};

std::shared_ptr<Slave> NewSlave(Master& master, Slave::Socket conn);

}  // namespace tolvaren::agent
