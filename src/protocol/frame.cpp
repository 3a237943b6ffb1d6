#include "protocol/frame.h"

#include "protocol/types/base/writer.h"

namespace tolvaren::protocol {

size_t BeginFrame(base::Buffer& out, uint32_t streamId) {
    const size_t start = out.size();
    base::Writer w(out, frame::HeaderLength);
    w.U32(0);  // the length, filled in by EndFrame
    w.U8(FrameTypeData);
    w.U32(streamId);
    return start;
}

size_t BeginRequestFrame(base::Buffer& out, uint32_t streamId, uint32_t requestId,
                         CommandCategory category, CommandMethod method) {
    const size_t start = out.size();
    base::Writer w(out, frame::RequestParamAt);
    w.U32(0);  // the length, filled in by EndFrame
    w.U8(FrameTypeData);
    w.U32(streamId);
    w.U8(MessageRequest);
    w.U32(requestId);
    w.U32(RequestTimeoutMillis);
    w.U16(category);
    w.U8(method);
    return start;
}

void EndFrame(base::Buffer& out, size_t start) {
    protocol::StoreU32(out.data() + start, static_cast<uint32_t>(out.size() - start - 4));
}

void AppendRequestHeader(base::Buffer& out, uint32_t requestId, CommandCategory category,
                         CommandMethod method) {
    base::Writer w(out, frame::RequestParamAt - frame::HeaderLength);
    w.U8(MessageRequest);
    w.U32(requestId);
    w.U32(RequestTimeoutMillis);
    w.U16(category);
    w.U8(method);
}

void AppendResponseHeader(base::Buffer& out, uint32_t requestId, ResponseStatus status) {
    base::Writer w(out, frame::ResponseParamAt - frame::HeaderLength);
    w.U8(MessageResponse);
    w.U32(requestId);
    w.U8(status);
}

}  // namespace tolvaren::protocol
