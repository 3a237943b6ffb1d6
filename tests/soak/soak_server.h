#pragma once

// The soak's data server: one thread that listens on a fixed port, answers the session request,
// checks every frame it receives, asks the daemon things now and then, and can be killed in
// several ways and brought back on the same port.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/stand_in.h"
#include "soak/frame_check.h"

namespace tolvaren::soak {

using Clock = std::chrono::steady_clock;

struct ServerRequest {
    enum class Kind { Reset, Config, Detail } kind;
    Clock::time_point sent;
    int64_t txid = 0;  // of a detail request
    bool answered = false;
};

// How the server treats one connection that it leaves silent.
enum class Silence {
    None,
    NoPreface,  // accepted, and never a byte sent
    NoAnswer,   // the preface sent, the session request never answered
};

// One accepted connection, kept after it ends for the final checks.
struct Connection {
    int fd = -1;
    size_t index = 0;     // in order of acceptance
    size_t instance = 0;  // which start of the server accepted it
    Clock::time_point accepted;
    std::optional<Clock::time_point> sessionAccepted;  // when the session response went out
    std::optional<Clock::time_point> stalled;          // when reading stopped
    std::optional<Clock::time_point> sessionRequested;
    Silence silence = Silence::None;
    bool frozen = false;  // neither read nor written any more, and not closed (half-open)
    std::optional<Clock::time_point> ended;
    bool killedHere = false;
    bool endedByPeer = false;
    size_t partialAtEnd = 0;  // bytes of a frame cut off by the end
    tools::DaemonStream stream;
    std::unordered_set<uint32_t> streamIds;
    std::vector<TaggedPart> parts;             // tagged frames, in order of arrival
    std::vector<Clock::time_point> partTimes;  // when each arrived
    std::map<uint32_t, ServerRequest> requests;
    Clock::time_point nextRequest;
    uint64_t frames = 0;
    uint64_t bytes = 0;
};

struct ServerStats {
    uint64_t frames = 0;
    uint64_t bytes = 0;
    uint64_t keepAlives = 0;
    uint64_t sqlTexts = 0;
    std::map<uint32_t, uint64_t> recordsByKind;
    uint64_t midFrameKills = 0;
    uint64_t killsBeforeResponse = 0;
    uint64_t silentPrefaces = 0;  // connections left without a preface
    uint64_t silentAnswers = 0;   // session requests left unanswered
    uint64_t freezes = 0;
    uint64_t frozenUnreadMax = 0;  // bytes a half-open connection held unread when dropped
    uint64_t assignedIds = 0;
    int16_t lastAssignedId = 0;
};

class SoakServer {
  public:
    explicit SoakServer(uint32_t seed);
    ~SoakServer();

    uint16_t Port() const { return port; }

    // Each runs on the server's thread and returns once done.
    void Up();
    // Closes the listener and every connection at once, like a crash: a reset when `reset`. With
    // `relisten` a new listener opens in the same step, a server restarted at once.
    void Kill(bool reset, bool relisten = false);
    // A kill that happens as soon as a frame has been received only in part.
    void KillMidFrame(bool reset, bool relisten);
    // Stops reading the current connection; the daemon's writes back up.
    void Stall();
    // The next session request is not answered: the server dies on receiving it.
    void DieOnSessionRequest();
    // The next connection is accepted and left silent, open until the daemon closes it.
    void SilentNext(Silence how);
    // The current connection goes half-open: the server stops reading it and sending on it, and
    // keeps it open, until the daemon connects again; then it is dropped with what it holds
    // unread, as a dead peer's would be.
    void Freeze();

    size_t Connections() const;
    size_t Sessions() const;  // session responses sent
    size_t OpenConnections() const;
    size_t MaxOpenConnections() const;
    size_t KillsBeforeResponse() const;
    size_t Kills() const;
    size_t SilentGivenUp() const;  // silent connections the daemon closed
    bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

    // After Stop: everything that was received.
    void Stop();
    const std::vector<std::unique_ptr<Connection>>& All() const { return connections; }
    const ServerStats& Stats() const { return stats; }
    const std::vector<std::string>& Errors() const { return errors; }
    uint64_t ErrorCount() const { return errorCount; }

  private:
    void run();
    void runControl();
    void accept();
    void receive(Connection& c);
    void consume(Connection& c);
    void frame(Connection& c, const uint8_t* data, size_t size);
    void addPart(Connection& c, const TaggedPart& part);
    void answerSession(Connection& c, uint32_t requestId);
    void sendRequest(Connection& c);
    void send(Connection& c, std::span<const uint8_t> bytes);
    void endConnection(Connection& c, bool reset);
    void killNow(bool reset, bool relisten = false);
    void listen();
    void error(const Connection& c, const std::string& what);
    void post(std::function<void()> op);

    std::mt19937 generator;
    uint16_t port = 0;
    int listener = -1;
    size_t instance = 0;
    int wakeRead = -1;
    int wakeWrite = -1;
    bool stop = false;
    bool stalled = false;
    std::optional<std::pair<bool, bool>> killMidFrame;  // armed: reset, relisten
    bool dieOnSessionRequest = false;
    Silence silentNext = Silence::None;
    uint32_t nextServerRequestId = 1;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::function<void()>> pendingOps;
    size_t opsDone = 0;
    size_t opsPosted = 0;
    size_t connectionCount = 0;
    size_t sessionCount = 0;
    size_t openCount = 0;
    size_t maxOpen = 0;
    size_t killsBeforeResponse = 0;
    size_t kills = 0;
    size_t silentGivenUp = 0;

    // Only the server thread touches these until Stop.
    std::vector<std::unique_ptr<Connection>> connections;
    ServerStats stats;
    std::vector<std::string> errors;
    uint64_t errorCount = 0;

    std::thread serverThread;
};

}  // namespace tolvaren::soak
