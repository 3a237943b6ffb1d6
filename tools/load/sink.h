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
// received. Written by the sink's thread, read once the phase has drained.
struct LatencyBook {
    uint64_t phase = 0;
    std::vector<std::vector<int64_t>> received;
};

// Serves one connection, the daemon's, on a thread of its own: the thread accepts it on a loopback
// listener and hands it to `serve`, which closes it. Destruction shuts the listener and the
// connection down and joins the thread, so a sink declares it last: it goes first.
class OneConnectionServer {
  public:
    explicit OneConnectionServer(std::function<void(int fd)> serve);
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
    OneConnectionServer server{[this](int fd) { serve(fd); }};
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
