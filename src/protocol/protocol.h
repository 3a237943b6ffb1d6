#pragma once

// The one TCP connection to the data server: preface, frames, keep-alive, requests, responses and
// the task that reads the server's messages. Everything runs on one io_context thread.
//
// Nothing that sends waits for the network: frames are queued and one writer task per connection
// writes them. The connection's own frames (the preface, the session request, keep-alive frames,
// responses) go first; while it serves as the session, the writer takes records from the record
// queue it was made with too. Whoever notices that the connection cannot carry anything more (the
// writer, the reading task, the keep-alive task when the server takes nothing) reports it once
// through the broken handler. The connection's tasks (reading, writing, keep-alive) are started in
// one place and counted; its owner disposes of it and joins them before it lets go of what they
// point to.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>

#include "protocol/frame.h"
#include "protocol/outgoing.h"
#include "protocol/peer_progress.h"
#include "protocol/types/base/base.h"
#include "protocol/written_count.h"
#include "utils/event_loop.h"
#include "utils/failure.h"
#include "utils/stats.h"
#include "utils/watchdog.h"

namespace tolvaren::protocol {

// Deadlines of the connection's set-up and of its writes. Passing one gives the connection up.
// A TCP connect to a host that drops our packets retries for about two minutes on its own; a
// reachable data server accepts within milliseconds. Name resolution and every address of the
// name are included.
inline constexpr std::chrono::seconds kConnectTimeout{10};
// While an address's connect is pending, the next address of the name is tried after this (the
// connection attempt delay of Happy Eyeballs, RFC 8305): one that drops our packets costs this
// much, not the whole connect deadline. An address that refuses moves on at once.
inline constexpr std::chrono::milliseconds kConnectStagger{250};
// The server sends its preface as soon as it accepts.
inline constexpr std::chrono::seconds kPrefaceTimeout{10};
// The server answers the session request within milliseconds; this leaves room for a slow one.
inline constexpr std::chrono::seconds kSessionResponseTimeout{15};
// Bytes of ours waiting for the server, and none of them taken (acknowledged) for this long: a
// server that stopped reading, or one gone without closing, which answers nothing at all. The
// keep-alive frames of a healthy link leave every 4 seconds and are acknowledged within a round
// trip; a slow server's window opens now and then and each opening is progress, however little.
// Looked at on each keep-alive frame.
inline constexpr std::chrono::seconds kWriteStallTimeout{30};

// TCP's own probes of an idle connection's peer: they find a peer gone without closing within
// kKeepAliveIdle + kKeepAliveCount * kKeepAliveInterval. TCP_USER_TIMEOUT is left unset: Linux
// counts the time spent sending into a window that only opens a little at a time (window probes)
// towards it even while the peer acknowledges every byte, so any value of it cuts a slow link that
// is making progress; the write deadline above tells the two apart.
inline constexpr std::chrono::seconds kKeepAliveIdle{10};
inline constexpr std::chrono::seconds kKeepAliveInterval{5};
inline constexpr int kKeepAliveCount = 3;

// Between two keep-alive frames of the link.
inline constexpr std::chrono::seconds kKeepAlivePeriod{4};

// The socket's send buffer. What the kernel holds when a peer vanishes is lost with the connection,
// while the record queue would have kept it; left to itself Linux grows the buffer to 4 MiB. The
// kernel doubles the value set, so 1 MiB is held: 20 MB/s over a 50 ms round trip, about 10,000
// standard transactions a second.
inline constexpr int kSendBufferBytes = 512 * 1024;

// "host:port", an IPv6 literal in brackets, for log lines and the metrics.
std::string AddressText(const std::string& host, int64_t port);

// Appends the frame of one request to `frames`, its ids left for the writer: the parameter in its
// tagged form (a Type) or its raw form (a RawType). A parameter that cannot be sent throws (a
// refused record) and leaves `frames` as it was.
void AppendRequest(base::Buffer& frames, CommandCategory category, CommandMethod method,
                   const base::Type& param);
void AppendRequest(base::Buffer& frames, CommandCategory category, CommandMethod method,
                   const base::RawType& param);

// Appends the request of the record that `prepare(n)` makes of the first n of `total` items, with
// the largest n whose request fits (a record only grows with its items). Returns that n. When even
// none fit, the refusal is thrown and `frames` is left as it was.
template <typename Prepare>
size_t AppendLargestFit(base::Buffer& frames, CommandCategory category, CommandMethod method,
                        size_t total, Prepare prepare) {
    auto fits = [&](size_t n) {
        try {
            AppendRequest(frames, category, method, prepare(n));
            return true;
        } catch (const utils::Failure& failure) {
            if (failure.Kind() != utils::FailureKind::RefusedRecord) throw;
            return false;
        }
    };
    if (fits(total)) return total;
    // Every try that fits is taken back until the last: [fit, refused) narrows to one.
    const size_t start = frames.size();
    size_t fit = 0;
    size_t refused = total;
    while (refused - fit > 1) {
        const size_t n = fit + (refused - fit) / 2;
        if (fits(n)) {
            fit = n;
            frames.resize(start);
        } else {
            refused = n;
        }
    }
    AppendRequest(frames, category, method, prepare(fit));
    return fit;
}

class ZerazProtocol : public std::enable_shared_from_this<ZerazProtocol> {
    struct Passkey {};

