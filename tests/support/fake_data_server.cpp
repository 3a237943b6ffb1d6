/*
 * Plays the data server's side of the protocol on one background thread, which polls the listener,
 * the open connections and a wake-up pipe. It accepts and greets clients and appends what they
 * send to per-connection buffers. Test threads look connections up by index, copy out those
 * buffers or wait for conditions on them, and send directly on the socket. One mutex guards the
 * connection list and the buffers, and a lock in each connection protects its descriptor from
 * being closed during use; the code never holds both at once.
 */
#include "support/fake_data_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <stdexcept>
#include <string_view>

#include "common/stand_in.h"

namespace tolvaren::testing {
namespace {

void SendText(int fd, std::string_view text) {
    tools::SendAll(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

// Entries stay in the list after closing, so indexes remain valid and received bytes can still be
// read. Once the connection is listed, only the server thread changes fd while it runs, which is
// why that thread reads it without the io lock.
struct FakeDataServer::Connection {
    std::mutex io;  // guards fd against the server thread closing it during Send or Close
    int fd = -1;
    Bytes received;       // guarded by FakeDataServer::mutex
    bool closed = false;  // likewise
};

FakeDataServer::FakeDataServer(PrefaceMode mode, uint16_t wantedPort)
    : port(wantedPort), prefaceMode(mode) {
    listener = tools::ListenOnLoopback(port, 128);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("fake data server cannot pipe");
    wakeRead = wake[0];
    wakeWrite = wake[1];
    // Started last, because serve() uses the listener and the pipe at once.
    thread = std::thread([this] { serve(); });
}

FakeDataServer::~FakeDataServer() {
    char stop = 0;
    (void)!::write(wakeWrite, &stop, 1);
    // The byte in the pipe ends the endless poll. Descriptors are closed only after the join, when
    // the server thread can no longer use them.
    thread.join();
    for (auto& connection : connections) {
        if (connection->fd >= 0) ::close(connection->fd);
    }
    ::close(listener);
    ::close(wakeRead);
    ::close(wakeWrite);
}

void FakeDataServer::serve() {
    for (;;) {
        std::vector<pollfd> polled{{wakeRead, POLLIN, 0}, {listener, POLLIN, 0}};
        std::vector<std::shared_ptr<Connection>> open;
        {
            std::lock_guard guard(mutex);
            for (auto& connection : connections) {
                // Connections left out here are not read, so after StopReading their incoming
                // bytes stay in the socket buffers.
                if (connection->fd < 0 || !reading) continue;
                polled.push_back({connection->fd, POLLIN, 0});
                open.push_back(connection);
            }
        }
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked first, so a stop request wins over pending connections and data.
        if (polled[0].revents) return;
        if (polled[1].revents) accept();
        for (size_t i = 0; i < open.size(); ++i) {
            // The first two poll entries are the pipe and the listener, so open[0] belongs to
            // polled[2]. A connection accepted just above is not in this snapshot and waits for
            // the next round.
            if (polled[i + 2].revents) receive(*open[i]);
        }
    }
}

void FakeDataServer::accept() {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    PrefaceMode mode;
    {
        std::lock_guard guard(mutex);
        // Copied under the lock so that the greeting, which may sleep, runs without it and tests
        // can query the server meanwhile.
        mode = prefaceMode;
        connections.push_back(connection);
    }
    greet(*connection, mode);
    changed.notify_all();
}

void FakeDataServer::greet(Connection& connection, PrefaceMode mode) {
    switch (mode) {
        case PrefaceMode::Whole:
            SendText(connection.fd, protocol::Preface);
            break;
        case PrefaceMode::Split:
            SendText(connection.fd, protocol::Preface.substr(0, 5));
            // Only makes it likely that the client reads the pieces apart; either way must work.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            SendText(connection.fd, protocol::Preface.substr(5));
            break;
        case PrefaceMode::Wrong:
            SendText(connection.fd, "Tolvaren6Protocol");
            break;
        case PrefaceMode::CutShort:
            SendText(connection.fd, protocol::Preface.substr(0, 9));
            ::shutdown(connection.fd, SHUT_WR);
            break;
        case PrefaceMode::None:
            break;
    }
}

// Does one recv per poll round, so a busy client cannot keep the others from being served. End of
// stream and errors other than EINTR both count as closed.
void FakeDataServer::receive(Connection& connection) {
    uint8_t chunk[65536];
    ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) return;
    if (n > 0) {
        std::lock_guard guard(mutex);
        connection.received.insert(connection.received.end(), chunk, chunk + n);
    } else {
        {
            std::lock_guard io(connection.io);
            ::close(connection.fd);
            connection.fd = -1;
        }
        std::lock_guard guard(mutex);
        // Set after the descriptor is closed, so a test that sees Closed() return true can rely on
        // Send returning false.
        connection.closed = true;
    }
    changed.notify_all();
}

void FakeDataServer::SetPrefaceMode(PrefaceMode mode) {
    std::lock_guard guard(mutex);
    prefaceMode = mode;
}

size_t FakeDataServer::Connections() const {
    std::lock_guard guard(mutex);
    return connections.size();
}

size_t FakeDataServer::OpenConnections() const {
    std::lock_guard guard(mutex);
    size_t open = 0;
    for (const auto& connection : connections) open += connection->closed ? 0 : 1;
    return open;
}

// Releases the mutex on return, since callers lock it again and it is not recursive. The shared
// pointer keeps the connection alive between the two.
std::shared_ptr<FakeDataServer::Connection> FakeDataServer::find(size_t index) const {
    std::lock_guard guard(mutex);
    return index < connections.size() ? connections[index] : nullptr;
}

Bytes FakeDataServer::Received(size_t index) const {
    auto connection = find(index);
    if (!connection) return {};
    std::lock_guard guard(mutex);
    return connection->received;
}

Bytes FakeDataServer::ReceivedFrom(size_t index, size_t offset) const {
    auto connection = find(index);
    if (!connection) return {};
    std::lock_guard guard(mutex);
    const Bytes& received = connection->received;
    // An offset past the end is clamped: asking from 100 when 40 bytes have arrived gives an empty
    // result.
    return Bytes(received.begin() + static_cast<std::ptrdiff_t>(std::min(offset, received.size())),
                 received.end());
}

std::vector<Frame> FakeDataServer::Frames(size_t index) const {
    // Split in place rather than through a DaemonStream: tests call this often on megabytes.
    const Bytes bytes = Received(index);
    std::vector<Frame> frames;
    // With only 10 bytes received, at becomes 10 and nothing is left to split. A size of 0 ends
    // the loop, leaving an incomplete last frame for a later call.
    size_t at = std::min(bytes.size(), protocol::Preface.size());
    while (const size_t whole = protocol::WholeFrameSize(bytes.data() + at, bytes.size() - at)) {
        frames.push_back(Frame{Bytes(bytes.begin() + at, bytes.begin() + at + whole)});
        at += whole;
    }
    return frames;
}

bool FakeDataServer::Closed(size_t index) const {
    auto connection = find(index);
    // An index not accepted yet gives false, so WaitForClosed may be called before the client
    // connects.
    std::lock_guard guard(mutex);
    return connection && connection->closed;
}

bool FakeDataServer::waitUntil(std::chrono::milliseconds timeout,
                               const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock guard(mutex);
    for (;;) {
        // The conditions lock this same mutex through methods such as Connections() and would
        // deadlock if it were held. A notification arriving in the gap is missed, which costs at
        // most one short wait. The condition is tested before the deadline, so even a zero timeout
        // checks it once.
        guard.unlock();
        bool met = condition();
        guard.lock();
        if (met) return true;
        // Short waits, so that a condition changed without a notification is seen too.
        auto next =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        if (std::chrono::steady_clock::now() >= deadline) return false;
        changed.wait_until(guard, next);
    }
}

bool FakeDataServer::WaitForConnections(size_t count, std::chrono::milliseconds timeout) {
    return waitUntil(timeout, [&] { return Connections() >= count; });
}

bool FakeDataServer::WaitForOpenConnections(size_t count, std::chrono::milliseconds timeout) {
    // Equality, unlike the other counts, because open connections can also decrease; this can wait
    // for 0.
    return waitUntil(timeout, [&] { return OpenConnections() == count; });
}

bool FakeDataServer::WaitForBytes(size_t index, size_t count, std::chrono::milliseconds timeout) {
    return waitUntil(timeout, [&] { return Received(index).size() >= count; });
}

bool FakeDataServer::WaitForFrames(size_t index, size_t count, std::chrono::milliseconds timeout) {
    return waitUntil(timeout, [&] { return Frames(index).size() >= count; });
}

// Every pass goes through the frames from the first one, so match may see the same frame
// repeatedly and should not count its calls. The earliest match is copied, as the list lasts only
// for that pass.
std::optional<Frame> FakeDataServer::WaitForFrame(size_t index,
                                                  const std::function<bool(const Frame&)>& match,
                                                  std::chrono::milliseconds timeout) {
    std::optional<Frame> found;
    waitUntil(timeout, [&] {
        for (auto& frame : Frames(index)) {
            if (match(frame)) {
                found = frame;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool FakeDataServer::WaitForClosed(size_t index, std::chrono::milliseconds timeout) {
    return waitUntil(timeout, [&] { return Closed(index); });
}

bool FakeDataServer::Send(size_t index, const Bytes& bytes) {
    auto connection = find(index);
    if (!connection) return false;
    // Held for the whole send, so the server thread cannot close the descriptor and let its number
    // be reused midway.
    std::lock_guard io(connection->io);
    if (connection->fd < 0) return false;
    tools::SendAll(connection->fd, bytes);
    return true;
}

void FakeDataServer::Close(size_t index) {
    auto connection = find(index);
    if (!connection) return;
    std::lock_guard io(connection->io);
    // Only shuts down: the server thread may be polling this descriptor. It then reads the end of
    // the stream, closes the descriptor and marks the connection closed.
    if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
}

}  // namespace tolvaren::testing
