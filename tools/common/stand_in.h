#pragma once

// What every stand-in data server is made of, on the daemon's own codec: a loopback listener, the
// frames a server sends (responses, requests, the session answer) and the reading of what the
// daemon sends (its preface, then frames). The servers themselves (the sink tool, the load tool's
// counting sink, the tests' fake server and the soak's server) differ in what they do with it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protocol/frame.h"
#include "protocol/types/base/base.h"

namespace tolvaren::tools {

// A listening TCP socket on 127.0.0.1. Port 0 takes a free one; `port` is set to the port taken.
// Throws std::runtime_error when it cannot listen.
int ListenOnLoopback(uint16_t& port, int backlog);

// Writes every byte on a blocking socket; false once the connection is gone.
bool SendAll(int fd, std::span<const uint8_t> bytes);

// On a blocking socket just accepted: sends the preface, reads the daemon's preface and its session
// request, nothing more, and accepts the session. False when the connection ends, the first frame
// is no session request or `timeout` passes first.
bool AcceptSessionOn(int fd, std::chrono::milliseconds timeout);

// A data frame holding a response, or a request of the server's own.
base::Buffer ResponseFrame(uint32_t streamId, uint32_t requestId, protocol::ResponseStatus status,
                           std::span<const uint8_t> param);
base::Buffer RequestFrame(uint32_t streamId, uint32_t requestId, protocol::CommandCategory category,
                          protocol::CommandMethod method, std::span<const uint8_t> param);

// The parameter of a session response: "result" OK, or FAIL with "reason"; an accepted session may
// assign the instance id.
struct SessionAnswer {
    std::optional<std::string> refusal = std::nullopt;
    std::optional<int16_t> assignedInstanceId = std::nullopt;
};
base::Buffer SessionAnswerParam(const SessionAnswer& answer);

// What the daemon sends on one connection: its preface, then frames. Bytes are added as they
// arrive and whole frames are taken from the front; the bytes of a frame not yet whole are kept.
class DaemonStream {
  public:
    // Frames come from the daemon: requests of at most 8 KiB and responses to server requests. A
    // longer length means the stream is out of step.
    static constexpr uint32_t kMaxFrameLength = 16 * 1024 * 1024;

    // Room for `size` more bytes to be read into; Commit then takes the `size` of them that came.
    uint8_t* Room(size_t size);
    void Commit(size_t size) { heldEnd += size; }
    void Add(std::span<const uint8_t> bytes);

    // The next whole frame, length field included; nullopt while none is whole, or once the
    // stream is out of step. Valid until the next Room or Add.
    std::optional<std::span<const uint8_t>> Next();

    bool PrefaceSeen() const { return prefaceSeen; }
    // Why the stream is out of step, once it is: a wrong preface, or a frame length of 0 or over
    // kMaxFrameLength. Empty while it is in step.
    const std::string& Fault() const { return fault; }
    // Bytes still to come before the preface, or the frame at the front, is whole, as far as the
    // bytes held tell.
    size_t Missing() const;
    // Bytes held of a preface or frame not yet whole.
    size_t Pending() const { return heldEnd - heldBegin; }

  private:
    base::Buffer buffer;
    size_t heldBegin = 0;
    size_t heldEnd = 0;
    bool prefaceSeen = false;
    std::string fault;
};

}  // namespace tolvaren::tools
