#include "agent/intake/slave.h"

#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "agent/intake/commons.h"
#include "link/link.h"
#include "protocol/slave_message.h"
#include "utils/bounds.h"
#include "utils/failure.h"
#include "utils/json_binding.h"
#include "utils/log.h"
#include "utils/peer_credentials.h"
#include "utils/stats.h"
#include "utils/watchdog.h"

namespace tolvaren::intake {

namespace {

// A slave whose commands are already buffered is carried out without suspending; it lets the other
// tasks run (and the event loop look at sockets, timers and signals) after this many commands or
// this much time, whichever comes first. Every task that is ready runs before the event loop looks
// again, so these keep a signal or another slave waiting at most a few milliseconds per busy slave.
constexpr uint32_t kCommandsBetweenYields = 64;
constexpr auto kSliceBetweenYields = std::chrono::milliseconds(1);

struct Handshake {
    uint64_t version = 0;
    int32_t pid = 0;
};

const utils::Table<Handshake> kHandshakeTable{
    {"version", &Handshake::version},
    {"pid", &Handshake::pid},
};

// The peer user the connection's memory is charged to; unknown ones share one account.
uid_t PeerUser(const Slave::Socket& connection) {
    const std::optional<utils::PeerCredentials> peer =
        utils::PeerOf(const_cast<Slave::Socket&>(connection).native_handle());
    return peer ? peer->uid : static_cast<uid_t>(-1);
}

}  // namespace

Slave::Slave(SlaveCommons& shared, Socket conn)
    : commons(shared),
      link(shared.link),
      stats(shared.stats),
      turns(asio::use_service<utils::Turns>(
          asio::query(conn.get_executor(), asio::execution::context))),
      connection(std::move(conn)),
      memory(shared.budget, PeerUser(connection), [this] { Close(); }),
      reader(connection, shared.readBuffers),
      writer(connection.get_executor()) {
    dbConnections.InstanceId = shared.instanceId;
    if (const std::optional<utils::PeerCredentials> peer =
            utils::PeerOf(connection.native_handle())) {
        peerPid = static_cast<int32_t>(peer->pid);
        queueOwner.user = peer->uid;
    } else {
        queueOwner.user = static_cast<uint32_t>(-1);
    }
    queueOwner.connection = ++shared.connectionsNumbered;
}

std::shared_ptr<Slave> NewSlave(SlaveCommons& shared, Slave::Socket conn) {
    return std::make_shared<Slave>(shared, std::move(conn));
}

asio::awaitable<void> Slave::readCmd() {
    command.clear();
    uint8_t length = 0;
    if (!reader.TryReadExact(&length, 1) && !co_await reader.ReadExact(&length, 1)) co_return;
    command.resize(length);
    if (!reader.TryReadExact(command.data(), length) &&
        !co_await reader.ReadExact(command.data(), length)) {
        command.clear();
    }
}

asio::awaitable<uint32_t> Slave::readParamLength() {
    uint8_t field[protocol::SlaveParamLengthBytes];
    if (!reader.TryReadExact(field, sizeof field) &&
        !co_await reader.ReadExact(field, sizeof field)) {
        throw utils::Failure("failed to read the parameter length from slave");
    }
    const uint32_t length = protocol::SlaveParamLength(field);
    if (length > utils::kMaxSlaveParamLength) {
        throw utils::Failure(fmt::format("slave parameter of {} bytes is over the limit of {}",
                                         length, utils::kMaxSlaveParamLength));
    }
    co_return length;
}

asio::awaitable<void> Slave::ignoreParam() {
    // Passed over in the read buffer: a parameter nobody decodes need not be copied.
    co_await reader.Skip(co_await readParamLength());
}

asio::awaitable<void> Slave::readParam() {
    const uint32_t length = co_await readParamLength();
    // Room behind the text lets the JSON parser read it in place. Memory follows the bytes that
    // arrive rather than the length announced, so a slave that announces a long parameter and
    // stalls holds no more than it sent, and each growth is asked of the budget first.
    constexpr size_t kPadding = 64;
    // The buffer keeps its size from the last parameter, so that bytes about to be read over are
    // not zero-filled first (a parameter of the usual size costs no filling at all).
    size_t have = 0;
    while (have < length) {
        const size_t step = std::min<size_t>(length - have, std::max(have, utils::kSlaveParamStep));
        // The step doubles what is held, so the buffer grows geometrically.
        if (param.size() < have + step) {
            const size_t need = have + step + kPadding;
            if (need > param.capacity()) {
                // A string that grows takes at least twice what it had.
                const size_t grown = std::max(need, 2 * param.capacity());
                if (!co_await holdMore(grown - std::min(grown, paramHeld))) {
                    freeParam();
                    throwIfClosedForMemory();
                }
                paramHeld = std::max(paramHeld, grown);
                param.reserve(need);
            }
            param.resize(have + step);
        }
        if (!reader.TryReadExact(param.data() + have, step) &&
            !co_await reader.ReadExact(param.data() + have, step)) {
            if (memory.Closed()) {
                freeParam();
                throwIfClosedForMemory();
            }
            param.clear();
            co_return;
        }
        have += step;
    }
    param.resize(length);
}

asio::awaitable<bool> Slave::holdMore(size_t bytes) {
    for (;;) {
        switch (memory.Ask(bytes)) {
            case MemoryBudget::Verdict::Granted:
                co_return true;
            case MemoryBudget::Verdict::Refused:
                co_return false;
            case MemoryBudget::Verdict::AskAgain:
                break;
        }
        co_await asio::post(connection.get_executor(), asio::use_awaitable);
    }
}

void Slave::freeParam() {
    std::string().swap(param);
    memory.Release(paramHeld);
    paramHeld = 0;
}

void Slave::throwIfClosedForMemory() const {
    if (memory.Closed()) throw utils::Failure("slave connection closed for the memory it held");
}

asio::awaitable<void> Slave::dropParam() {
    uint8_t field[protocol::SlaveParamLengthBytes];
    if (!co_await reader.ReadExact(field, sizeof field))
        throw utils::Failure("failed to read the parameter length from slave");
    co_await reader.Skip(protocol::SlaveParamLength(field));
}

asio::awaitable<bool> Slave::handshake() {
    co_await readCmd();
    if (command != protocol::SlaveCommandHandshake) co_return false;
    try {
        co_await readParam();
    } catch (const utils::Failure&) {
        co_return false;
    }
    Handshake h;
    utils::Bind(commons.jsonParser, param, kHandshakeTable, h);
    if (h.version != ProtocolVersion) co_return false;
    pid = h.pid;
    co_return true;
}

void Slave::CutHandshake() {
    handshakeCut = true;
    Close();
}

void Slave::Close() {
    if (connection.is_open()) turns.Forget(connection.native_handle());
    std::error_code ignored;
    connection.close(ignored);
}

asio::awaitable<bool> Slave::handshakeInTime() {
    // The deadline closes the socket, which fails the read the handshake waits in. A handshake
    // read whole just before the socket was closed does not count either.
    utils::Watchdog deadline(connection.get_executor());
    deadline.Arm(utils::kSlaveHandshakeTimeout, [this] {
        std::error_code ignored;
        connection.close(ignored);
    });
    const bool accepted = co_await handshake();
    deadline.Disarm();
    commons.registry.HandshakeEnded(*this);
    if (deadline.Fired()) {
        utils::LogWarningf("slave handshake timed out after {} sec",
                           utils::kSlaveHandshakeTimeout.count());
        co_return false;
    }
    if (handshakeCut) co_return false;     // counted in the registry's line about the bound
    if (memory.Closed()) co_return false;  // told by the budget
    if (!accepted) {
        stats.DecodeFailed(utils::Link::Slave);
        utils::LogError("slave occur error in handshake");
    }
    co_return accepted;
}

asio::awaitable<void> Slave::Handle() {
    auto self = shared_from_this();
    // The owner's cancellation cuts the wait at hand short (as a closed socket does), and the way
    // out below still runs: it ends the writer and leaves the registry.
    co_await asio::this_coro::throw_if_cancelled(false);
    try {
        if (co_await handshakeInTime()) {
            utils::Logf("slave connected(pid: {})\n", pid);
            handshaken = true;
            memory.SetPid(pid);
            auto sliceStart = std::chrono::steady_clock::now();
            uint32_t sliceCommands = 0;
            uint64_t sliceWaits = reader.Waits();
            for (;;) {
                // One busy slave cannot hold up the rest. A slave that waited for its socket since
                // has let the others run, so its slice starts again without a yield: a slave
                // sending one command at a time costs no extra turn of the event loop.
                const auto now = std::chrono::steady_clock::now();
                if (reader.Waits() != sliceWaits) {
                    sliceWaits = reader.Waits();
                    sliceStart = now;
                    sliceCommands = 0;
                }
                if (++sliceCommands >= kCommandsBetweenYields ||
                    now - sliceStart > kSliceBetweenYields || link.WriterBehind()) {
                    co_await asio::post(connection.get_executor(), asio::use_awaitable);
                    sliceStart = std::chrono::steady_clock::now();
                    sliceCommands = 0;
                    sliceWaits = reader.Waits();
                }
                if (memory.Closed()) break;
                commons.AfterParameter(param.size());
                // A slave that has sent all it had gives back a parameter's buffer beyond the
                // little one of a usual command: idle connections hold next to nothing, whatever
                // they once sent; a busy one keeps a larger one from one command to the next.
                if (param.capacity() > (reader.Buffered() ? utils::kSlaveParamKeepCapacity
                                                          : utils::kSlaveParamRestCapacity))
                    freeParam();
                betweenCommands = true;
                co_await readCmd();
                betweenCommands = false;
                if (!command.empty()) turns.Took(connection.native_handle());
                commandId = CountCommand(stats, command);
                if (link.AcceptsCommands()) {
                    if (!co_await routeCommand()) break;
                    continue;
                }
                if (command.empty()) {
                    utils::Logf("slave disconnected(pid: {})", pid);
                    break;
                }
                stats.Drop(utils::DropCause::NoSession);
                co_await dropParam();
            }
        }
    } catch (const utils::Failure&) {
        // A parameter length that cannot be read without a session ends the task quietly; the
        // commands routed with a session handle their own failures. Anything else is a fault of
        // the daemon, for the task's wrapper.
    }
    commons.registry.HandshakeEnded(*this);
    commons.registry.Remove(this);
    Close();
    freeParam();
    std::vector<types::ActiveService>().swap(activeServices);
    memory.Release(servicesHeld);
    servicesHeld = 0;
    co_await writer.Stop();
}

bool Slave::RequestActiveServiceDetail(int64_t txid, uint32_t requestId) {
    return requestSlaveAgent(protocol::SlaveCommandActiveDetail,
                             fmt::format(R"({{"txid":{},"request_id":{}}})", txid, requestId));
}

bool Slave::requestSlaveAgent(std::string_view name, std::string_view json) {
    if (outgoing.size() + 1 + name.size() + protocol::SlaveParamLengthBytes + json.size() >
        utils::kMaxSlaveOutgoingBytes)
        return false;
    protocol::AppendSlaveMessage(outgoing, name, json);
    if (!writing) {
        writing = true;
        // Holds the slave, so that a writer still running never outlives it.
        writer.Spawn(
            [](std::shared_ptr<Slave> self) -> asio::awaitable<void> {
                co_await self->flushOutgoing();
            }(shared_from_this()),
            "slave writer");
    }
    return true;
}

// Whole requests only: a request is appended to `outgoing` in one piece and written in order.
asio::awaitable<void> Slave::flushOutgoing() {
    std::string chunk;
    while (!outgoing.empty()) {
        chunk.clear();
        chunk.swap(outgoing);
        auto [ec, n] = co_await asio::async_write(
            connection, asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) {
            outgoing.clear();
            break;
        }
    }
    writing = false;
}

// Commands and their handling live in router.cpp.

}  // namespace tolvaren::intake
