/*
 * One server thread polls a wake pipe, the listener and the open connections, and alone works on
 * connections, stats and errors until it is joined. Public calls hand it lambdas through post and
 * block until they have run between two rounds of polling; the counters that other threads read
 * meanwhile are guarded by the mutex. Received bytes go from receive into the connection's stream,
 * consume takes whole frames out, and frame checks each one, answers the session request or
 * matches a response to a request made here. Ended connections stay in the list with their
 * descriptor at -1, so what they received can be examined after Stop.
 */
#include "soak/soak_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/stand_in.h"
#include "protocol/frame.h"

namespace tolvaren::soak {
namespace {

// The server's own request ids count up from 1, so they stay below this value for about a billion
// requests. A tagged response at or above it is taken as a detail nobody asked for.
constexpr uint32_t kUnpromptedDetailIds = 0x40000000;
constexpr size_t kErrorsKept = 30;

// At most 40 bytes are shown, three characters each, so a huge bad frame adds no more than 120
// characters to its message.
std::string Hex(const uint8_t* data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size && i < 40; ++i) out += fmt::format("{:02X} ", data[i]);
    return out;
}

}  // namespace

SoakServer::SoakServer(uint32_t seed) : generator(seed) {
    int wake[2];
    // Non-blocking on both ends: runControl reads until the pipe is empty without hanging there,
    // and post never blocks on a full pipe while it holds the mutex.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    wakeRead = wake[0];
    wakeWrite = wake[1];
    serverThread = std::thread([this] { run(); });
}

// The thread is joined before the pipe closes, so it never polls a closed descriptor.
SoakServer::~SoakServer() {
    Stop();
    ::close(wakeRead);
    ::close(wakeWrite);
}

// A second call finds the thread no longer joinable and returns. The flag is set on the server
// thread, which also reads it, so it needs no lock. The closing killNow counts as a kill too.
void SoakServer::Stop() {
    if (!serverThread.joinable()) return;
    post([this] {
        killNow(false);
        stop = true;
    });
    serverThread.join();
}

// Must not be called from the server thread, which would then wait for itself. Queueing and
// numbering happen under one lock, so tickets follow queue order: after four earlier operations
// this one gets ticket 5 and waits until opsDone reaches 5.
void SoakServer::post(std::function<void()> op) {
    std::unique_lock lock(mutex);
    pendingOps.push_back(std::move(op));
    size_t ticket = ++opsPosted;
    char b = 0;
    (void)!::write(wakeWrite, &b, 1);
    // Waiting releases the mutex, which runControl needs to take the queue.
    changed.wait(lock, [&] { return opsDone >= ticket; });
}

void SoakServer::Up() {
    post([this] { listen(); });
}

// With a listener already open nothing changes, and instance does not rise either; that is what
// killNow relies on when it is told to relisten.
void SoakServer::listen() {
    if (listener >= 0) return;
    listener = tools::ListenOnLoopback(port, 16);
    ++instance;
}

void SoakServer::Kill(bool reset, bool relisten) {
    post([this, reset, relisten] { killNow(reset, relisten); });
}

// This only arms the kill; receive carries it out once part of a frame is left over. The count is
// read before arming so that a kill that follows at once is not missed. The plain Kill of the
// fallback also disarms it.
void SoakServer::KillMidFrame(bool reset, bool relisten) {
    size_t before = Kills();
    post([this, reset, relisten] { killMidFrame = std::make_pair(reset, relisten); });
    // With frames flowing this takes milliseconds; a quiet link is killed plainly.
    if (!WaitFor([&] { return Kills() > before; }, std::chrono::seconds(5))) Kill(reset, relisten);
}

// The flag holds for the whole server: connections accepted later are not read either, until the
// next kill clears it.
void SoakServer::Stall() {
    post([this] {
        stalled = true;
        for (auto& c : connections)
            if (c->fd >= 0) c->stalled = Clock::now();
    });
}

void SoakServer::DieOnSessionRequest() {
    post([this] { dieOnSessionRequest = true; });
}

void SoakServer::SilentNext(Silence how) {
    post([this, how] { silentNext = how; });
}

// Unlike a stall this marks the connections open now, and the mark is never taken off. A later
// connection is read as usual, and its arrival is what ends the frozen ones.
void SoakServer::Freeze() {
    post([this] {
        for (auto& c : connections) {
            if (c->fd < 0) continue;
            c->frozen = true;
            c->stalled = Clock::now();
            ++stats.freezes;
        }
    });
}

