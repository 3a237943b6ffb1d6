#pragma once

// A data server for tests: listens on 127.0.0.1 on a free port, greets each connection with the
// preface (or a broken one), records every byte it receives and can send anything back. It runs
// on a thread of its own with blocking sockets, so it serves the daemon's io_context in-process as
// well as a daemon running in another process.

#include <atomic>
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

#include "common/frame_fields.h"
#include "protocol/frame.h"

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

// One frame as received, length field included, with the fields of tools::FrameFields.
struct Frame {
    Bytes bytes;

    tools::FrameFields View() const { return {bytes.data(), bytes.size()}; }
    uint32_t Length() const { return View().Length(); }
    uint8_t FrameType() const { return View().Type(); }
    uint32_t StreamId() const { return View().StreamId(); }
    bool IsKeepAlive() const { return View().IsKeepAlive(); }
    bool IsRequest() const { return View().IsRequest(); }
    bool IsResponse() const { return View().IsResponse(); }
    uint32_t RequestId() const { return View().RequestId(); }
    uint32_t Timeout() const { return View().Timeout(); }
    uint16_t Category() const { return View().Category(); }
    uint8_t Method() const { return View().Method(); }
    Bytes RequestParam() const { return Tail(protocol::frame::RequestParamAt); }
    uint8_t Status() const { return View().Status(); }
    Bytes ResponseParam() const { return Tail(protocol::frame::ResponseParamAt); }

  private:
    Bytes Tail(size_t at) const {
        return Bytes(View().Tail(at), View().Tail(at) + View().TailSize(at));
    }
};

inline bool IsRecord(const Frame& f, uint16_t category, uint8_t method) {
    return f.IsRequest() && f.Category() == category && f.Method() == method;
}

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
    // The bytes received on a connection from `offset` on: a test that follows a long stream reads
    // only what is new, without copying megabytes while the server thread waits for the lock.
    Bytes ReceivedFrom(size_t connection, size_t offset) const;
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
    // Reads nothing more on any connection, for good: the client's writes fill the socket buffers
    // and then wait, as on a data server that stopped reading.
    void StopReading() { reading = false; }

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
    std::atomic<bool> reading{true};

    std::thread thread;
};

}  // namespace tolvaren::testing
