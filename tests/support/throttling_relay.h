#pragma once

// A slow link for tests: listens on 127.0.0.1, and for each connection it accepts connects to a
// target port on the same host and copies bytes both ways. What the client sends is passed on at
// a set rate in small chunks, so the client's writes are held back by a window that opens only
// slowly, as over a thin line; what the target sends back goes through at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvaren::testing {

class ThrottlingRelay {
  public:
    ThrottlingRelay(uint16_t targetPort, size_t bytesPerSecond);
    ~ThrottlingRelay();
    ThrottlingRelay(const ThrottlingRelay&) = delete;
    ThrottlingRelay& operator=(const ThrottlingRelay&) = delete;

    uint16_t Port() const { return port; }
    size_t Accepted() const { return accepted; }
    // Bytes passed on from clients to the target, all connections together.
    size_t Relayed() const { return relayed; }

  private:
    struct Pair;

    void acceptLoop();
    void upstream(Pair& pair);
    void downstream(Pair& pair);

    const uint16_t target;
    const size_t rate;
    uint16_t port = 0;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::atomic<size_t> accepted{0};
    std::atomic<size_t> relayed{0};
    std::mutex mutex;  // guards pairs and threads
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::thread> threads;
    std::thread acceptor;
};

}  // namespace tolvaren::testing
