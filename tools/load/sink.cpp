/*
 * Plays the data server's side of one connection and counts what arrives. OneConnectionServer
 * accepts on its own thread and runs the sink's serve there, while other threads read the atomic
 * counters. RecordSink cuts the stream into frames, answers the session request and sorts the
 * other requests by record kind. While a LatencyBook is tracked, it also turns each transaction id
 * back into slave and sequence number, to note the arrival time and check the order.
 */
#include "load/sink.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <span>

#include "common/raw_reader.h"
#include "common/stand_in.h"
#include "load/workload.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/text_record.h"
#include "protocol/types/transaction.h"
#include "protocol/wire.h"
#include "utils/failure.h"

namespace tolvaren::load {
namespace {

constexpr size_t kReadBuffer = 1 << 20;

}  // namespace

int64_t NowNanos() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, so the product can't overflow a narrower time_t: 2 s and 5 ns
    // give 2'000'000'005. Only differences between two such times mean anything.
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

OneConnectionServer::OneConnectionServer(std::function<void(int fd)> serve, uint16_t at)
    : port(at) {
    listener = tools::ListenOnLoopback(port, 4);
    // Started last, since the thread reads the listener set just above.
    serverThread = std::thread([this, serve = std::move(serve)] {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // Published before serve runs, so that the destructor can shut the connection down and
        // wake a blocked read.
        conn.store(fd);
        serve(fd);
    });
}

OneConnectionServer::~OneConnectionServer() {
    ::shutdown(listener, SHUT_RDWR);
    // Shutdown makes a blocked read return 0, which ends serve; merely closing the descriptor
    // would not reliably wake it.
    if (const int fd = conn.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (serverThread.joinable()) serverThread.join();
    // The thread has stopped: nothing uses the descriptors any more.
    if (const int fd = conn.load(); fd >= 0) ::close(fd);
    ::close(listener);
}

void RecordSink::serve(int fd) {
    tools::DaemonStream stream;
    tools::SendAll(fd, std::span(reinterpret_cast<const uint8_t*>(protocol::Preface.data()),
                                 protocol::Preface.size()));
    for (;;) {
        const ssize_t n = ::read(fd, stream.Room(kReadBuffer), kReadBuffer);
        if (n <= 0) break;
        // Everything that came in one read arrived at the same moment.
        const int64_t now = NowNanos();
        bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        stream.Commit(static_cast<size_t>(n));
        while (auto frame = stream.Next()) this->frame(fd, *frame, now);
        if (!stream.Fault().empty()) break;
    }
    // Reached however the loop ended: end of stream, read error, a fault in the framing, or this
    // server's own destruction.
    linkLost.store(true);
    // The daemon sees its connection end; the descriptor is closed with the server.
    ::shutdown(fd, SHUT_RDWR);
}

void RecordSink::frame(int fd, std::span<const uint8_t> whole, int64_t now) {
    using namespace protocol;
    const FrameView f(whole.data(), whole.size());
    // Keep-alive frames and responses carry no record.
    if (!f.IsRequest() || whole.size() < frame::RequestParamAt) return;
    if (f.Category() == CommandSession && f.Method() == CommandMethodCreateSession) {
        // The answer carries the request's own id, and the flag is set only after the answer has
        // been sent.
        tools::SendAll(fd, tools::ResponseFrame(1, f.RequestId(), ResponseStatusOk,
                                                tools::SessionAnswerParam({})));
        sessionAccepted.store(true);
        return;
    }
    if (f.Category() == CommandAgentData) {
        record(f.Tail(frame::RequestParamAt), f.TailSize(frame::RequestParamAt), now);
    } else {
        otherRecords.fetch_add(1, std::memory_order_relaxed);
    }
}

void RecordSink::record(const uint8_t* param, size_t size, int64_t now) {
    // A text record is recognised by a two-byte kind, the others by four bytes, so this test comes
    // first. Shorter parameters are never read past their end.
    if (size >= 2 && protocol::LoadU16(param) == types::recordKindTextRecord) {
        textRecords.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const uint32_t kind = size >= 4 ? protocol::LoadU32(param) : 0;
    if (kind == profile::recordKindData) {
        profiles.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (kind != types::recordKindTransaction) {
        otherRecords.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    transactions.fetch_add(1, std::memory_order_release);
    // Pairs with the release in Track: what was filled in before the book was handed over, such as
    // its phase and vector sizes, is visible here.
    LatencyBook* book = trackedBook.load(std::memory_order_acquire);
    if (book == nullptr) return;
    uint64_t txid = 0;
    try {
        // Kind, element count, layout version, nine numbers, then the id as a raw Int64.
        tools::RawReader r(param + 4, size - 4);
        r.Count();
        // Ten skips: the layout version and the nine numbers. A record too short for this stays
        // counted as a transaction but gets no arrival time.
        for (int i = 0; i < 10; ++i) r.RawNumber();
        txid = static_cast<uint64_t>(r.RawInt64());
    } catch (const utils::Failure&) {
        return;
    }
    // Ids of earlier phases are dropped here; the unsigned subtraction below would wrap on them.
    // In phase 2, kTxidBase + 2 * kPhaseStride + 3 * kSlaveStride + 7 gives slave 3, sequence 7.
    if (txid < kTxidBase + book->phase * kPhaseStride) return;
    const uint64_t local = txid - kTxidBase - book->phase * kPhaseStride;
    const uint64_t slave = local / kSlaveStride;
    const uint64_t sequence = local % kSlaveStride;
    // Ids outside the book are ignored; a duplicate overwrites the earlier time.
    if (slave < book->received.size() && sequence < book->received[slave].size()) {
        book->received[slave][sequence] = now;
    }
    if (slave < book->next.size()) {
        // The expected number restarts from what came, so a gap counts once: 0, 1, 3, 4 adds one.
        // A swap counts more: 0, 2, 1, 3 adds three.
        if (sequence != book->next[slave]) book->outOfOrder.fetch_add(1, std::memory_order_relaxed);
        book->next[slave] = sequence + 1;
    }
}

void ByteSink::serve(int fd) {
    // On the heap, as 1 MiB is much for a thread's stack. Each read overwrites the last, since
    // only the sizes are kept.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadBuffer]);
    for (;;) {
        ssize_t n = ::read(fd, buffer.get(), kReadBuffer);
        if (n <= 0) break;
        bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace tolvaren::load
