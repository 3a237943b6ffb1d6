#include "load/sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "load/workload.h"

namespace tolvaren::load {
namespace {

constexpr char kPreface[] = "Tolvaren5Protocol";
constexpr size_t kPrefaceLength = 17;
constexpr size_t kReadBuffer = 1 << 20;

uint32_t U32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

bool WriteAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int Listen(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("listen failed");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Reads one size-prefixed raw number (lead byte n, then n big-endian bytes); false past the end.
bool SkipRawNumber(const uint8_t*& p, const uint8_t* end) {
    if (p >= end) return false;
    const size_t n = *p;
    if (n > 8 || static_cast<size_t>(end - p) < n + 1) return false;
    p += 1 + n;
    return true;
}

}  // namespace

int64_t NowNanos() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

RecordSink::RecordSink() {
    listener_ = Listen(port_);
    thread_ = std::thread([this] { serve(); });
}

RecordSink::~RecordSink() {
    ::shutdown(listener_, SHUT_RDWR);
    if (const int fd = conn_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
}

void RecordSink::serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    conn_.store(fd);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadBuffer]);
    size_t held = 0;
    bool prefaceSeen = false;
    WriteAll(fd, kPreface, kPrefaceLength);
    for (;;) {
        ssize_t n = ::read(fd, buffer.get() + held, kReadBuffer - held);
        if (n <= 0) break;
        // Everything that came in one read arrived at the same moment.
        const int64_t now = NowNanos();
        bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        held += static_cast<size_t>(n);
        size_t used = 0;
        if (!prefaceSeen) {
            if (held < kPrefaceLength) continue;
            prefaceSeen = true;
            used = kPrefaceLength;
        }
        used += frames(fd, buffer.get() + used, held - used, now);
        std::memmove(buffer.get(), buffer.get() + used, held - used);
        held -= used;
    }
    linkLost.store(true);
    ::close(fd);
}

size_t RecordSink::frames(int fd, const uint8_t* data, size_t size, int64_t now) {
    size_t at = 0;
    while (size - at >= 5) {
        const uint32_t length = U32(data + at);
        if (size - at - 4 < length) break;
        const uint8_t* frame = data + at + 4;  // frame type, stream id, message
        at += 4 + length;
        if (length < 5 + 12) continue;  // keep-alive, or no request header
        const uint8_t* message = frame + 5;
        if (message[0] != 0x00) continue;  // only requests come from the daemon
        const uint32_t requestId = U32(message + 1);
        const uint16_t category = static_cast<uint16_t>(message[9] << 8 | message[10]);
        const uint8_t method = message[11];
        const uint8_t* param = message + 12;
        const size_t paramSize = length - 5 - 12;
        if (category == 1 && method == 1) {
            // The session response: {"result": "OK"} as a Map holding a SmallString.
            static constexpr uint8_t kResult[] = {0x32, 0,   0,   0,    1, 6, 'r', 'e', 's',
                                                  'u',  'l', 't', 0x12, 0, 2, 'O', 'K'};
            uint8_t response[4 + 1 + 4 + 1 + 4 + 1 + sizeof kResult];
            PutU32(response, static_cast<uint32_t>(sizeof response - 4));
            response[4] = 0x00;
            PutU32(response + 5, 1);
            response[9] = 0x01;
            PutU32(response + 10, requestId);
            response[14] = 0x01;
            std::memcpy(response + 15, kResult, sizeof kResult);
            WriteAll(fd, response, sizeof response);
            sessionAccepted_.store(true);
            continue;
        }
        if (category == 722) {
            record(param, paramSize, now);
        } else {
            otherRecords.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return at;
}

void RecordSink::record(const uint8_t* param, size_t size, int64_t now) {
    if (size >= 2 && param[0] == 0x01 && param[1] == 0x2E) {  // text record, kind 302
        textRecords.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const uint32_t kind = size >= 4 ? U32(param) : 0;
    if (kind == 7) {
        profiles.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (kind != 6) {
        otherRecords.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    transactions.fetch_add(1, std::memory_order_release);
    LatencyBook* book = book_.load(std::memory_order_acquire);
    if (book == nullptr) return;
    // Kind, element count, layout version, nine numbers, then the id as a raw Int64.
    const uint8_t* p = param + 4 + 1;
    const uint8_t* end = param + size;
    if (!SkipRawNumber(p, end)) return;
    for (int i = 0; i < 9; ++i) {
        if (!SkipRawNumber(p, end)) return;
    }
    if (end - p < 9 || *p != 8) return;
    uint64_t txid = 0;
    for (int i = 1; i <= 8; ++i) txid = txid << 8 | p[i];
    if (txid < kTxidBase + book->phase * kPhaseStride) return;
    const uint64_t local = txid - kTxidBase - book->phase * kPhaseStride;
    const uint64_t slave = local / kSlaveStride;
    const uint64_t sequence = local % kSlaveStride;
    if (slave < book->received.size() && sequence < book->received[slave].size()) {
        book->received[slave][sequence] = now;
    }
}

ByteSink::ByteSink() {
    listener_ = Listen(port_);
    thread_ = std::thread([this] { serve(); });
}

ByteSink::~ByteSink() {
    ::shutdown(listener_, SHUT_RDWR);
    if (const int fd = conn_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
}

void ByteSink::serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    conn_.store(fd);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadBuffer]);
    for (;;) {
        ssize_t n = ::read(fd, buffer.get(), kReadBuffer);
        if (n <= 0) break;
        bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
    ::close(fd);
}

}  // namespace tolvaren::load