// These counters are copied under the mutex, so a test can watch them while the server runs.
size_t SoakServer::Connections() const {
    std::lock_guard lock(mutex);
    return connectionCount;
}
size_t SoakServer::Sessions() const {
    std::lock_guard lock(mutex);
    return sessionCount;
}
size_t SoakServer::OpenConnections() const {
    std::lock_guard lock(mutex);
    return openCount;
}
size_t SoakServer::MaxOpenConnections() const {
    std::lock_guard lock(mutex);
    return maxOpen;
}
size_t SoakServer::KillsBeforeResponse() const {
    std::lock_guard lock(mutex);
    return killsBeforeResponse;
}
size_t SoakServer::Kills() const {
    std::lock_guard lock(mutex);
    return kills;
}
size_t SoakServer::SilentGivenUp() const {
    std::lock_guard lock(mutex);
    return silentGivenUp;
}

// The condition runs on the caller's thread with no lock held, so it may call the counters above.
// It is tested before the deadline, so even a zero timeout tests it once.
bool SoakServer::WaitFor(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout) const {
    auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void SoakServer::run() {
    while (!stop) {
        std::vector<pollfd> polled{{wakeRead, POLLIN, 0}};
        if (listener >= 0) polled.push_back({listener, POLLIN, 0});
        // Plain pointers stay valid when accept adds to the list, because the list holds
        // unique_ptrs and the objects themselves do not move.
        std::vector<Connection*> open;
        for (auto& c : connections) {
            if (c->fd < 0 || stalled || c->frozen) continue;
            polled.push_back({c->fd, POLLIN, 0});
            open.push_back(c.get());
        }
        // The timeout lets requests that have come due go out on a quiet link, where no descriptor
        // would wake the loop.
        if (::poll(polled.data(), polled.size(), 50) < 0 && errno != EINTR) return;
        // Slot 0 is the wake pipe. With a listener it takes slot 1 and connections start at 2;
        // without one the index stays at 1 and they start there.
        size_t at = 1;
        if (listener >= 0 && polled[at++].revents) accept();
        for (size_t i = 0; i < open.size(); ++i) {
            // The descriptor is tested again because receiving on an earlier connection can kill
            // all of them in this same loop.
            if (polled[at + i].revents && open[i]->fd >= 0) receive(*open[i]);
        }
        Clock::time_point now = Clock::now();
        for (auto& c : connections) {
            if (c->fd >= 0 && c->sessionAccepted && !stalled && !c->frozen && now >= c->nextRequest)
                sendRequest(*c);
        }
        // Operations run last, when no loop above is still using a connection they might close.
        if (polled[0].revents) runControl();
    }
}

void SoakServer::runControl() {
    char drain[64];
    // The pipe is emptied before the queue is taken. The other way round, an operation posted in
    // between would lose its wake byte and wait until somebody posted again.
    while (::read(wakeRead, drain, sizeof drain) > 0) {
    }
    std::vector<std::function<void()>> ops;
    {
        std::lock_guard lock(mutex);
        ops.swap(pendingOps);
    }
    // Run without the mutex, since killNow and endConnection lock it themselves and it is not
    // recursive.
    for (auto& op : ops) op();
    std::lock_guard lock(mutex);
    // The whole batch is counted at once, which releases each caller whose ticket is now reached.
    opsDone += ops.size();
    changed.notify_all();
}

void SoakServer::accept() {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The daemon has given a half-open connection up: what it still holds was never read.
    for (auto& old : connections) {
        if (old->fd < 0 || !old->frozen) continue;
        // The unread count has to be asked for before the close, which discards those bytes.
        int unread = 0;
        if (::ioctl(old->fd, FIONREAD, &unread) == 0)
            stats.frozenUnreadMax = std::max<uint64_t>(stats.frozenUnreadMax, unread);
        old->killedHere = true;
        endConnection(*old, true);
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->index = connections.size();
    c->instance = instance;
    c->accepted = Clock::now();
    // Taking the setting also clears it, so it applies to this one connection.
    c->silence = std::exchange(silentNext, Silence::None);
    if (c->silence == Silence::NoPreface) ++stats.silentPrefaces;
    if (c->silence != Silence::NoPreface) {
        send(*c, std::span(reinterpret_cast<const uint8_t*>(protocol::Preface.data()),
                           protocol::Preface.size()));
    }
    connections.push_back(std::move(c));
    std::lock_guard lock(mutex);
    ++connectionCount;
    ++openCount;
    // Half-open connections have already left openCount above, so one that is being replaced does
    // not raise the maximum.
    maxOpen = std::max(maxOpen, openCount);
}

void SoakServer::receive(Connection& c) {
    uint8_t chunk[65536];
    // An armed mid-frame kill reads in small pieces, so that it stops inside a frame.
    size_t want = killMidFrame ? 1 + generator() % 48 : sizeof chunk;
    ssize_t n = ::recv(c.fd, chunk, want, 0);
    if (n < 0 && errno == EINTR) return;
    // On a connection kept silent, an orderly close and a read error both count as giving up; on
    // others either one is recorded as an error.
    if (n <= 0) {
        if (c.silence != Silence::None) {
            // The daemon gave up waiting, as it should.
            endConnection(c, false);
            std::lock_guard lock(mutex);
            ++silentGivenUp;
            return;
        }
        error(c, n == 0 ? "the daemon closed a healthy connection"
                        : fmt::format("read error {}", std::strerror(errno)));
        c.endedByPeer = true;
        endConnection(c, false);
        return;
    }
    c.stream.Add(std::span(chunk, static_cast<size_t>(n)));
    c.bytes += static_cast<uint64_t>(n);
    stats.bytes += static_cast<uint64_t>(n);
    consume(c);
    // consume has taken out the whole frames, so pending bytes are the start of one. It may also
    // have closed the connection, hence the descriptor test.
    if (killMidFrame && c.fd >= 0 && c.stream.Pending() > 0) {
        // Copied out first, because killNow takes the two values after the setting is cleared.
        auto [reset, relisten] = *killMidFrame;
        killMidFrame.reset();
        ++stats.midFrameKills;
        killNow(reset, relisten);
    }
}

void SoakServer::consume(Connection& c) {
    // A session request can kill the server from within frame, so the descriptor is tested before
    // each further frame.
    while (c.fd >= 0) {
        auto frame = c.stream.Next();
        if (!frame) break;
        this->frame(c, frame->data(), frame->size());
    }
    if (c.fd >= 0 && !c.stream.Fault().empty()) {
        error(c, c.stream.Fault());
        endConnection(c, true);
    }
}

void SoakServer::frame(Connection& c, const uint8_t* data, size_t size) {
    ++c.frames;
    ++stats.frames;
    FrameInfo info;
    std::string problem = CheckFrame(data, size, info);
    if (!problem.empty()) {
        error(c, problem + ": " + Hex(data, size));
        return;
    }
    // Keep-alives return here and so take no part in the checks on stream ids and on which frame
    // comes first.
    if (info.kind == FrameInfo::Kind::KeepAlive) {
        ++stats.keepAlives;
        return;
    }
    if (!c.streamIds.insert(info.streamId).second)
        error(c, fmt::format("stream id {} used twice", info.streamId));
    bool first = c.streamIds.size() == 1;
    bool session = info.kind == FrameInfo::Kind::Request && info.category == 1;
    // The two flags differ both when the first frame is something else and when a session request
    // comes later, so one comparison catches both.
    if (first != session || (session && info.streamId != 1)) {
        error(c, "the session request is not the first frame, with id 1");
    }
    if (session) {
        c.sessionRequested = Clock::now();
        if (c.silence == Silence::NoAnswer) {
            ++stats.silentAnswers;
            return;
        }
        if (c.silence == Silence::NoPreface) error(c, "a session request without a preface");
        if (dieOnSessionRequest) {
            dieOnSessionRequest = false;
            {
                // The lock must end before killNow, which takes the same mutex.
                std::lock_guard lock(mutex);
                ++killsBeforeResponse;
            }
            ++stats.killsBeforeResponse;
            killNow(generator() % 2 == 0);
            return;
        }
        answerSession(c, info.requestId);
        return;
    }
    if (info.kind == FrameInfo::Kind::Request) {
        ++stats.recordsByKind[info.recordKind];
        if (info.sqlText) ++stats.sqlTexts;
        if (info.tag) addPart(c, *info.tag);
        if (!c.sessionAccepted) error(c, "a record before the session was accepted");
        return;
    }
    auto request = c.requests.find(info.requestId);
    if (request == c.requests.end()) {
        if (info.requestId >= kUnpromptedDetailIds && info.tag) {
            addPart(c, *info.tag);
        } else {
            error(c, fmt::format("response to request {}, never made", info.requestId));
        }
        return;
    }
    // An answered request stays in the map, so a second answer is reported as a repeat and not as
    // a response to a request never made.
    ServerRequest& r = request->second;
    if (r.answered) error(c, fmt::format("request {} answered twice", info.requestId));
    r.answered = true;
    switch (r.kind) {
        case ServerRequest::Kind::Reset:
            // The length is given because a string built from the bare literal would stop at the
            // zero byte and be empty.
            if (info.responseParam != std::string("\0", 1)) error(c, "reset not answered by Null");
            break;
        case ServerRequest::Kind::Config:
            if (info.responseParam != std::string("\x32\0\0\0\0", 5))
                error(c, "configuration query not answered by an empty Map");
            break;
        case ServerRequest::Kind::Detail:
            if (info.detailTxid != r.txid || !info.tag)
                error(c,
                      fmt::format("detail for txid {} answered with {}", r.txid, info.detailTxid));
            else
                addPart(c, *info.tag);
            break;
    }
}

// Both lists grow together, so the time at an index belongs to the part at that index.
void SoakServer::addPart(Connection& c, const TaggedPart& part) {
    c.parts.push_back(part);
    c.partTimes.push_back(Clock::now());
}

void SoakServer::answerSession(Connection& c, uint32_t requestId) {
    // Every fourth connection assigns an instance id, which the daemon writes to its file.
    std::optional<int16_t> assigned;
    // Connections 3, 7 and 11 are assigned ids 103, 107 and 111.
    if (c.index % 4 == 3) {
        assigned = static_cast<int16_t>(100 + c.index);
        ++stats.assignedIds;
        stats.lastAssignedId = *assigned;
    }
    send(c, tools::ResponseFrame(0x7000 + requestId, requestId, protocol::ResponseStatusOk,
                                 tools::SessionAnswerParam({.assignedInstanceId = assigned})));
    c.sessionAccepted = Clock::now();
    c.nextRequest = *c.sessionAccepted + std::chrono::milliseconds(500);
    std::lock_guard lock(mutex);
    ++sessionCount;
}

// Now and then the server asks: a text storage reset, a configuration query, or the details of a
// running transaction of a random slave.
void SoakServer::sendRequest(Connection& c) {
    // The next request comes 700 to 1499 ms from now, plus up to one poll timeout.
    c.nextRequest = Clock::now() + std::chrono::milliseconds(700 + generator() % 800);
    // Ids run on across connections, so a response arriving on the wrong connection does not find
    // its request there.
    uint32_t id = nextServerRequestId++;
    ServerRequest r{static_cast<ServerRequest::Kind>(generator() % 3), Clock::now()};
    // These defaults are the reset request, so its case below has nothing to add.
    protocol::CommandCategory category = protocol::CommandAgentTextControl;
    protocol::CommandMethod method = protocol::CommandMethodResetTextRecord;
    base::Buffer param;
    switch (r.kind) {
        case ServerRequest::Kind::Reset:
            break;
        case ServerRequest::Kind::Config:
            category = protocol::CommandAgentConfig;
            method = protocol::CommandMethodGetAgentOwnConf;
            break;
        case ServerRequest::Kind::Detail: {
            r.txid = kServiceTxidBase + static_cast<int64_t>(generator() % 8);
            category = protocol::CommandActiveService;
            method = protocol::CommandMethodDetail;
            base::Map detail;
            detail.Set("txid", std::make_unique<base::Int64>(r.txid));
            detail.Write(param);
            break;
        }
    }
    c.requests.emplace(id, r);
    send(c, tools::RequestFrame(0x9000 + id, id, category, method, param));
}

void SoakServer::send(Connection& c, std::span<const uint8_t> bytes) {
    tools::SendAll(c.fd, bytes);  // a failure is noticed by the next read
}

// Calling it again on an ended connection does nothing, which keeps openCount right. The caller
// must not hold the mutex.
void SoakServer::endConnection(Connection& c, bool reset) {
    if (c.fd < 0) return;
    if (reset) {
        // Lingering for zero seconds makes close drop unsent data and send a reset instead of an
        // orderly end.
        linger hard{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(c.fd);
    c.fd = -1;
    c.ended = Clock::now();
    // Taken before the stream is replaced, which forgets the partial frame.
    c.partialAtEnd = c.stream.Pending();
    c.stream = {};
    std::lock_guard lock(mutex);
    --openCount;
}

void SoakServer::killNow(bool reset, bool relisten) {
    // A server that goes down stops listening before its connections end, and one back at once
    // keeps its listener: either way no reconnection the kernel completed into the backlog is
    // reset, which the daemon would log as connected but this server would never count.
    if (!relisten && listener >= 0) {
        ::close(listener);
        listener = -1;
    }
    for (auto& c : connections) {
        if (c->fd < 0) continue;
        c->killedHere = true;
        endConnection(*c, reset);
    }
    stalled = false;
    killMidFrame.reset();
    if (relisten) listen();
    // Counted last, so whoever sees the number rise finds the connections already closed.
    std::lock_guard lock(mutex);
    ++kills;
}

// Past the limit the texts are dropped but the count goes on, so the total stays exact.
void SoakServer::error(const Connection& c, const std::string& what) {
    ++errorCount;
    if (errors.size() < kErrorsKept)
        errors.push_back(fmt::format("connection {}: {}", c.index, what));
}

}  // namespace tolvaren::soak
