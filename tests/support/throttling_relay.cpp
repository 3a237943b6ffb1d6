#include "support/throttling_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "common/stand_in.h"

namespace tolvaren::testing {
namespace {

// Every wait is this short, so that the relay stops soon after it is told to.
constexpr int kPollMillis = 50;
// Chunks of a twentieth of a second's worth: a steady trickle rather than bursts.
constexpr int kChunksPerSecond = 20;
// The kernel doubles it.
constexpr int kReceiveBufferBytes = 8 * 1024;

int ConnectToLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits until `fd` has `events` or the relay is stopping; false then, or when the socket is gone.
bool WaitFor(int fd, short events, const std::atomic<bool>& stop) {
    while (!stop) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, kPollMillis);
        if (n < 0 && errno != EINTR) return false;
        if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
    return false;
}

bool SendAll(int fd, const uint8_t* data, size_t size, const std::atomic<bool>& stop) {
    while (size > 0) {
        if (!WaitFor(fd, POLLOUT, stop)) return false;
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

struct ThrottlingRelay::Pair {
    int client = -1;
    int server = -1;
};

ThrottlingRelay::ThrottlingRelay(uint16_t targetPort, size_t bytesPerSecond)
    : target(targetPort), rate(std::max<size_t>(bytesPerSecond, kChunksPerSecond)) {
    listener = tools::ListenOnLoopback(port, 16);
    // Accepted connections inherit it: the relay takes in little more than it passes on, so the
    // client's window, not the relay's memory, holds the client back.
    const int small = kReceiveBufferBytes;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    acceptor = std::thread([this] { acceptLoop(); });
}

ThrottlingRelay::~ThrottlingRelay() {
    stop = true;
    acceptor.join();
    for (std::thread& thread : threads) thread.join();
    for (auto& pair : pairs) {
        ::close(pair->client);
        ::close(pair->server);
    }
    ::close(listener);
}

void ThrottlingRelay::acceptLoop() {
    while (WaitFor(listener, POLLIN, stop)) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++accepted;
        auto pair = std::make_unique<Pair>();
        pair->client = client;
        pair->server = ConnectToLoopback(target);
        Pair& p = *pair;
        std::lock_guard guard(mutex);
        pairs.push_back(std::move(pair));
        if (p.server < 0) {
            ::shutdown(client, SHUT_RDWR);
            continue;
        }
        threads.emplace_back([this, &p] { upstream(p); });
        threads.emplace_back([this, &p] { downstream(p); });
    }
}

// The client's bytes go on at the set rate: each chunk waits until the rate allows it.
void ThrottlingRelay::upstream(Pair& pair) {
    std::vector<uint8_t> chunk(rate / kChunksPerSecond);
    const auto start = std::chrono::steady_clock::now();
    size_t passed = 0;
    while (WaitFor(pair.client, POLLIN, stop)) {
        const auto due = start + std::chrono::microseconds(passed * 1'000'000 / rate);
        std::this_thread::sleep_until(due);
        const ssize_t n = ::recv(pair.client, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0 || !SendAll(pair.server, chunk.data(), static_cast<size_t>(n), stop)) break;
        passed += static_cast<size_t>(n);
        relayed += static_cast<size_t>(n);
    }
    ::shutdown(pair.server, SHUT_WR);
}

void ThrottlingRelay::downstream(Pair& pair) {
    std::vector<uint8_t> chunk(65536);
    while (WaitFor(pair.server, POLLIN, stop)) {
        const ssize_t n = ::recv(pair.server, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0 || !SendAll(pair.client, chunk.data(), static_cast<size_t>(n), stop)) break;
    }
    ::shutdown(pair.client, SHUT_WR);
}

}  // namespace tolvaren::testing
