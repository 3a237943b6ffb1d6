#include "protocol/protocol.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "protocol/stream.h"
#include "protocol/tls.h"
#include "protocol/types/base/writer.h"
#include "protocol/written_count.h"
#include "utils/bounds.h"
#include "utils/failure.h"
#include "utils/host_port.h"
#include "utils/log.h"
#include "utils/spawn.h"
#include "utils/stats.h"

namespace tolvaren::protocol {
namespace {

// Bytes taken into one gather write. Larger batches save no system call worth having and delay
// the moment written entries are let go.
constexpr size_t kMaxWriteBatchBytes = size_t{1024} * 1024;
// The most a TLS record carries.
constexpr size_t kTlsRecordBytes = 16 * 1024;

constexpr char kConnectionError[] = "data server connection error";
constexpr char kReadError[] = "failed to read data server";
constexpr char kWriteError[] = "failed to write data server";

// "[::1]" was the way to give an IPv6 literal together with a port; the resolver wants it bare.
std::string BareHost(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// Lets TCP probe an idle connection's peer (see kKeepAliveIdle), and bounds what the kernel holds
// when the peer is gone (see kSendBufferBytes).
void WatchForDeadPeer(asio::ip::tcp::socket& socket) {
    const int fd = socket.native_handle();
    const int on = 1;
    const int idle = static_cast<int>(kKeepAliveIdle.count());
    const int interval = static_cast<int>(kKeepAliveInterval.count());
    const int count = kKeepAliveCount;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    const int sendBuffer = kSendBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
}

// The order in which a name's addresses are tried: the resolver's (the system's preference), the
// two families taking turns, so that one family that drops everything costs one stagger.
std::vector<asio::ip::tcp::endpoint> Interleaved(
    const asio::ip::tcp::resolver::results_type& results) {
    std::vector<asio::ip::tcp::endpoint> first;
    std::vector<asio::ip::tcp::endpoint> other;
    for (const auto& entry : results) {
        const asio::ip::tcp::endpoint endpoint = entry.endpoint();
        (first.empty() || endpoint.protocol() == first.front().protocol() ? first : other)
            .push_back(endpoint);
    }
    std::vector<asio::ip::tcp::endpoint> order;
    for (size_t i = 0; i < first.size() || i < other.size(); ++i) {
        if (i < first.size()) order.push_back(first[i]);
        if (i < other.size()) order.push_back(other[i]);
    }
    return order;
}

// Connects to the first of several addresses that accepts: each one is started kConnectStagger
// after the one before while that is still pending, or at once when it failed; the first that
// connects wins and the others are closed. asio's own connect tries one address after the other,
// each until it fails, so a single address that drops our packets takes the whole deadline.
class ConnectRace {
  public:
    explicit ConnectRace(const asio::any_io_executor& on) : executor(on), wake(on) {}

    // The socket that connected, or none (LastError tells why).
    asio::awaitable<std::optional<asio::ip::tcp::socket>> Run(
        std::vector<asio::ip::tcp::endpoint> order) {
        // Every attempt's handler refers to this vector's elements: it must not move.
        sockets.reserve(order.size());
        size_t next = 0;
        while (!winner && !gaveUp && (next < order.size() || pending > 0)) {
            if (next < order.size() && (pending == 0 || failed)) {
                failed = false;
                start(order[next++]);
                continue;
            }
            wake.expires_at(next < order.size() ? std::chrono::steady_clock::now() + kConnectStagger
                                                : std::chrono::steady_clock::time_point::max());
            std::error_code ec;
            co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!ec && !winner && !gaveUp && next < order.size()) start(order[next++]);
        }
        for (size_t i = 0; i < sockets.size(); ++i) {
            std::error_code ignored;
            if (!winner || i != *winner) sockets[i].close(ignored);
        }
        // The handlers of the attempts given up refer to this race: they run before it goes.
        while (pending > 0) {
            wake.expires_at(std::chrono::steady_clock::time_point::max());
            std::error_code ec;
            co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!winner) co_return std::nullopt;
        co_return std::move(sockets[*winner]);
    }

    // The deadline passed: every pending attempt is closed.
    void GiveUp() {
        gaveUp = true;
        std::error_code ignored;
        for (asio::ip::tcp::socket& socket : sockets) socket.close(ignored);
        wake.cancel();
    }

    std::error_code LastError() const {
        return lastError ? lastError : asio::error::host_not_found;
    }

  private:
    void start(const asio::ip::tcp::endpoint& endpoint) {
        const size_t index = sockets.size();
        sockets.emplace_back(executor);
        ++pending;
        sockets.back().async_connect(endpoint, [this, index](std::error_code ec) {
            --pending;
            if (!ec && !winner && !gaveUp) {
                winner = index;
            } else if (ec && ec != asio::error::operation_aborted) {
                lastError = ec;
                failed = true;
            }
            wake.cancel();
        });
    }

    asio::any_io_executor executor;
    asio::steady_timer wake;  // cancelled by every attempt that ends
    std::vector<asio::ip::tcp::socket> sockets;
    size_t pending = 0;
    std::optional<size_t> winner;
    std::error_code lastError;
    bool failed = false;  // an attempt failed since the last one started
    bool gaveUp = false;
};

void SetCork(asio::ip::tcp::socket& socket, bool on) {
    const int value = on ? 1 : 0;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// The frame of one request, its headers and its parameter (written by `writeParam`) through one
// writer.
template <typename WriteParam>
void AppendRequestFrame(base::Buffer& frames, CommandCategory category, CommandMethod method,
                        WriteParam writeParam) {
    const size_t start = frames.size();
    try {
        base::Writer out(frames);
        // The ids are given when the frame is written.
        BeginRequestFrame(out, 0, 0, category, method);
        writeParam(out);
        if (out.Offset() - start - frame::HeaderLength > MaxRequestMessageLength) {
            throw utils::Failure("not implemented to request over-sized data",
                                 utils::FailureKind::RefusedRecord);
        }
        EndFrame(out, start);
    } catch (...) {
        frames.resize(start);
        throw;
    }
}

}  // namespace

std::string AddressText(const std::string& host, int64_t port) {
    return utils::HostPortText(host, port);
}

void AppendRequest(base::Buffer& frames, CommandCategory category, CommandMethod method,
                   const base::Type& param) {
    AppendRequestFrame(frames, category, method, [&](base::Writer& out) { param.Write(out); });
}

void AppendRequest(base::Buffer& frames, CommandCategory category, CommandMethod method,
                   const base::RawType& param) {
    AppendRequestFrame(frames, category, method, [&](base::Writer& out) { param.WriteRaw(out); });
}

ZerazProtocol::ZerazProtocol(Passkey, asio::ip::tcp::socket connected, std::string peer,
                             utils::Stats& counters, OutgoingQueue* recordQueue)
    : socket(std::move(connected)),
      address(std::move(peer)),
      stats(counters),
      joined(socket.get_executor()),
      records(recordQueue),
      keepAliveTimer(socket.get_executor()),
      turns(asio::use_service<utils::Turns>(
          asio::query(socket.get_executor(), asio::execution::context))) {
    std::error_code ignored;
    localAddr = socket.local_endpoint(ignored);
    // Writes are tried at once and waited for only when the kernel takes nothing (writeBatch).
    socket.non_blocking(true, ignored);
}

ZerazProtocol::~ZerazProtocol() = default;

asio::awaitable<std::shared_ptr<ZerazProtocol>> ZerazProtocol::New(std::string host, int64_t port,
                                                                   utils::Stats& stats,
                                                                   OutgoingQueue* records) {
    auto executor = co_await asio::this_coro::executor;
    const std::string address = AddressText(host, port);
    auto failure = [&address](const std::string& reason) {
        return utils::Failure(fmt::format("{} ({}: {})", kConnectionError, address, reason));
    };
    if (port < 0 || port > 65535) throw failure("no such port");
    std::error_code ec;
    asio::ip::tcp::resolver resolver(executor);
    ConnectRace race(executor);
    utils::Watchdog deadline(executor);
    deadline.Arm(kConnectTimeout, [&] {
        resolver.cancel();
        race.GiveUp();
    });
    // Host and port are resolved apart: joined into one text, an IPv6 literal cannot be told from
    // its port.
    auto endpoints = co_await resolver.async_resolve(
        BareHost(std::move(host)), std::to_string(port), asio::ip::resolver_base::numeric_service,
        asio::redirect_error(asio::use_awaitable, ec));
    std::optional<asio::ip::tcp::socket> connected;
    if (!ec && !deadline.Fired()) {
        connected = co_await race.Run(Interleaved(endpoints));
        if (!connected) ec = race.LastError();
    }
    deadline.Disarm();
    if (deadline.Fired())
        throw failure(fmt::format("timed out after {} sec", kConnectTimeout.count()));
    if (ec) throw failure(ec.message());
    asio::ip::tcp::socket socket = std::move(*connected);
    // Each frame is meant to leave at once.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    WatchForDeadPeer(socket);
    co_return std::make_shared<ZerazProtocol>(Passkey{}, std::move(socket), address, stats,
                                              records);
}

asio::awaitable<void> ZerazProtocol::Secure(std::shared_ptr<asio::ssl::context> context,
                                            std::string name) {
    name = BareHost(std::move(name));
    tlsContext = std::move(context);
    tls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket, *tlsContext);
    SSL* ssl = tls->native_handle();
    X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl);
    std::error_code ec;
    // An IP literal is checked against the certificate's IP addresses, and is no SNI name.
    asio::ip::make_address(name, ec);
    if (!ec) {
        ::X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
        ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ::X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
        ::SSL_set_tlsext_host_name(ssl, name.c_str());
    }
    ec.clear();
    co_await tls->async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return;
    std::string reason = TlsReason(ec);
    const bool refused =
        ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
    // What the check found wrong: an unknown CA, an expired certificate, another name.
    if (refused) {
        const long verdict = ::SSL_get_verify_result(ssl);
        if (verdict != X509_V_OK)
            reason += fmt::format(": {}", ::X509_verify_cert_error_string(verdict));
    }
    throw utils::Failure(
        fmt::format("data server TLS handshake failed ({}: {})", address, reason),
        refused ? utils::FailureKind::TlsVerify : utils::FailureKind::TlsHandshake);
}

