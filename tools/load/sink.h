#pragma once

// Stand-ins for the data server: RecordSink speaks the link (preface, session response) and counts
// the records it receives, cheaply enough to keep up with the daemon; ByteSink only counts bytes,
// for the plain relay.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tolvaren::load {

int64_t NowNanos();  // CLOCK_MONOTONIC

// Receipt times of the transactions of one latency phase, by slave and sequence number; 0 until
// received. Written by the sink's thread, read once the phase has drained. With `next` sized to
// the slaves, each slave's transactions must arrive once each and in the order sent: a sequence
// number other than the one expected is counted.
struct LatencyBook {
    uint64_t phase = 0;
    std::vector<std::vector<int64_t>> received;
    std::vector<uint64_t> next;
    std::atomic<uint64_t> outOfOrder{0};
};

// Serves one connection, the daemon's, on a thread of its own: the thread accepts it on a loopback
// listener and hands it to `serve`, which may shut it down but never closes it. Destruction shuts
// the listener and the connection down, joins the thread, then closes both: the descriptors stay
// this server's until then, so no other file can have taken their numbers. A sink declares it
// last: it goes first.
class OneConnectionServer {
  public:
    // `at` 0 takes a free port; another brings a stopped server back on its port.
    OneConnectionServer(std::function<void(int fd)> serve, uint16_t at = 0);
    ~OneConnectionServer();
    OneConnectionServer(const OneConnectionServer&) = delete;
    OneConnectionServer& operator=(const OneConnectionServer&) = delete;

    uint16_t Port() const { return port; }

  private:
    int listener = -1;
    std::atomic<int> conn{-1};
    uint16_t port = 0;
    std::thread serverThread;
};

class RecordSink {
  public:
    explicit RecordSink(uint16_t port = 0) : server([this](int fd) { serve(fd); }, port) {}
    uint16_t Port() const { return server.Port(); }
    bool SessionAccepted() const { return sessionAccepted.load(); }
    // Set while a latency phase runs; the sink notes when each of its transactions arrives.
    void Track(LatencyBook* book) { trackedBook.store(book, std::memory_order_release); }

    std::atomic<uint64_t> transactions{0};
    std::atomic<uint64_t> profiles{0};
    std::atomic<uint64_t> textRecords{0};
    std::atomic<uint64_t> otherRecords{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> linkLost{false};

  private:
    void serve(int fd);
    void frame(int fd, std::span<const uint8_t> whole, int64_t now);
    void record(const uint8_t* param, size_t size, int64_t now);

    std::atomic<bool> sessionAccepted{false};
    std::atomic<LatencyBook*> trackedBook{nullptr};
    OneConnectionServer server;
};

class ByteSink {
  public:
    uint16_t Port() const { return server.Port(); }
    std::atomic<uint64_t> bytes{0};

  private:
    void serve(int fd);
    OneConnectionServer server{[this](int fd) { serve(fd); }};
};

}  // namespace tolvaren::load
