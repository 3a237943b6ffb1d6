/*
 * Lays out data frames in memory: a frame header, then a request or response header, then the
 * parameter the caller writes. A frame is opened with its length at zero, since its end is not
 * known yet, and EndFrame fills the length in. The Begin functions return the start that EndFrame
 * needs.
 */
#include "protocol/frame.h"

#include "protocol/types/base/writer.h"

namespace tolvaren::protocol {
namespace {

void FrameHeader(base::Writer& w, uint32_t streamId) {
    w.U32(0);  // the length, filled in by EndFrame
    w.U8(FrameTypeData);
    w.U32(streamId);
}

// Twelve bytes after the nine of the frame header, so a request's parameter starts at byte 21.
void RequestHeader(base::Writer& w, uint32_t requestId, CommandCategory category,
                   CommandMethod method) {
    w.U8(MessageRequest);
    w.U32(requestId);
    w.U32(RequestTimeoutMillis);
    w.U16(category);
    w.U8(method);
}

void ResponseHeader(base::Writer& w, uint32_t requestId, ResponseStatus status) {
    w.U8(MessageResponse);
    w.U32(requestId);
    w.U8(status);
}

}  // namespace

size_t BeginFrame(base::Buffer& out, uint32_t streamId) {
    // An offset rather than a pointer, so it still holds after the buffer grows and moves.
    const size_t start = out.size();
    base::Writer w(out, frame::HeaderLength);
    FrameHeader(w, streamId);
    return start;
}

void EndFrame(base::Buffer& out, size_t start) {
    // The length leaves out its own four bytes: a bare nine-byte frame header stores 5.
    protocol::StoreU32(out.data() + start, static_cast<uint32_t>(out.size() - start - 4));
}

size_t BeginRequestFrame(base::Writer& out, uint32_t streamId, uint32_t requestId,
                         CommandCategory category, CommandMethod method) {
    const size_t start = out.Offset();
    out.Reserve(frame::RequestParamAt);
    FrameHeader(out, streamId);
    RequestHeader(out, requestId, category, method);
    return start;
}

size_t BeginResponseFrame(base::Writer& out, uint32_t streamId, uint32_t requestId,
                          ResponseStatus status) {
    const size_t start = out.Offset();
    out.Reserve(frame::ResponseParamAt);
    FrameHeader(out, streamId);
    ResponseHeader(out, requestId, status);
    return start;
}

void EndFrame(base::Writer& out, size_t start) {
    out.PatchU32(start, static_cast<uint32_t>(out.Offset() - start - frame::LengthBytes));
}

// Adds no frame header and fills in no length: BeginFrame goes before it, EndFrame after the
// parameter.
void AppendRequestHeader(base::Buffer& out, uint32_t requestId, CommandCategory category,
                         CommandMethod method) {
    base::Writer w(out, frame::RequestParamAt - frame::HeaderLength);
    RequestHeader(w, requestId, category, method);
}

void AppendResponseHeader(base::Buffer& out, uint32_t requestId, ResponseStatus status) {
    base::Writer w(out, frame::ResponseParamAt - frame::HeaderLength);
    ResponseHeader(w, requestId, status);
}

}  // namespace tolvaren::protocol