// ---- Reading ----

asio::awaitable<void> ZerazProtocol::readExactly(uint8_t* data, size_t size) {
    size_t have = 0;
    while (have < size) {
        if (readBegin < readEnd) {
            size_t n = std::min(size - have, readEnd - readBegin);
            std::memcpy(data + have, readBuffer.data() + readBegin, n);
            readBegin += n;
            have += n;
            continue;
        }
        std::error_code ec;
        size_t n;
        const bool direct = size - have >= readBuffer.size();
        const asio::mutable_buffer into =
            direct ? asio::buffer(data + have, size - have) : asio::buffer(readBuffer);
        if (tls) {
            n = co_await tls->async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
        } else {
            n = co_await socket.async_read_some(into,
                                                asio::redirect_error(asio::use_awaitable, ec));
        }
        if (direct) {
            have += n;
        } else {
            readBegin = 0;
            readEnd = n;
        }
        if (ec || n == 0) throw readFailure(ec);
    }
}

// Under TLS the library's reason is told too: a server that refuses our certificate, or that
// wants one, says so in an alert that comes where the preface was awaited.
utils::Failure ZerazProtocol::readFailure(const std::error_code& ec) const {
    if (tls && ec && ec.category() == asio::error::get_ssl_category())
        return utils::Failure(fmt::format("{} ({})", kReadError, TlsReason(ec)),
                              utils::FailureKind::BrokenLink);
    return utils::Failure(kReadError, utils::FailureKind::BrokenLink);
}

