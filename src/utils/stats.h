#pragma once

// The daemon's own counters, for operators (the metrics endpoint and the service manager's status
// line). Plain integers: everything runs on one thread, and an increment on the hot path must cost
// no more than the add itself. The master owns the one set of the daemon and hands it to whoever
// counts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <string_view>

namespace tolvaren::utils {

// Kinds of record written to the data server; the names are the labels the endpoint shows.
enum class RecordKind : uint8_t {
    Session,
    Text,
    RealtimeMetric,
    CpuTime,
    DbConnection,
    GcTime,
    GcCount,
    GcGenerationTime,
    ActiveServices,
    Profile,
    Transaction,
    Other,  // anything else a request carries (none today; kept so that a new one shows up)
    Count
};
inline constexpr std::array<std::string_view, size_t(RecordKind::Count)> kRecordKindNames = {
    "session",         "text",    "realtime_metric", "cpu_time",
    "db_connection",   "gc_time", "gc_count",        "gc_generation_time",
    "active_services", "profile", "transaction",     "other"};

// Slaves' commands, one count per command of the agents' command table (intake::CommandId), which
// names them; unknown names are counted together.
inline constexpr size_t kCommandKinds = 7;

// Why a slave's command did not reach the record queue whole.
enum class DropCause : uint8_t {
    NoSession,  // no session and no outage queue: the parameter was skipped
    QueueFull,  // the record queue had no room for it
    Refused,    // a record over the request size limit (the frames before it still went)
    Failed,     // any other failure of the command (ends the slave's link)
    Stop,       // waiting at stop, and the spool could not keep it
    Count
};
inline constexpr std::array<std::string_view, size_t(DropCause::Count)> kDropCauseNames = {
    "no_session", "queue_full", "refused", "failed", "stop"};

// Why an attempt to set up the data-server link failed.
enum class LinkFailure : uint8_t {
    Connect,         // no resolved address accepted the connection (or the connect timed out)
    Preface,         // the preface was wrong or the connection ended before it
    SessionRefused,  // the session response refused the session, or could not be read
    Timeout,         // the preface or the session response did not come in time
    Broken,          // the connection broke before the session response came
    Tls,             // TLS could not be set up (see TlsFailure)
    Count
};
inline constexpr std::array<std::string_view, size_t(LinkFailure::Count)> kLinkFailureNames = {
    "connect", "preface", "session_refused", "timeout", "broken", "tls"};

// Why TLS to the data server could not be set up.
enum class TlsFailure : uint8_t {
    Verify,     // the server's certificate was refused (unknown CA, another name, expired)
    Handshake,  // any other failure of the handshake (a plaintext server, no common version)
    Timeout,    // the handshake did not end in time
    Files,      // a CA, certificate or key file could not be read or used
    Count
};
inline constexpr std::array<std::string_view, size_t(TlsFailure::Count)> kTlsFailureNames = {
    "verify", "handshake", "timeout", "files"};

enum class LinkState : uint8_t {
    Connecting,  // connect, preface and session request under way
    Up,          // a session carries records
    Down,        // no session; the next attempt is waiting
    Refused,     // the session was refused: no attempt until the process restarts
    Count
};
inline constexpr std::array<std::string_view, size_t(LinkState::Count)> kLinkStateNames = {
    "connecting", "up", "down", "refused"};

enum class Link : uint8_t { Slave, DataServer, Count };
inline constexpr std::array<std::string_view, size_t(Link::Count)> kLinkNames = {"slave",
                                                                                 "data_server"};

struct Stats {
    std::array<uint64_t, size_t(RecordKind::Count)> recordsSent{};
    uint64_t bytesWritten = 0;   // to the data server, every frame included
    uint64_t framesWritten = 0;  // likewise
    std::array<uint64_t, kCommandKinds> commands{};
    std::array<uint64_t, size_t(DropCause::Count)> dropped{};
    std::array<uint64_t, size_t(LinkFailure::Count)> linkFailures{};
    std::array<uint64_t, size_t(TlsFailure::Count)> tlsFailures{};
    uint64_t sessionsStarted = 0;
    uint64_t sessionsLost = 0;
    LinkState linkState = LinkState::Down;
    std::time_t linkStateSince = std::time(nullptr);  // wall clock, as Prometheus shows times
    uint64_t slavesAccepted = 0;
    // Slave connections closed for what they held, by the bound passed (intake::MemoryBound).
    std::array<uint64_t, 2> slavesClosedForMemory{};
    std::array<uint64_t, size_t(Link::Count)> decodeFailures{};
    bool metricsLoopRunning = false;

    void CountCommand(size_t command) { ++commands[command]; }
    void Drop(DropCause cause) { ++dropped[size_t(cause)]; }
    void Fail(LinkFailure cause) { ++linkFailures[size_t(cause)]; }
    void Fail(TlsFailure cause) {
        ++tlsFailures[size_t(cause)];
        Fail(LinkFailure::Tls);
    }
    void DecodeFailed(Link link) { ++decodeFailures[size_t(link)]; }
    void SetLinkState(LinkState state) {
        if (state == linkState) return;
        linkState = state;
        linkStateSince = std::time(nullptr);
    }
};

// Counts a failed command as refused (a record over the size limit) or failed.
void CountCommandFailure(Stats& stats, const std::exception_ptr& failure);

// Holds `flag` true for the life of a task.
class RunningFlag {
  public:
    explicit RunningFlag(bool& target) : flag(target) { flag = true; }
    ~RunningFlag() { flag = false; }
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;

  private:
    bool& flag;
};

}  // namespace tolvaren::utils
