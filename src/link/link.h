#pragma once

// The data-server link: the one connection to the data server, the session it carries, the record
// queue with its outage policy, and the task that supervises them.
//
// The supervisor (`Supervise`) makes every move: connect, preface, session request, session
// response, install the session, serve until it breaks, tear it down, wait, and again. Nothing else
// connects, installs or tears down: the connection's reading task and writer only record what they
// saw (an answer, a break) and wake the supervisor. Senders hand their frames to the record queue
// and go on; nothing that sends waits for the network.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "link/loss_report.h"
#include "link/record_queue.h"
#include "protocol/frame.h"
#include "protocol/outgoing.h"
#include "protocol/protocol.h"
#include "protocol/tls.h"
#include "protocol/types/base/base.h"
#include "utils/stats.h"
#include "utils/task_group.h"

namespace tolvaren::link {

// Where the link connects and as whom; a reload may change it.
struct Target {
    std::string host;
    int64_t port = 0;
    int16_t domainId = 0;
    int16_t instanceId = 0;
    protocol::TlsSettings tls;

    bool operator==(const Target&) const = default;
};

// What the session request tells of this daemon besides the target; fixed for the process.
struct Identity {
    std::string instName;
    std::string agentVersion;
    std::string configPath;
    int16_t processorCount = 0;
};

// Before the first attempt after a session broke, a wait drawn from 0 to this: the daemons of a
// fleet whose data server came back do not all reconnect, and flush their queues, at one instant.
inline constexpr std::chrono::milliseconds kReconnectSpread = std::chrono::seconds(2);
// Each wait after a failed attempt is lengthened by a time drawn from 0 to this (a tenth of the
// 10-second wait), for the same reason.
inline constexpr std::chrono::milliseconds kRetrySpread = std::chrono::seconds(1);
// While a swollen record queue drains, it is looked at this often to give its memory back.
inline constexpr std::chrono::seconds kDrainCheckPeriod{1};

struct Timing {
    // After a failed attempt to set up the link.
    std::chrono::milliseconds retryDelay = std::chrono::seconds(10);
    std::chrono::milliseconds retrySpread = kRetrySpread;
    std::chrono::milliseconds reconnectSpread = kReconnectSpread;
    std::chrono::milliseconds keepAlive = protocol::kKeepAlivePeriod;
    std::chrono::milliseconds lossReport = kLossReportPeriod;
};

// What the link is made with.
struct Settings {
    Target target;
    Identity identity;
    Timing timing;
    // Bytes of slaves' commands kept while there is no session; 0 drops them.
    size_t outageBufferBytes = 0;
    // Where commands that do not fit in memory are kept on disk; none: memory only.
    std::optional<SpoolSettings> spool;
};

// At stop, the commands waiting in memory are written to the spool for at most this long: a
// service manager waits some seconds before it kills, and the queue's bound fits well within.
inline constexpr std::chrono::seconds kStopKeepTimeout{3};
// The spool's memory block is written out and synced this often: what a power loss can cost.
inline constexpr std::chrono::seconds kSpoolFlushPeriod{1};

class Link {
  public:
    // Whose frames are handed over: a slave's command is kept across an outage (dropped and
    // counted when the queue is full); a snapshot of the loops goes only with a session, since it
    // describes a moment that passes.
    enum class Entry { Command, Snapshot };
    using AssignedIdHandler = std::function<void(int16_t)>;

    // Counts in `counters`, which must outlive the link.
    Link(asio::io_context& ioContext, utils::Stats& counters, Settings initial);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Answers to server requests that the rest of the daemon gives; set before Supervise.
    void SetRequestHandler(protocol::CommandCategory category, protocol::CommandMethod method,
                           protocol::ZerazHandler handler);
    // Called with an instance id the data server assigned.
    void OnAssignedInstanceId(AssignedIdHandler handler) { assignedId = std::move(handler); }

    // Starts the supervisor and the spool's keeper, which the link owns.
    void Start();
    // Stop, then waits until both of Start's tasks have ended.
    asio::awaitable<void> End();
    // The supervising task, until Stop. Never throws.
    asio::awaitable<void> Supervise();
    // Opens the spool (when there is one), then writes it out each second and tries it again after
    // a disk fault, until Stop. Never throws.
    asio::awaitable<void> KeepSpool();
    // At the daemon's stop: what waits in memory goes to the spool (logged). Never suspends.
    void KeepForStop();
    // Gives up the connections and ends the supervisor.
    void Stop();
    // Moves the link to a new target: a session or an attempt is left like a broken one, and the
    // supervisor connects to the new target at once.
    void Retarget(const Target& target);

