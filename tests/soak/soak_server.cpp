#include "soak/soak_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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

namespace tolvaren::soak {
namespace {

constexpr std::string_view kPreface = "Tolvaren5Protocol";
constexpr size_t kMaxFrame = 16 * 1024 * 1024;
constexpr uint32_t kUnpromptedDetailIds = 0x40000000;
constexpr size_t kErrorsKept = 30;

using Bytes = std::vector<uint8_t>;

void PutU16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void PutU32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void PutKey(Bytes& out, std::string_view key) {
    out.push_back(static_cast<uint8_t>(key.size()));
    out.insert(out.end(), key.begin(), key.end());
}

// Frame header, then the message.
Bytes Frame(uint32_t streamId, const Bytes& message) {
    Bytes frame;
    PutU32(frame, static_cast<uint32_t>(5 + message.size()));
    frame.push_back(0x00);
    PutU32(frame, streamId);
    frame.insert(frame.end(), message.begin(), message.end());
    return frame;
}

Bytes SessionAccepted(std::optional<int16_t> assigned) {
    Bytes map{0x32};
    PutU32(map, assigned ? 2 : 1);
    PutKey(map, "result");
    map.push_back(0x12);  // SmallString
    PutU16(map, 2);
    map.push_back('O');
    map.push_back('K');
    if (assigned) {
        PutKey(map, "assignedInstanceId");
        map.push_back(0x02);  // Int16
        PutU16(map, static_cast<uint16_t>(*assigned));
    }
    return map;
}

std::string Hex(const uint8_t* data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size && i < 40; ++i) out += fmt::format("{:02X} ", data[i]);
    return out;
}

}  // namespace

SoakServer::SoakServer(uint32_t seed) : random_(seed) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    thread_ = std::thread([this] { run(); });
}

SoakServer::~SoakServer() {
    Stop();
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void SoakServer::Stop() {
    if (!thread_.joinable()) return;
    post([this] {
        killNow(false);
        stop_ = true;
    });
    thread_.join();
}

void SoakServer::post(std::function<void()> op) {
    std::unique_lock lock(mutex_);
    ops_.push_back(std::move(op));
    size_t ticket = ++opsPosted_;
    char b = 0;
    (void)!::write(wakeWrite_, &b, 1);
    changed_.wait(lock, [&] { return opsDone_ >= ticket; });
}

void SoakServer::Up() {
    post([this] { listen(); });
}

void SoakServer::listen() {
    if (listener_ >= 0) return;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(
            fmt::format("soak server cannot listen on {}: {}", port_, std::strerror(errno)));
    }
    port_ = ntohs(address.sin_port);
    listener_ = fd;
    ++instance_;
}

void SoakServer::Kill(bool reset, bool relisten) {
    post([this, reset, relisten] { killNow(reset, relisten); });
}

void SoakServer::KillMidFrame(bool reset, bool relisten) {
    size_t before = Kills();
    post([this, reset, relisten] { killMidFrame_ = std::make_pair(reset, relisten); });
    // With frames flowing this takes milliseconds; a quiet link is killed plainly.
    if (!WaitFor([&] { return Kills() > before; }, std::chrono::seconds(5))) Kill(reset, relisten);
}

void SoakServer::Stall() {
    post([this] {
        stalled_ = true;
        for (auto& c : connections_)
            if (c->fd >= 0) c->stalled = Clock::now();
    });
}

void SoakServer::DieOnSessionRequest() {
    post([this] { dieOnSessionRequest_ = true; });
}

void SoakServer::SilentNext(Silence how) {
    post([this, how] { silentNext_ = how; });
}

void SoakServer::Freeze() {
    post([this] {
        for (auto& c : connections_) {
            if (c->fd < 0) continue;
            c->frozen = true;
            c->stalled = Clock::now();
            ++stats_.freezes;
        }
    });
}

size_t SoakServer::Connections() const {
    std::lock_guard lock(mutex_);
    return connectionCount_;
}
size_t SoakServer::Sessions() const {
    std::lock_guard lock(mutex_);
    return sessionCount_;
}
size_t SoakServer::OpenConnections() const {
    std::lock_guard lock(mutex_);
    return openCount_;
}
size_t SoakServer::MaxOpenConnections() const {
    std::lock_guard lock(mutex_);
    return maxOpen_;
}
size_t SoakServer::KillsBeforeResponse() const {
    std::lock_guard lock(mutex_);
    return killsBeforeResponse_;
}
size_t SoakServer::Kills() const {
    std::lock_guard lock(mutex_);
    return kills_;
}
size_t SoakServer::SilentGivenUp() const {
    std::lock_guard lock(mutex_);
    return silentGivenUp_;
}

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
    while (!stop_) {
        std::vector<pollfd> polled{{wakeRead_, POLLIN, 0}};
        if (listener_ >= 0) polled.push_back({listener_, POLLIN, 0});
        std::vector<Connection*> open;
        for (auto& c : connections_) {
            if (c->fd < 0 || stalled_ || c->frozen) continue;
            polled.push_back({c->fd, POLLIN, 0});
            open.push_back(c.get());
        }
        if (::poll(polled.data(), polled.size(), 50) < 0 && errno != EINTR) return;
        size_t at = 1;
        if (listener_ >= 0 && polled[at++].revents) accept();
        for (size_t i = 0; i < open.size(); ++i) {
            if (polled[at + i].revents && open[i]->fd >= 0) receive(*open[i]);
        }
        Clock::time_point now = Clock::now();
        for (auto& c : connections_) {
            if (c->fd >= 0 && c->sessionAccepted && !stalled_ && !c->frozen &&
                now >= c->nextRequest)
                sendRequest(*c);
        }
        if (polled[0].revents) runControl();
    }
}

