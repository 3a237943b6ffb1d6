#pragma once

#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "link/link.h"
#include "protocol/types/base/base.h"

namespace tolvaren::loops {

// A cycle's wait; the owner's cancellation ends it, and the loop with it.
inline asio::awaitable<void> Sleep(asio::steady_timer& timer, std::chrono::milliseconds cycle) {
    timer.expires_after(cycle);
    co_await timer.async_wait(asio::use_awaitable);
}

// Queues the records `build` appends (AppendRequest) as one snapshot: skipped without a session,
// since they describe this moment only.
template <typename Build>
void SendSnapshot(link::Link& link, Build build) {
    base::Buffer frames;
    link.Send(link::Link::Entry::Snapshot, frames, [&] { build(frames); });
}

}  // namespace tolvaren::loops
