#pragma once

// A data server for tests: listens on 127.0.0.1 on a free port, greets each connection with the
// preface (or a broken one), records every byte it receives and can send anything back. It runs
// on a thread of its own with blocking sockets, so it serves the daemon's io_context in-process as
// well as a daemon running in another process.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvaren::testing {

using Bytes = std::vector<uint8_t>;

inline constexpr std::chrono::seconds kGenerousWait{10};

// What a newly accepted connection is sent first.
enum class PrefaceMode {
    Whole,     // "Tolvaren5Protocol" in one piece
    Split,     // the same in two pieces, 5 and 12 bytes, a moment apart
    Wrong,     // 17 other bytes ("Tolvaren6Protocol")
    CutShort,  // 9 bytes, then the server's side is shut down
    None,      // nothing
};

// One frame as received, length field included. The accessors read the request or response
// header of a data frame; a field past the end reads as 0.
struct Frame {
    Bytes bytes;

    uint32_t Length() const { return U32(0); }
    uint8_t FrameType() const { return U8(4); }
    uint32_t StreamId() const { return U32(5); }
    bool IsKeepAlive() const { return Length() == 1 && FrameType() == 0x01; }
    bool IsRequest() const { return bytes.size() > 9 && U8(9) == 0x00; }
    bool IsResponse() const { return bytes.size() > 9 && U8(9) == 0x01; }
    uint32_t RequestId() const { return U32(10); }
    // Request header.
    uint32_t Timeout() const { return U32(14); }
    uint16_t Category() const { return static_cast<uint16_t>(U8(18) << 8 | U8(19)); }
    uint8_t Method() const { return U8(20); }
    Bytes RequestParam() const { return Tail(21); }
    // Response header.
    uint8_t Status() const { return U8(14); }
    Bytes ResponseParam() const { return Tail(15); }

  private:
    uint8_t U8(size_t at) const { return at < bytes.size() ? bytes[at] : 0; }
    uint32_t U32(size_t at) const {
        return uint32_t{U8(at)} << 24 | uint32_t{U8(at + 1)} << 16 | uint32_t{U8(at + 2)} << 8 |
               U8(at + 3);
    }
    Bytes Tail(size_t at) const {
        return at < bytes.size() ? Bytes(bytes.begin() + at, bytes.end()) : Bytes{};
    }
};

// Connections are numbered from 0 in the order they were accepted.
class FakeDataServer {
  public:
    // Port 0 takes a free port; a given one lets a test bring a server back where it was.
    explicit FakeDataServer(PrefaceMode mode = PrefaceMode::Whole, uint16_t port = 0);
    ~FakeDataServer();
    FakeDataServer(const FakeDataServer&) = delete;
    FakeDataServer& operator=(const FakeDataServer&) = delete;

    uint16_t Port() const { return port; }

    // Applies to connections accepted from now on.
    void SetPrefaceMode(PrefaceMode mode);

    size_t Connections() const;      // accepted so far
    size_t OpenConnections() const;  // accepted and not closed yet by either side

    // Every byte received on a connection, the client's preface included.
    Bytes Received(size_t connection) const;
    // The complete frames received after the client's 17-byte preface.
    std::vector<Frame> Frames(size_t connection) const;
    // Whether the client closed its side (or the connection was closed here).
    bool Closed(size_t connection) const;

    // Each waits until its condition holds or the timeout passes, and tells which happened.
    bool WaitForConnections(size_t count, std::chrono::milliseconds timeout = kGenerousWait);
    bool WaitForOpenConnections(size_t count, std::chrono::milliseconds timeout = kGenerousWait);
    bool WaitForBytes(size_t connection, size_t count,
                      std::chrono::milliseconds timeout = kGenerousWait);
    bool WaitForFrames(size_t connection, size_t count,
                       std::chrono::milliseconds timeout = kGenerousWait);
    std::optional<Frame> WaitForFrame(size_t connection,
                                      const std::function<bool(const Frame&)>& match,
                                      std::chrono::milliseconds timeout = kGenerousWait);
    bool WaitForClosed(size_t connection, std::chrono::milliseconds timeout = kGenerousWait);

    // Sends raw bytes (frames, a preface, garbage). False when the connection is gone.
    bool Send(size_t connection, const Bytes& bytes);
    // Shuts the connection down in both directions; the client reads the end of the stream.
    void Close(size_t connection);

  private:
    struct Connection;

    void serve();
    void accept();
    void greet(Connection& connection, PrefaceMode mode);
    void receive(Connection& connection);
    std::shared_ptr<Connection> find(size_t index) const;
    bool waitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& condition);

    int listener = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    uint16_t port = 0;

    mutable std::mutex mutex;
    std::condition_variable changed;
    PrefaceMode prefaceMode;
    std::vector<std::shared_ptr<Connection>> connections;

    std::thread thread;
};

}  // namespace tolvaren::testing
