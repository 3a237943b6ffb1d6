#pragma once

// The fields of a frame that only the other end of the link reads: the tools' stand-in servers
// and the tests look at the stream ids, keep-alive frames and responses the daemon sends, which
// the daemon itself never reads back.

#include <cstdint>

#include "protocol/frame.h"
#include "protocol/wire.h"

namespace tolvaren::tools {

class FrameFields : public protocol::FrameView {
  public:
    using FrameView::FrameView;

    uint32_t StreamId() const {
        return static_cast<uint32_t>(protocol::LenientReader(Tail(protocol::frame::StreamIdAt),
                                                             TailSize(protocol::frame::StreamIdAt))
                                         .Fixed(4));
    }
    bool IsKeepAlive() const { return Length() == 1 && Type() == protocol::FrameTypeKeepAlive; }
    bool IsResponse() const {
        return TailSize(protocol::frame::MessageKindAt) > 0 &&
               *Tail(protocol::frame::MessageKindAt) == protocol::MessageResponse;
    }
};

}  // namespace tolvaren::tools