asio::awaitable<base::Buffer> ZerazProtocol::read(size_t size) {
    base::Buffer data(size);
    if (size > 0) co_await readExactly(data.data(), data.size());
    co_return data;
}

// ---- Writing ----

void ZerazProtocol::Queue(Outgoing&& entry) {
    if (disposed || broken) return;
    // A server that stops reading must not make us queue without end: past the bound its
    // keep-alive frames and answers are dropped; the stalled write breaks the link soon after.
    if (!own.Push(std::move(entry), utils::kMaxQueuedWriteBytes)) return;
    Kick();
}

void ZerazProtocol::Serve(bool on) {
    serving = on && records;
    Kick();
}

void ZerazProtocol::Kick() {
    if (writing || disposed || broken) return;
    if (own.Empty() && (!serving || records->Empty())) return;
    writing = true;
    // What the rest of the turn produces goes in the same write; the server is woken once.
    turns.AtTurnEnd([self = shared_from_this()] {
        if (self->disposed || self->broken) {
            self->writing = false;
            return;
        }
        self->startTask(writeLoop(self));
    });
}

void ZerazProtocol::startTask(asio::awaitable<void> task) {
    ++tasks;
    // The handler holds the connection: the task's own hold ends before the handler runs.
    asio::co_spawn(socket.get_executor(), std::move(task),
                   [self = shared_from_this()](const std::exception_ptr& failure) {
                       if (--self->tasks == 0) self->joined.cancel();
                       utils::TaskEnded("data server connection", failure);
                   });
}

