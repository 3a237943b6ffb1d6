#pragma once

// Requests and bare frames queued on a connection like the daemon's own, for tests that look at
// the bytes on the wire or at how responses are dispatched.

#include <concepts>
#include <cstdint>
#include <utility>

#include "protocol/protocol.h"

namespace tolvaren::testing {

// A value that is both tagged and raw (Byte, Int, String, ...) goes out in its tagged form.
template <typename T>
void AppendRequest(base::Buffer& frames, protocol::CommandCategory category,
                   protocol::CommandMethod method, const T& param) {
    if constexpr (std::derived_from<T, base::Type>) {
        protocol::AppendRequest(frames, category, method, static_cast<const base::Type&>(param));
    } else {
        protocol::AppendRequest(frames, category, method, static_cast<const base::RawType&>(param));
    }
}

// One request of the connection's own; `handler`, when given, receives the response.
template <typename T>
void Request(protocol::ZerazProtocol& link, protocol::CommandCategory category,
             protocol::CommandMethod method, const T& param, protocol::ZerazHandler handler = {}) {
    protocol::Outgoing entry;
    entry.handler = std::move(handler);
    AppendRequest(entry.frames, category, method, param);
    link.Queue(std::move(entry));
}

// One frame with the stream id given and `payload` after its header.
inline void WriteFrame(protocol::ZerazProtocol& link, uint32_t streamId,
                       const base::Buffer& payload) {
    protocol::Outgoing entry({}, false, protocol::Outgoing::Ids::AsGiven);
    protocol::BeginFrame(entry.frames, streamId);
    entry.frames.insert(entry.frames.end(), payload.begin(), payload.end());
    protocol::EndFrame(entry.frames, 0);
    link.Queue(std::move(entry));
}

}  // namespace tolvaren::testing
