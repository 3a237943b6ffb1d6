#include "link/link.h"

#include <fmt/format.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/types/session.h"
#include "utils/failure.h"
#include "utils/log.h"
#include "utils/stats.h"
#include "utils/watchdog.h"

namespace tolvaren::link {

using protocol::ZerazProtocol;

Link::Link(asio::io_context& ioContext, utils::Stats& counters, Settings initial)
    : io(ioContext),
      stats(counters),
      settings(std::move(initial)),
      events(ioContext),
      spoolTimer(ioContext),
      losses(ioContext.get_executor(), settings.timing.lossReport),
      queue(counters, settings.outageBufferBytes, settings.spool),
      random(std::random_device{}()),
      tasks(ioContext.get_executor()) {
    queue.SetLossReport(&losses);
}

void Link::Start() {
    tasks.Spawn(KeepSpool(), "spool");
    tasks.Spawn(Supervise(), "link supervisor");
}

asio::awaitable<void> Link::End() {
    // Both tasks end of themselves once stopped: cancelling the supervisor could leave it between
    // disposing of a connection and joining that connection's tasks.
    Stop();
    co_await tasks.Join();
}

Link::~Link() {
    // Closing sockets and cancelling timers fails only when the event loop itself is broken; a
    // destructor cannot help it.
    try {
        Stop();
    } catch (...) {
    }
}

std::string Link::Address() const {
    return protocol::AddressText(settings.target.host, settings.target.port);
}

// ---- The supervising task ----

asio::awaitable<void> Link::Supervise() {
    while (!stopped) {
        // A retarget ends whatever this attempt waits for, and the next one starts at once.
        const uint64_t attempt = generation;
        std::shared_ptr<ZerazProtocol> p = co_await connect();
        if (p) {
            const SessionAnswer said = co_await awaitSession(p, attempt);
            if (said == SessionAnswer::Accepted) {
                install(p);
                co_await serve(p, attempt);
                // Comes before close, which suspends: after a retarget the connection may still be
                // unbroken, and commands sent while it winds down must already see no session.
                tearDown(p);
                co_await close(std::move(p));
                // A dropped session is replaced soon, at a moment of this daemon's own.
                if (attempt == generation && !stopped)
                    co_await spreadWait(attempt, settings.timing.reconnectSpread);
                // Skips retryWait: a link that carried a session waits 0 to 2 seconds by default,
                // not 10 or more.
                continue;
            }
            if (said == SessionAnswer::Refused) {
                stats.Fail(utils::LinkFailure::SessionRefused);
                stats.SetLinkState(utils::LinkState::Refused);
                // Refused or malformed: the connection stays with its keep-alive task, and no
                // new attempt is made until the target changes.
                while (attempt == generation && !stopped)
                    co_await waitEvent(std::chrono::steady_clock::time_point::max());
            }
            co_await close(std::move(p));
        }
        // After a retarget the failure belongs to the old target, so the new one is tried without
        // the retry wait.
        if (attempt != generation || stopped) continue;
        co_await retryWait(attempt);
    }
}

// Connect, preface and session request. Returns the connection awaiting its session response, or
// none when the attempt failed (logged).
asio::awaitable<std::shared_ptr<ZerazProtocol>> Link::connect() {
    const uint64_t attempt = generation;
    // Held apart from the frame: gcc 12 takes the frame of this coroutine, grown by a copy of the
    // TLS settings, for a mismatched allocation (-Wmismatched-new-delete).
    const auto target = std::make_unique<const Target>(settings.target);
    stats.SetLinkState(utils::LinkState::Connecting);
    std::shared_ptr<ZerazProtocol> p = co_await open(*target);
    if (!p) co_return nullptr;
    if (attempt != generation || stopped) {
        co_await close(std::move(p));  // connected where the target no longer points
        co_return nullptr;
    }
    registerHandlers(*p);
    utils::Log("data server connected");
    const Identity& me = settings.identity;
    types::Session record = types::NewSession(
        target->domainId, target->instanceId, me.instName, "amd64", "linux", me.agentVersion,
        p->localAddr.address().to_string(), me.configPath, me.processorCount, me.instName);
    pending = p;
    answer = SessionAnswer::None;
    refusal.reset();
    assigned.reset();
    utils::Watchdog deadline(io.get_executor());
    deadline.Arm(protocol::kPrefaceTimeout, [&p] { p->Dispose(); });
    std::optional<utils::Failure> failed;
    try {
        co_await p->Connect(
            record,
            [this](std::shared_ptr<ZerazProtocol> link, uint32_t,
                   const base::Type* param) -> asio::awaitable<void> {
                sessionAnswered(*link, param);
                co_return;
            },
            settings.timing.keepAlive);
    } catch (const utils::Failure& failure) {
        failed = failure;
    }
    deadline.Disarm();
    if (deadline.Fired()) {
        utils::LogErrorf("data server preface timed out after {} sec ({})",
                         protocol::kPrefaceTimeout.count(), p->Address());
    } else if (failed && !p->Disposed()) {
        // A read cut short by a retarget or a stop is no fault of the link.
        utils::LogError(failed->what());
    }
    if (failed || pending != p) {
        stats.Fail(deadline.Fired() ? utils::LinkFailure::Timeout : utils::LinkFailure::Preface);
        if (pending == p) pending.reset();
        co_await close(std::move(p));
        co_return nullptr;
    }
    co_return p;
}

asio::awaitable<std::shared_ptr<ZerazProtocol>> Link::open(const Target& target) {
    const uint64_t attempt = generation;
    std::shared_ptr<asio::ssl::context> tls;
    if (target.tls.on) {
        tls = tlsContext(target);
        if (!tls) co_return nullptr;
    }
    std::shared_ptr<ZerazProtocol> p;
    try {
        p = co_await ZerazProtocol::New(target.host, target.port, stats, &queue.Entries());
    } catch (const utils::Failure& failure) {
        utils::LogError(failure.what());
        stats.Fail(utils::LinkFailure::Connect);
        co_return nullptr;
    }
    if (tls && attempt == generation && !stopped && !co_await secure(p, std::move(tls), target)) {
        co_await close(std::move(p));
        co_return nullptr;
    }
    co_return p;
}

std::shared_ptr<asio::ssl::context> Link::tlsContext(const Target& target) {
    std::vector<std::string> warnings;
    std::shared_ptr<asio::ssl::context> context;
    try {
        context = protocol::MakeTlsContext(target.tls, warnings);
    } catch (const utils::Failure& failure) {
        utils::LogErrorf("data server TLS not set up: {}", failure.what());
        stats.Fail(utils::TlsFailure::Files);
        return nullptr;
    }
    for (const std::string& warning : warnings) utils::LogWarning(warning);
    return context;
}

asio::awaitable<bool> Link::secure(const std::shared_ptr<ZerazProtocol>& p,
                                   std::shared_ptr<asio::ssl::context> context,
                                   const Target& target) {
    // Never a fallback to plaintext: a failed handshake is a failed attempt. Pending meanwhile,
    // so that a retarget or a stop cuts it short.
    pending = p;
    utils::Watchdog deadline(io.get_executor());
    deadline.Arm(protocol::kTlsHandshakeTimeout, [&p] { p->Dispose(); });
    std::optional<utils::Failure> failed;
    try {
        co_await p->Secure(std::move(context),
                           target.tls.serverName.empty() ? target.host : target.tls.serverName);
    } catch (const utils::Failure& failure) {
        failed = failure;
    }
    deadline.Disarm();
    if (pending == p) pending.reset();
    if (deadline.Fired()) {
        utils::LogErrorf("data server TLS handshake timed out after {} sec ({})",
                         protocol::kTlsHandshakeTimeout.count(), p->Address());
        stats.Fail(utils::TlsFailure::Timeout);
        co_return false;
    }
    if (!failed) co_return true;
    // A handshake cut short by a retarget or a stop is no fault of the link.
    if (!p->Disposed()) {
        utils::LogError(failed->what());
        stats.Fail(failed->Kind() == utils::FailureKind::TlsVerify ? utils::TlsFailure::Verify
                                                                   : utils::TlsFailure::Handshake);
    }
    co_return false;
}

asio::awaitable<Link::SessionAnswer> Link::awaitSession(const std::shared_ptr<ZerazProtocol>& p,
                                                        uint64_t attempt) {
    const auto deadline = std::chrono::steady_clock::now() + protocol::kSessionResponseTimeout;
    // Every change of the link wakes this task; what changed is read afresh each time.
    bool timedOut = false;
    while (answer == SessionAnswer::None && !p->Broken() && attempt == generation && !stopped) {
        if (!co_await waitEvent(deadline)) {
            utils::LogErrorf("data server session response timed out after {} sec ({})",
                             protocol::kSessionResponseTimeout.count(), p->Address());
            stats.Fail(utils::LinkFailure::Timeout);
            timedOut = true;
            break;
        }
    }
    pending.reset();
    if (answer == SessionAnswer::None && !timedOut) stats.Fail(utils::LinkFailure::Broken);
    if (answer == SessionAnswer::None) co_return SessionAnswer::None;
    // The running daemon keeps the id it started with; the new one takes effect at restart.
    if (assigned && assignedId) assignedId(*assigned);
    if (refusal) utils::LogErrorf("failed to create session: {}", *refusal);
    co_return answer;
}

void Link::install(std::shared_ptr<ZerazProtocol> p) {
    session = std::move(p);
    ++stats.sessionsStarted;
    stats.SetLinkState(utils::LinkState::Up);
    // Must precede Serve: a queue that keeps no commands across outages is emptied here, so that
    // nothing left from before goes out on the new session.
    queue.SessionBegan();
    utils::Log("data server session created");
    losses.SessionBegan();
    // What waited for the session goes first, in the order it was handed over.
    session->Serve(true);
}

asio::awaitable<void> Link::serve(const std::shared_ptr<ZerazProtocol>& p, uint64_t attempt) {
    while (session == p && !p->Broken() && attempt == generation && !stopped) {
        // A queue that swelled is looked at each period until it drained and gave memory back.
        const bool watch = queue.Swollen();
        const auto until = watch ? std::chrono::steady_clock::now() + kDrainCheckPeriod
                                 : std::chrono::steady_clock::time_point::max();
        // False means the period passed without a wake. With nothing swollen there is no period,
        // and a wake alone ends the wait.
        if (!co_await waitEvent(until)) queue.GiveBackIfDrained();
    }
}

void Link::tearDown(const std::shared_ptr<ZerazProtocol>& p) {
    // Stop has already emptied `session`, so a stop is not counted as a lost session and the queue
    // is left as it is.
    if (session != p) return;
    session.reset();
    ++stats.sessionsLost;
    stats.SetLinkState(utils::LinkState::Down);
    // The writer is halted before the queue discards its snapshots, or its whole content when it
    // keeps no commands.
    p->Serve(false);
    queue.SessionEnded();
}

asio::awaitable<void> Link::close(std::shared_ptr<ZerazProtocol> p) {
    p->Dispose();
    co_await p->Join();
}

asio::awaitable<void> Link::retryWait(uint64_t attempt) {
    stats.SetLinkState(utils::LinkState::Down);
    utils::Log("retry to connect data server after 10 sec");
    // With the defaults this is 10 to 11 seconds away: a draw of 400 ms gives 10.4 seconds. It is
    // fixed before the loop, so a wake that changes neither target nor `stopped` resumes the wait
    // without lengthening it.
    const auto retryAt = std::chrono::steady_clock::now() + settings.timing.retryDelay +
                         draw(settings.timing.retrySpread);
    while (attempt == generation && !stopped && co_await waitEvent(retryAt)) {
    }
}

asio::awaitable<void> Link::spreadWait(uint64_t attempt, std::chrono::milliseconds spread) {
    const auto at = std::chrono::steady_clock::now() + draw(spread);
    while (attempt == generation && !stopped && co_await waitEvent(at)) {
    }
}

std::chrono::milliseconds Link::draw(std::chrono::milliseconds spread) {
    // The distribution needs a lower bound no greater than its upper, so a negative spread is
    // caught here. Both ends can be drawn: 2000 gives 0 to 2000 ms.
    if (spread.count() <= 0) return spread.zero();
    return std::chrono::milliseconds(
        std::uniform_int_distribution<int64_t>(0, spread.count())(random));
}

asio::awaitable<bool> Link::waitEvent(std::chrono::steady_clock::time_point deadline) {
    // Setting the expiry cancels a wait already on this timer, so one task at a time may wait
    // here; a second would wake the first as if something had changed.
    events.expires_at(deadline);
    std::error_code ec;
    co_await events.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return ec == asio::error::operation_aborted;
}

// Cancels a wait under way and remembers nothing. Callers therefore change the state first, and
// the waiting loops test it before each wait with no suspension in between.
void Link::wake() {
    events.cancel();
}

// ---- The spool ----

void Link::logSpool(const std::vector<spool::Finding>& found) {
    for (const spool::Finding& finding : found) {
        switch (finding.action) {
            case spool::Finding::Action::SetAside:
                utils::LogWarningf("spool file {} set aside as {}: {}", finding.file,
                                   finding.untrusted ? "untrusted" : "damaged", finding.reason);
                break;
            case spool::Finding::Action::Cut:
                utils::LogWarningf("spool file {}: torn tail cut: {}", finding.file,
                                   finding.reason);
                break;
            case spool::Finding::Action::Removed:
                utils::Logf("spool file {} removed: {}", finding.file, finding.reason);
                break;
        }
    }
    const spool::Spool* spool = queue.Spool();
    if (!spool) return;
    const bool available = spool->Available();
    if (available != spoolWasAvailable) {
        const spool::State state = spool->GetState();
        if (available) {
            utils::Log("spool available again");
        } else {
            utils::LogWarningf("spool unavailable: {}; commands are kept in memory only",
                               state.unavailable);
        }
        spoolWasAvailable = available;
    }
}

asio::awaitable<void> Link::KeepSpool() {
    if (!queue.Spool()) co_return;
    logSpool(queue.OpenSpool());
    if (const spool::Spool* spool = queue.Spool(); spool->Available() && !spool->Empty()) {
        const spool::State state = spool->GetState();
        utils::Logf("spool holds {} commands ({} bytes) for the data server", state.commands,
                    state.bytes);
    }
    while (!stopped) {
        spoolTimer.expires_after(kSpoolFlushPeriod);
        std::error_code ec;
        co_await spoolTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Stop cancels the wait, and the timer's error is not looked at: this test is what keeps a
        // Tick from following a stop.
        if (stopped) break;
        logSpool(queue.Tick(std::chrono::steady_clock::now()));
    }
}

void Link::KeepForStop() {
    if (!queue.Spool()) return;
    const RecordQueue::StopKept kept =
        queue.KeepForStop(std::chrono::steady_clock::now() + kStopKeepTimeout);
    utils::Logf("kept {} commands ({} bytes) in the spool", kept.kept.commands, kept.kept.bytes);
    if (kept.lost.commands > 0) {
        utils::LogWarningf("lost {} commands ({} bytes) at stop: {}", kept.lost.commands,
                           kept.lost.bytes, kept.why);
    }
}

void Link::Stop() {
    stopped = true;
    spoolTimer.cancel();
    losses.Stop();
    // Supervise holds its own reference and still joins the connection after these pointers are
    // emptied.
    for (auto* p : {&session, &pending}) {
        if (!*p) continue;
        (*p)->Serve(false);
        (*p)->Dispose();
        p->reset();
    }
    wake();
}

// Ends the current session even when `target` equals the old one; a caller that does not want this
// compares with CurrentTarget first.
void Link::Retarget(const Target& target) {
    settings.target = target;
    ++generation;
    // Nothing more goes to where the link no longer points; the supervisor tears it down.
    if (session) session->Serve(false);
    // Disposed but left in place: connect or awaitSession, whichever is waiting, clears it on
    // resuming.
    if (pending) pending->Dispose();
    wake();
}

// ---- Sending ----

void Link::enqueue(Entry entry, base::Buffer&& frames, protocol::Owner owner) {
    // HasSession picks the bound for a command: at least the write-smoothing size with a session,
    // `outageBufferBytes` without. If that is 0 and there is no spool, a command is dropped and
    // counted.
    const bool pushed = entry == Entry::Command
                            ? queue.PushCommand(std::move(frames), HasSession(), owner)
                            : queue.PushSnapshot(std::move(frames));
    if (pushed && HasSession()) session->Kick();
}

void Link::Answer(uint32_t requestId, const base::Type& param) {
    if (HasSession()) session->Response(requestId, protocol::ResponseStatusOk, param);
}

}  // namespace tolvaren::link
