#pragma once

// What the fuzz targets do to the link that the daemon's supervisor would otherwise do: a
// connection made current without the connection procedure, or left waiting for its session
// response, its reading task run alone, and whether it has written all it was given.

#include <memory>

#include "link/link.h"

namespace tolvaren::protocol {

struct ConnectionProbe : ZerazProtocol {
    static asio::awaitable<void> Read(std::shared_ptr<ZerazProtocol> p) {
        return processServerMessage(std::move(p));
    }
    static bool Idle(const ZerazProtocol& p) { return idle(p); }
};

}  // namespace tolvaren::protocol

namespace tolvaren::link {

struct ProbedLink : Link {
    using Link::Link;
    // A connection to the stand-in data server, made with the link's record queue.
    asio::awaitable<std::shared_ptr<protocol::ZerazProtocol>> Connect(uint16_t port) {
        co_return co_await protocol::ZerazProtocol::New("127.0.0.1", port, counters(),
                                                        &records().Entries());
    }
    // Makes the connection the current session.
    void Adopt(std::shared_ptr<protocol::ZerazProtocol> p) {
        registerHandlers(*p);
        install(std::move(p));
    }
    // Leaves the connection waiting for its session response; returns the handler of that
    // response.
    protocol::ZerazHandler AwaitSession(const std::shared_ptr<protocol::ZerazProtocol>& p) {
        registerHandlers(*p);
        awaitAnswerOf(p);
        return [this](std::shared_ptr<protocol::ZerazProtocol> connection, uint32_t,
                      const base::Type* param) -> asio::awaitable<void> {
            sessionAnswered(*connection, param);
            co_return;
        };
    }
};

}  // namespace tolvaren::link