void SoakServer::runControl() {
    char drain[64];
    while (::read(wakeRead_, drain, sizeof drain) > 0) {
    }
    std::vector<std::function<void()>> ops;
    {
        std::lock_guard lock(mutex_);
        ops.swap(ops_);
    }
    for (auto& op : ops) op();
    std::lock_guard lock(mutex_);
    opsDone_ += ops.size();
    changed_.notify_all();
}

void SoakServer::accept() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The daemon has given a half-open connection up: what it still holds was never read.
    for (auto& old : connections_) {
        if (old->fd < 0 || !old->frozen) continue;
        int unread = 0;
        if (::ioctl(old->fd, FIONREAD, &unread) == 0)
            stats_.frozenUnreadMax = std::max<uint64_t>(stats_.frozenUnreadMax, unread);
        old->killedHere = true;
        endConnection(*old, true);
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->index = connections_.size();
    c->instance = instance_;
    c->accepted = Clock::now();
    c->silence = std::exchange(silentNext_, Silence::None);
    if (c->silence == Silence::NoPreface) ++stats_.silentPrefaces;
    if (c->silence != Silence::NoPreface) send(*c, Bytes(kPreface.begin(), kPreface.end()));
    connections_.push_back(std::move(c));
    std::lock_guard lock(mutex_);
    ++connectionCount_;
    ++openCount_;
    maxOpen_ = std::max(maxOpen_, openCount_);
}

void SoakServer::receive(Connection& c) {
    uint8_t chunk[65536];
    // An armed mid-frame kill reads in small pieces, so that it stops inside a frame.
    size_t want = killMidFrame_ ? 1 + random_() % 48 : sizeof chunk;
    ssize_t n = ::recv(c.fd, chunk, want, 0);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
        if (c.silence != Silence::None) {
            // The daemon gave up waiting, as it should.
            endConnection(c, false);
            std::lock_guard lock(mutex_);
            ++silentGivenUp_;
            return;
        }
        error(c, n == 0 ? "the daemon closed a healthy connection"
                        : fmt::format("read error {}", std::strerror(errno)));
        c.endedByPeer = true;
        endConnection(c, false);
        return;
    }
    c.pending.insert(c.pending.end(), chunk, chunk + n);
    c.bytes += static_cast<uint64_t>(n);
    stats_.bytes += static_cast<uint64_t>(n);
    consume(c);
    if (killMidFrame_ && c.fd >= 0 && !c.pending.empty()) {
        auto [reset, relisten] = *killMidFrame_;
        killMidFrame_.reset();
        ++stats_.midFrameKills;
        killNow(reset, relisten);
    }
}

void SoakServer::consume(Connection& c) {
    size_t at = 0;
    if (c.prefaceSeen < kPreface.size()) {
        size_t take = std::min(kPreface.size() - c.prefaceSeen, c.pending.size());
        if (!std::equal(c.pending.begin(), c.pending.begin() + static_cast<ptrdiff_t>(take),
                        kPreface.begin() + static_cast<ptrdiff_t>(c.prefaceSeen))) {
            error(c, "wrong preface from the daemon");
        }
        c.prefaceSeen += take;
        at = take;
    }
    while (c.fd >= 0 && c.pending.size() - at >= 4) {
        const uint8_t* p = c.pending.data() + at;
        size_t length = size_t{p[0]} << 24 | size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
        if (length == 0 || length > kMaxFrame) {
            error(c, fmt::format("frame length {}", length));
            endConnection(c, true);
            return;
        }
        if (c.pending.size() - at < 4 + length) break;
        frame(c, p, 4 + length);
        at += 4 + length;
    }
    if (c.fd < 0) return;  // the frame's handling ended the connection; pending was recorded
    c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<ptrdiff_t>(at));
}