  public:
    using BrokenHandler = std::function<void(ZerazProtocol&)>;

    // Connects to host and port (an IPv6 literal may be given with or without brackets) within
    // kConnectTimeout. Throws "data server connection error (<address>: <reason>)" when no
    // resolved address accepts the connection. `stats` counts what the connection writes and the
    // frames it cannot decode. `records` is the queue the connection writes from while it serves
    // as the session, and gives back to what it could not write. Both must outlive the
    // connection's tasks.
    static asio::awaitable<std::shared_ptr<ZerazProtocol>> New(std::string host, int64_t port,
                                                               utils::Stats& stats,
                                                               OutgoingQueue* records = nullptr);

    ZerazProtocol(Passkey, asio::ip::tcp::socket connected, std::string peer,
                  utils::Stats& counters, OutgoingQueue* recordQueue);
    ~ZerazProtocol();
    ZerazProtocol(const ZerazProtocol&) = delete;
    ZerazProtocol& operator=(const ZerazProtocol&) = delete;

    // Speaks TLS from here on: the handshake over the connected socket with `context`, the
    // server's certificate checked for `name` (a host name, also sent as SNI, or an IP literal).
    // Only before Connect. Throws "data server TLS handshake failed (<address>: <reason>)", of
    // kind TlsVerify when the certificate was refused, TlsHandshake otherwise.
    asio::awaitable<void> Secure(std::shared_ptr<asio::ssl::context> context, std::string name);

    // Reads and answers the preface, queues the session request and starts the reading and
    // keep-alive tasks. Throws "failed to check data server preface" or "failed to read data
    // server".
    asio::awaitable<void> Connect(const base::Type& session, ZerazHandler handler,
                                  std::chrono::milliseconds keepAlivePeriod = kKeepAlivePeriod);

    // Queues an entry of the connection's own (its session request, its answers), written ahead
    // of the records; the handler of a request receives its response. Past
    // utils::kMaxQueuedWriteBytes, or on a connection that is gone, the entry is dropped.
    void Queue(Outgoing&& entry);
    void Response(uint32_t requestId, ResponseStatus status, const base::Type& param);

    // While serving, the writer takes the queued records after the connection's own frames; the
    // durable ones it could not write go back to the queue's head whether it serves or not.
    void Serve(bool on);
    // Wakes the writer after something was queued.
    void Kick();

    // Called once, when the connection is found broken; never after Dispose.
    void SetBrokenHandler(BrokenHandler handler);

    // Only before Connect: the reading task reads the table without a lock.
    void SetRequestHandler(CommandCategory category, CommandMethod method, ZerazHandler handler);