asio::awaitable<void> ZerazProtocol::Join() {
    while (tasks > 0) {
        joined.expires_at(std::chrono::steady_clock::time_point::max());
        std::error_code ec;
        co_await joined.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

void ZerazProtocol::giveIds(Outgoing& entry, WrittenTally& tally) {
    base::Buffer& frames = entry.frames;
    const size_t size = frames.size();
    uint32_t first = 0;
    for (size_t at = 0; at + frame::LengthBytes <= size;) {
        uint8_t* f = frames.data() + at;
        const size_t whole = WholeFrameSize(f, size - at);
        // A keep-alive frame has no ids.
        if (whole >= frame::RequestIdAt + 4) {
            const uint32_t id = nextStreamId();
            if (first == 0) first = id;
            protocol::StoreU32(f + frame::StreamIdAt, id);
            // A request carries its id twice; a response carries the server's.
            if (FrameView(f, whole).IsRequest()) protocol::StoreU32(f + frame::RequestIdAt, id);
        }
        at += TallyFrame(tally, f, size - at);
    }
    // Stored before the frame can reach the server, since its response may come back at once.
    if (entry.handler) serverResponseHandler[first] = std::move(entry.handler);
}

asio::awaitable<void> ZerazProtocol::writeLoop(std::shared_ptr<ZerazProtocol> self) {
    std::vector<Outgoing> batch;
    while (!self->disposed && !self->broken) {
        batch.clear();
        size_t taken = self->own.Take(batch, kMaxWriteBatchBytes);
        if (self->serving && taken < kMaxWriteBatchBytes) {
            self->records->Refill();
            self->records->Take(batch, kMaxWriteBatchBytes - taken);
        }
        if (batch.empty()) break;
        // One walk over the frames gives the ids and counts what is sent.
        WrittenTally tally;
        for (Outgoing& entry : batch) {
            if (entry.assignIds) {
                self->giveIds(entry, tally);
                continue;
            }
            TallyFrames(tally, entry.frames.data(), entry.frames.size());
        }
        size_t written = 0;
        std::error_code ec = co_await self->writeBatch(batch, written);
        if (ec) {
            self->writeFailed(batch, written);
            break;
        }
        AddWritten(self->stats, tally);
        size_t stored = 0;
        for (const Outgoing& entry : batch) stored += entry.stored;
        if (self->records) {
            self->records->StoredWritten(stored);
            for (Outgoing& entry : batch) self->records->Recycle(std::move(entry.frames));
        }
        // The tasks already waiting to run (other slaves' commands read in the same turn) go
        // before the next batch is taken, so that busy slaves share a write.
        co_await asio::post(self->socket.get_executor(), asio::use_awaitable);
    }
    self->writing = false;
}

// Writes the whole batch in gather writes. The kernel nearly always takes a batch whole at once,
// so a write is tried first without the event loop; only one that has to wait suspends. The
// keep-alive task cuts short a write that the server takes nothing of for kWriteStallTimeout, like
// a failed one.
asio::awaitable<std::error_code> ZerazProtocol::writeBatch(std::vector<Outgoing>& batch,
                                                           size_t& written) {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(batch.size());
    for (const Outgoing& entry : batch) buffers.push_back(asio::buffer(entry.frames));
    if (tls) co_return co_await writeTls(buffers, written);
    size_t first = 0;
    std::error_code ec;
    while (first < buffers.size()) {
        size_t n = socket.write_some(std::span(buffers).subspan(first), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec.clear();
            n = co_await socket.async_write_some(std::span(buffers).subspan(first),
                                                 asio::redirect_error(asio::use_awaitable, ec));
        }
        written += n;
        stats.bytesWritten += n;
        for (size_t left = n; left > 0 && first < buffers.size();) {
            const size_t step = std::min(left, buffers[first].size());
            buffers[first] += step;
            left -= step;
            if (buffers[first].size() == 0) ++first;
        }
        while (first < buffers.size() && buffers[first].size() == 0) ++first;
        if (ec) break;
    }
    co_return ec;
}

// The batch in full records: each is filled from as many frames as fit before it is written.
asio::awaitable<std::error_code> ZerazProtocol::writeTls(std::span<asio::const_buffer> buffers,
                                                         size_t& written) {
    tlsRecord.reserve(kTlsRecordBytes);
    // The stream writes each record by itself; corked, the kernel sends the batch's records in
    // full segments, and the server is woken once per segment rather than per record.
    const bool cork = buffers.size() > 1 || buffers.front().size() > kTlsRecordBytes;
    if (cork) SetCork(socket, true);
    std::error_code ec;
    for (size_t first = 0; first < buffers.size() && !ec;) {
        tlsRecord.clear();
        while (first < buffers.size() && tlsRecord.size() < kTlsRecordBytes) {
            const size_t step = std::min(buffers[first].size(), kTlsRecordBytes - tlsRecord.size());
            const auto* from = static_cast<const uint8_t*>(buffers[first].data());
            tlsRecord.insert(tlsRecord.end(), from, from + step);
            buffers[first] += step;
            if (buffers[first].size() == 0) ++first;
        }
        const size_t n = co_await asio::async_write(*tls, asio::buffer(tlsRecord),
                                                    asio::redirect_error(asio::use_awaitable, ec));
        written += n;
        stats.bytesWritten += n;
    }
    if (cork) SetCork(socket, false);
    co_return ec;
}

// Entries the kernel took whole are gone with the connection (nothing acknowledges them); the
// durable ones it did not take go back to the head of the record queue, for the next session.
void ZerazProtocol::writeFailed(std::vector<Outgoing>& batch, size_t written) {
    size_t offset = 0;
    size_t stored = 0;
    std::vector<Outgoing> unwritten;
    for (Outgoing& entry : batch) {
        const size_t size = entry.frames.size();
        const bool taken = offset + size <= written;
        offset += size;
        if (taken) {
            CountWritten(stats, entry.frames.data(), size);
            stored += entry.stored;
        }
        if (taken || !entry.durable) continue;
        unwritten.push_back(std::move(entry));
    }
    if (records) records->StoredWritten(stored);
    if (records && !unwritten.empty()) records->PutBack(unwritten.begin(), unwritten.end());
    if (!disposed) utils::LogError(kWriteError);
    markBroken();
}

void ZerazProtocol::markBroken() {
    if (broken || disposed) return;
    broken = true;
    closeSocket();
    if (brokenHandler) brokenHandler(*this);
}

// ---- Requests and responses ----

void ZerazProtocol::Response(uint32_t requestId, ResponseStatus status, const base::Type& param) {
    Outgoing entry;
    {
        base::Writer out(entry.frames);
        // The stream id is given when the frame is written.
        const size_t start = BeginResponseFrame(out, 0, requestId, status);
        param.Write(out);
        EndFrame(out, start);
    }
    Queue(std::move(entry));
}

void ZerazProtocol::SetRequestHandler(CommandCategory category, CommandMethod method,
                                      ZerazHandler handler) {
    serverRequestHandler[uint32_t{category} * 256 + method] = std::move(handler);
}

void ZerazProtocol::SetBrokenHandler(BrokenHandler handler) {
    brokenHandler = std::move(handler);
}

asio::awaitable<void> ZerazProtocol::Connect(const base::Type& session, ZerazHandler handler,
                                             std::chrono::milliseconds keepAlivePeriod) {
    // Encoded before the first suspension: `session` need not outlive the call.
    Outgoing request;
    request.handler = std::move(handler);
    AppendRequest(request.frames, CommandSession, CommandMethodCreateSession, session);
    auto self = shared_from_this();
    base::Buffer preface = co_await read(Preface.size());
    if (!std::equal(preface.begin(), preface.end(), Preface.begin(), Preface.end())) {
        throw utils::Failure("failed to check data server preface");
    }
    Queue(Outgoing(base::Buffer(Preface.begin(), Preface.end()), false, Outgoing::Ids::AsGiven));
    Queue(std::move(request));
    startTask(processServerMessage(self));
    startTask(keepAlive(self, keepAlivePeriod));
}

// ---- Tasks ----

asio::awaitable<void> ZerazProtocol::processServerMessage(std::shared_ptr<ZerazProtocol> self) {
    try {
        uint8_t head[5];
        while (!self->disposed) {
            co_await self->readExactly(head, 4);
            uint32_t length = protocol::LoadU32(head);
            if (length == 0) throw utils::Failure("zeraz protocol receive empty frame");
            co_await self->readExactly(head + 4, 1);  // the frame type tells nothing more
            if (length == 1) continue;
            // Checked before the frame's memory is reserved.
            if (length > utils::kMaxServerFrameLength) {
                self->stats.DecodeFailed(utils::Link::DataServer);
                throw utils::Failure(kReadError, utils::FailureKind::BrokenLink);
            }
            base::Buffer rest = co_await self->read(length - 1);
            co_await self->dispatch(rest);
            // A connection without a session stays, with its keep-alive task, as the server left
            // it.
            if (self->endReading) co_return;
        }
    } catch (const utils::Failure& failure) {
        if (failure.Kind() == utils::FailureKind::Decode)
            self->stats.DecodeFailed(utils::Link::DataServer);
        // A read cut off by Dispose is no fault of the link.
        if (!self->disposed) utils::LogError(failure.what());
    }
    if (self->disposed) {
        utils::Log("dispose process server message");
        co_return;
    }
    // Without its reading task the connection can no longer answer the server or take a response.
    self->markBroken();
}

asio::awaitable<void> ZerazProtocol::dispatch(base::Buffer& rest) {
    uint32_t streamId = rest.size() >= 4 ? protocol::LoadU32(rest.data()) : 0;
    rest.erase(rest.begin(),
               rest.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(4, rest.size())));
    ZerazServerMessage message = Decode(NewZerazStream(streamId, std::move(rest)));
    auto self = shared_from_this();
    if (message.isResponse) {
        auto entry = serverResponseHandler.find(message.requestId);
        if (entry == serverResponseHandler.end()) co_return;
        // Removed before the call, so the table holds only requests still awaiting a response.
        ZerazHandler handler = std::move(entry->second);
        serverResponseHandler.erase(entry);
        co_await handler(self, message.requestId, message.response->Param.get());
        co_return;
    }
    const ZerazRequest& request = *message.request;
    auto entry = serverRequestHandler.find(uint32_t{request.Category} * 256 + request.Method);
    if (entry == serverRequestHandler.end() || !entry->second) {
        utils::LogWarningf("data server request unsupport method({}-{})", request.Category,
                           request.Method);
        co_return;
    }
    co_await entry->second(self, message.requestId, request.Param.get());
}

asio::awaitable<void> ZerazProtocol::keepAlive(std::shared_ptr<ZerazProtocol> self,
                                               std::chrono::milliseconds period) {
    while (!self->disposed && !self->broken) {
        self->keepAliveTimer.expires_after(period);
        std::error_code ec;
        co_await self->keepAliveTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Dispose cuts the sleep short; nothing more goes out then.
        if (self->disposed || self->broken) break;
        if (!self->checkProgress()) break;
        self->Queue(Outgoing(base::Buffer(KeepAliveFrame.begin(), KeepAliveFrame.end()), false,
                             Outgoing::Ids::AsGiven));
    }
    if (self->disposed) utils::Log("dispose keep alive");
}

bool ZerazProtocol::checkProgress() {
    const std::optional<TcpSample> sample = SampleTcp(socket.native_handle());
    if (!sample) return true;
    const auto now = std::chrono::steady_clock::now();
    const PeerProgress::Verdict verdict = progress.Record(*sample, now, kWriteStallTimeout);
    if (verdict == PeerProgress::Verdict::Moving) return true;
    // A server that answers nothing is found like a connection TCP gave up: by the failed read
    // that closing the socket brings.
    if (verdict == PeerProgress::Verdict::Stalled) {
        utils::LogErrorf("data server write made no progress for {} sec ({})",
                         kWriteStallTimeout.count(), address);
    }
    closeSocket();
    return false;
}

void ZerazProtocol::closeSocket() {
    std::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void ZerazProtocol::Dispose() {
    if (disposed) return;
    disposed = true;
    keepAliveTimer.cancel();
    // The connection is being replaced: closing it now ends a pending read and write rather than
    // leaving them waiting on a server that may never answer.
    closeSocket();
}

}  // namespace tolvaren::protocol