    // ---- For senders ----
    bool HasSession() const { return session && !session->Broken(); }
    // Whether a slave's commands are carried out now: with a session, or with an outage queue to
    // keep their records in until the next one.
    bool AcceptsCommands() const { return HasSession() || queue.KeepsCommands(); }
    // Whether the session's writer has more than one write's worth waiting: slaves then let it run
    // after each command, so that the daemon's own intake cannot outrun a data server that keeps
    // up.
    bool WriterBehind() const { return HasSession() && queue.Behind(); }
    // Hands the frames that `build` appends to `frames` (a buffer given by the link) to the link
    // as one entry. What `build` appended before it threw still goes, then its failure is thrown,
    // as if each record had been sent alone. A command's `owner` is charged for it while it waits
    // (see RecordQueue::PushCommand). Never suspends.
    template <typename Build>
    void Send(Entry entry, base::Buffer& frames, Build build, protocol::Owner owner = {});
    // Answers a server request on the current session; without one the answer is dropped.
    void Answer(uint32_t requestId, const base::Type& param);

    // ---- For operators ----
    const RecordQueue& Queue() const { return queue; }
    // Whether slaves' commands are being dropped for want of room (lately).
    bool DroppingCommands() const { return losses.Dropping(); }
    // "host:port" of the data server, as configured.
    std::string Address() const;

  protected:
    // Protected, not private: the fuzz targets make a connection current, or leave it waiting for
    // its session response, without the connection procedure.
    void install(std::shared_ptr<protocol::ZerazProtocol> p);
    void sessionAnswered(protocol::ZerazProtocol& p, const base::Type* param);
    void registerHandlers(protocol::ZerazProtocol& p);
    // Leaves `p` waiting for its session response.
    void awaitAnswerOf(std::shared_ptr<protocol::ZerazProtocol> p) { pending = std::move(p); }
    utils::Stats& counters() { return stats; }
    RecordQueue& records() { return queue; }

  private:
    enum class SessionAnswer { None, Accepted, Refused };

    // The steps of Supervise.
    asio::awaitable<std::shared_ptr<protocol::ZerazProtocol>> connect();
    // The connection of an attempt: TCP, then TLS when the target asks for it. None when either
    // failed (logged and counted).
    asio::awaitable<std::shared_ptr<protocol::ZerazProtocol>> open(const Target& target);
    // The TLS files read afresh at each attempt, so that renewed ones are used without a
    // restart; none when they cannot be used (logged and counted).
    std::shared_ptr<asio::ssl::context> tlsContext(const Target& target);
    // The TLS step of connect: the handshake within kTlsHandshakeTimeout; false when it failed
    // (logged and counted).
    asio::awaitable<bool> secure(const std::shared_ptr<protocol::ZerazProtocol>& p,
                                 std::shared_ptr<asio::ssl::context> context, const Target& target);
    asio::awaitable<SessionAnswer> awaitSession(const std::shared_ptr<protocol::ZerazProtocol>& p,
                                                uint64_t attempt);
    asio::awaitable<void> serve(const std::shared_ptr<protocol::ZerazProtocol>& p,
                                uint64_t attempt);
    void tearDown(const std::shared_ptr<protocol::ZerazProtocol>& p);
    asio::awaitable<void> close(std::shared_ptr<protocol::ZerazProtocol> p);
    asio::awaitable<void> retryWait(uint64_t attempt);
    // Waits a time drawn from 0 to `spread`, unless the target changes or the link stops.
    asio::awaitable<void> spreadWait(uint64_t attempt, std::chrono::milliseconds spread);
    std::chrono::milliseconds draw(std::chrono::milliseconds spread);
    // Waits until something about the link changes, or until `deadline`; false at the deadline.
    asio::awaitable<bool> waitEvent(std::chrono::steady_clock::time_point deadline);
    void wake();

    // What the reading task reports (sessionAnswered, above): the session response.
    SessionAnswer readSessionAnswer(const base::Type* param);
    void enqueue(Entry entry, base::Buffer&& frames, protocol::Owner owner);
    void logSpool(const std::vector<spool::Finding>& found);

    asio::io_context& io;
    utils::Stats& stats;
    Settings settings;
    // Counts the changes of target; an attempt made for an older one is given up.
    uint64_t generation = 0;
    bool stopped = false;
    asio::steady_timer events;  // cancelled whenever something about the link changes
    asio::steady_timer spoolTimer;
    bool spoolWasAvailable = true;

    // The current session, the connection whose session response has not come yet, and what that
    // response said (and the id it assigned, if any).
    std::shared_ptr<protocol::ZerazProtocol> session;
    std::shared_ptr<protocol::ZerazProtocol> pending;
    SessionAnswer answer = SessionAnswer::None;
    std::optional<std::string> refusal;
    std::optional<int16_t> assigned;

    LossReport losses;
    RecordQueue queue;
    std::minstd_rand random;
    std::vector<std::pair<uint32_t, protocol::ZerazHandler>> requestHandlers;
    AssignedIdHandler assignedId;
    utils::TaskGroup tasks;  // Start's
};

template <typename Build>
void Link::Send(Entry entry, base::Buffer& frames, Build build, protocol::Owner owner) {
    if (entry == Entry::Snapshot && !HasSession()) return;
    frames = queue.SpareBuffer();
    std::exception_ptr failure;
    try {
        build();
    } catch (...) {
        failure = std::current_exception();
    }
    enqueue(entry, std::move(frames), owner);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tolvaren::link