    // Ends the reading task quietly after the message being handled (a session that was not
    // established): the connection stays as the server left it, with its keep-alive task.
    void EndReading() { endReading = true; }

    // Ends the reading and keep-alive tasks and gives the socket up at once: the keep-alive sleep,
    // a pending read and a pending write are cut short. Only a connection that is being replaced
    // is disposed.
    void Dispose();
    bool Disposed() const { return disposed; }
    // Whether the connection was found unable to carry anything more.
    bool Broken() const { return broken; }
    // Waits until every task of the connection has ended; after Dispose that is soon.
    asio::awaitable<void> Join();

    // "host:port" as configured, for log lines.
    const std::string& Address() const { return address; }
    asio::ip::tcp::endpoint localAddr;

  protected:
    // For a harness that drives a connection's steps itself, from a class of its own derived
    // from this one. The body of the reading task; it keeps the connection alive while it runs.
    static asio::awaitable<void> processServerMessage(std::shared_ptr<ZerazProtocol> self);
    // Nothing more will be written: nothing is queued or being written, or the connection is gone.
    static bool idle(const ZerazProtocol& p) {
        return p.broken || p.disposed ||
               (!p.writing && p.own.Empty() && (!p.serving || p.records->Empty()));
    }

  private:
    uint32_t nextStreamId() { return ++lastStreamId; }
    asio::awaitable<void> readExactly(uint8_t* data, size_t size);
    asio::awaitable<base::Buffer> read(size_t size);
    utils::Failure readFailure(const std::error_code& ec) const;
    static asio::awaitable<void> writeLoop(std::shared_ptr<ZerazProtocol> self);
    asio::awaitable<std::error_code> writeBatch(std::vector<Outgoing>& batch, size_t& written);
    asio::awaitable<std::error_code> writeTls(std::span<asio::const_buffer> buffers,
                                              size_t& written);
    void giveIds(Outgoing& entry, WrittenTally& tally);
    void writeFailed(std::vector<Outgoing>& batch, size_t written);
    void markBroken();
    asio::awaitable<void> dispatch(base::Buffer& rest);
    static asio::awaitable<void> keepAlive(std::shared_ptr<ZerazProtocol> self,
                                           std::chrono::milliseconds period);
    // Whether the server still takes what waits for it (see kWriteStallTimeout); closes the socket
    // when it does not, and the connection's tasks find it broken.
    bool checkProgress();
    void closeSocket();
    // Starts one of the connection's tasks, counted until it ends.
    void startTask(asio::awaitable<void> task);

    asio::ip::tcp::socket socket;
    // Set by Secure: the TLS session over `socket`, which stays the one that TCP_INFO is read of
    // and that is closed. Declared after it, so it ends first.
    std::shared_ptr<asio::ssl::context> tlsContext;
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls;
    // The TLS stream makes one record of the first buffer it is given: small frames are gathered
    // into full records here first.
    std::vector<uint8_t> tlsRecord;
    std::string address;
    utils::Stats& stats;
    uint32_t lastStreamId = 0;
    bool disposed = false;
    bool broken = false;
    bool endReading = false;
    size_t tasks = 0;           // running
    asio::steady_timer joined;  // cancelled when the last task ends
    BrokenHandler brokenHandler;

    // Buffered reading; a read of at least a whole buffer goes straight to the caller's memory.
    std::array<uint8_t, 4096> readBuffer{};
    size_t readBegin = 0;
    size_t readEnd = 0;

    // The write path: this connection's own frames, the record queue (taken from while serving),
    // and whether the writer task runs.
    OutgoingQueue own;
    OutgoingQueue* const records;
    bool serving = false;
    bool writing = false;
    PeerProgress progress;

    std::unordered_map<uint32_t, ZerazHandler> serverResponseHandler;
    std::unordered_map<uint32_t, ZerazHandler> serverRequestHandler;

    asio::steady_timer keepAliveTimer;
    utils::Turns& turns;  // the writer starts at the end of the turn
};

}  // namespace tolvaren::protocol
