#pragma once

// The framing of the data-server link. A frame is its length (4 bytes, counting what follows), its
// type (00 data; 01 keep-alive, with nothing after it) and, in a data frame, the stream id (4
// bytes) and one message:
// - a request: 00, the request id (4), the timeout in milliseconds (4), the category (2), the
//   method (1) and the parameter, tagged or raw;
// - a response: 01, the id of the request it answers (4), the status (1) and the tagged parameter.
// Before the first frame the server sends the preface and the client answers with the same bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/types/base/base.h"
#include "protocol/wire.h"

namespace tolvaren::protocol {

using CommandCategory = uint16_t;
using CommandMethod = uint8_t;
using ResponseStatus = uint8_t;

inline constexpr CommandCategory CommandSession = 1;
inline constexpr CommandCategory CommandAgentConfig = 120;
inline constexpr CommandCategory CommandAgentInfo = 170;
inline constexpr CommandCategory CommandActiveService = 500;
inline constexpr CommandCategory CommandAgentTextControl = 721;
inline constexpr CommandCategory CommandAgentData = 722;

inline constexpr CommandMethod CommandMethodCreateSession = 1;
inline constexpr CommandMethod CommandMethodPutRecord = 1;
inline constexpr CommandMethod CommandMethodPutRawRecord = 2;
inline constexpr CommandMethod CommandMethodSetApplyPendingTargetGuidExtractionSetting = 71;
inline constexpr CommandMethod CommandMethodSetApplyPendingTargetUserIdExtractionSetting = 81;
inline constexpr CommandMethod CommandMethodSetAdvancedConfig = 102;
inline constexpr CommandMethod CommandMethodGetAgentOwnConf = 105;
inline constexpr CommandMethod CommandMethodSetPendingAdvanceConfig = 107;
inline constexpr CommandMethod CommandMethodIsPendingAdvancedAgentOptions = 30;
inline constexpr CommandMethod CommandMethodDetail = 20;
inline constexpr CommandMethod CommandMethodResetTextRecord = 1;

inline constexpr ResponseStatus ResponseStatusOk = 1;
inline constexpr ResponseStatus ResponseStatusNoContent = 2;
inline constexpr ResponseStatus ResponseStatusBadRequest = 3;
inline constexpr ResponseStatus ResponseStatusInternalError = 4;

// Sent by the server first and answered with the same bytes.
inline constexpr std::string_view Preface = "Tolvaren5Protocol";

// Longest request message (header and parameter) the server accepts.
inline constexpr size_t MaxRequestMessageLength = 8192;

inline constexpr uint8_t FrameTypeData = 0x00;
inline constexpr uint8_t FrameTypeKeepAlive = 0x01;
inline constexpr uint8_t MessageRequest = 0x00;
inline constexpr uint8_t MessageResponse = 0x01;

// The timeout every request of the daemon states.
inline constexpr uint32_t RequestTimeoutMillis = 4000;

inline constexpr std::array<uint8_t, 5> KeepAliveFrame = {0x00, 0x00, 0x00, 0x01,
                                                          FrameTypeKeepAlive};

// Where the fields of a frame stand, counted from its length field.
namespace frame {
inline constexpr size_t LengthBytes = 4;
inline constexpr size_t TypeAt = 4;
inline constexpr size_t StreamIdAt = 5;
inline constexpr size_t HeaderLength = 9;  // length, type, stream id
inline constexpr size_t MessageKindAt = 9;
inline constexpr size_t RequestIdAt = 10;
inline constexpr size_t TimeoutAt = 14;
inline constexpr size_t CategoryAt = 18;
inline constexpr size_t MethodAt = 20;
inline constexpr size_t RequestParamAt = 21;
inline constexpr size_t StatusAt = 14;
inline constexpr size_t ResponseParamAt = 15;
}  // namespace frame

// A frame is built in place: BeginFrame reserves the header and returns where the frame starts;
// EndFrame fills its length in once the message is written, so the message is never copied.
size_t BeginFrame(base::Buffer& out, uint32_t streamId);
void EndFrame(base::Buffer& out, size_t start);
// The same through the writer that writes the whole frame: its headers, then its parameter.
size_t BeginRequestFrame(base::Writer& out, uint32_t streamId, uint32_t requestId,
                         CommandCategory category, CommandMethod method);
size_t BeginResponseFrame(base::Writer& out, uint32_t streamId, uint32_t requestId,
                          ResponseStatus status);
void EndFrame(base::Writer& out, size_t start);
// The message headers, written after BeginFrame; the parameter follows.
void AppendRequestHeader(base::Buffer& out, uint32_t requestId, CommandCategory category,
                         CommandMethod method);
void AppendResponseHeader(base::Buffer& out, uint32_t requestId, ResponseStatus status);

// The size of the whole frame at the front of [data, data + size), its length field included; 0
// while the bytes hold only part of it.
inline size_t WholeFrameSize(const uint8_t* data, size_t size) {
    if (size < frame::LengthBytes) return 0;
    const size_t whole = frame::LengthBytes + size_t{protocol::LoadU32(data)};
    return whole <= size ? whole : 0;
}

// The fields of one frame, length field included; a field past the end reads as 0.
class FrameView {
  public:
    FrameView(const uint8_t* data, size_t size) : bytes(data), byteCount(size) {}

    uint32_t Length() const { return static_cast<uint32_t>(field(0, 4)); }
    uint8_t Type() const { return u8(frame::TypeAt); }
    bool IsRequest() const { return isMessage(MessageRequest); }
    uint32_t RequestId() const { return static_cast<uint32_t>(field(frame::RequestIdAt, 4)); }
    // Request header.
    uint32_t Timeout() const { return static_cast<uint32_t>(field(frame::TimeoutAt, 4)); }
    CommandCategory Category() const {
        return static_cast<CommandCategory>(field(frame::CategoryAt, 2));
    }
    CommandMethod Method() const { return u8(frame::MethodAt); }
    // Response header.
    ResponseStatus Status() const { return u8(frame::StatusAt); }
    // The bytes from `at` on: none when the frame is shorter.
    const uint8_t* Tail(size_t at) const { return bytes + (at < byteCount ? at : byteCount); }
    size_t TailSize(size_t at) const { return at < byteCount ? byteCount - at : 0; }

  private:
    bool isMessage(uint8_t kind) const {
        return byteCount > frame::MessageKindAt && bytes[frame::MessageKindAt] == kind;
    }
    uint8_t u8(size_t at) const { return static_cast<uint8_t>(field(at, 1)); }
    uint64_t field(size_t at, size_t width) const {
        return protocol::LenientReader(Tail(at), TailSize(at)).Fixed(width);
    }

    const uint8_t* bytes;  // the frame, from its length field on
    size_t byteCount;
};

}  // namespace tolvaren::protocol