void SoakServer::frame(Connection& c, const uint8_t* data, size_t size) {
    ++c.frames;
    ++stats_.frames;
    FrameInfo info;
    std::string problem = CheckFrame(data, size, info);
    if (!problem.empty()) {
        error(c, problem + ": " + Hex(data, size));
        return;
    }
    if (info.kind == FrameInfo::Kind::KeepAlive) {
        ++stats_.keepAlives;
        return;
    }
    if (!c.streamIds.insert(info.streamId).second)
        error(c, fmt::format("stream id {} used twice", info.streamId));
    bool first = c.streamIds.size() == 1;
    bool session = info.kind == FrameInfo::Kind::Request && info.category == 1;
    if (first != session || (session && info.streamId != 1)) {
        error(c, "the session request is not the first frame, with id 1");
    }
    if (session) {
        c.sessionRequested = Clock::now();
        if (c.silence == Silence::NoAnswer) {
            ++stats_.silentAnswers;
            return;
        }
        if (c.silence == Silence::NoPreface) error(c, "a session request without a preface");
        if (dieOnSessionRequest_) {
            dieOnSessionRequest_ = false;
            {
                std::lock_guard lock(mutex_);
                ++killsBeforeResponse_;
            }
            ++stats_.killsBeforeResponse;
            // Recorded before the kill: the pending bytes are this very frame, handled whole.
            c.pending.clear();
            killNow(random_() % 2 == 0);
            return;
        }
        answerSession(c, info.requestId);
        return;
    }
    if (info.kind == FrameInfo::Kind::Request) {
        ++stats_.recordsByKind[info.recordKind];
        if (info.sqlText) ++stats_.sqlTexts;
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
    ServerRequest& r = request->second;
    if (r.answered) error(c, fmt::format("request {} answered twice", info.requestId));
    r.answered = true;
    switch (r.kind) {
        case ServerRequest::Kind::Reset:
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

void SoakServer::addPart(Connection& c, const TaggedPart& part) {
    c.parts.push_back(part);
    c.partTimes.push_back(Clock::now());
}

void SoakServer::answerSession(Connection& c, uint32_t requestId) {
    // Every fourth connection assigns an instance id, which the daemon writes to its file.
    std::optional<int16_t> assigned;
    if (c.index % 4 == 3) {
        assigned = static_cast<int16_t>(100 + c.index);
        ++stats_.assignedIds;
        stats_.lastAssignedId = *assigned;
    }
    Bytes message{0x01};
    PutU32(message, requestId);
    message.push_back(0x01);
    Bytes param = SessionAccepted(assigned);
    message.insert(message.end(), param.begin(), param.end());
    send(c, Frame(0x7000 + requestId, message));
    c.sessionAccepted = Clock::now();
    c.nextRequest = *c.sessionAccepted + std::chrono::milliseconds(500);
    std::lock_guard lock(mutex_);
    ++sessionCount_;
}

// Now and then the server asks: a text storage reset, a configuration query, or the details of a
// running transaction of a random slave.
void SoakServer::sendRequest(Connection& c) {
    c.nextRequest = Clock::now() + std::chrono::milliseconds(700 + random_() % 800);
    uint32_t id = nextServerRequestId_++;
    ServerRequest r{static_cast<ServerRequest::Kind>(random_() % 3), Clock::now()};
    Bytes message{0x00};
    PutU32(message, id);
    PutU32(message, 4000);
    switch (r.kind) {
        case ServerRequest::Kind::Reset:
            PutU16(message, 721);
            message.push_back(1);
            break;
        case ServerRequest::Kind::Config:
            PutU16(message, 120);
            message.push_back(105);
            break;
        case ServerRequest::Kind::Detail: {
            r.txid = kServiceTxidBase + static_cast<int64_t>(random_() % 8);
            PutU16(message, 500);
            message.push_back(20);
            message.push_back(0x32);
            PutU32(message, 1);
            PutKey(message, "txid");
            message.push_back(0x04);  // Int64
            PutU32(message, 0);
            PutU32(message, static_cast<uint32_t>(r.txid));
            break;
        }
    }
    c.requests.emplace(id, r);
    send(c, Frame(0x9000 + id, message));
}

void SoakServer::send(Connection& c, const std::vector<uint8_t>& bytes) {
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::send(c.fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // noticed by the next read
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void SoakServer::endConnection(Connection& c, bool reset) {
    if (c.fd < 0) return;
    if (reset) {
        linger hard{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(c.fd);
    c.fd = -1;
    c.ended = Clock::now();
    c.partialAtEnd = c.pending.size();
    c.pending.clear();
    c.pending.shrink_to_fit();
    std::lock_guard lock(mutex_);
    --openCount_;
}

void SoakServer::killNow(bool reset, bool relisten) {
    for (auto& c : connections_) {
        if (c->fd < 0) continue;
        c->killedHere = true;
        endConnection(*c, reset);
    }
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    stalled_ = false;
    killMidFrame_.reset();
    if (relisten) listen();
    std::lock_guard lock(mutex_);
    ++kills_;
}

void SoakServer::error(const Connection& c, const std::string& what) {
    ++errorCount_;
    if (errors_.size() < kErrorsKept)
        errors_.push_back(fmt::format("connection {}: {}", c.index, what));
}

}  // namespace tolvaren::soak
