#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/stand_in.h"
#include "e2e/daemon_fixture.h"
#include "protocol/wire.h"
#include "support/fake_data_server.h"
#include "support/hex.h"

namespace tolvaren::testing {

inline std::string ConfigFor(uint16_t port, int instId = 1) {
    return "[TOLVAREN]\nserver_address = 127.0.0.1\nserver_port = " + std::to_string(port) +
           "\ndomain_id = 12\ninst_id = " + std::to_string(instId) + "\n";
}

// A data frame holding a response: stream id, 01, the request id, the status, the parameter.
inline Bytes ResponseFrame(uint32_t requestId, uint8_t status, const Bytes& param) {
    return tools::ResponseFrame(1000 + requestId, requestId, status, param);
}

// A data frame holding a server request of the given kind with a parameter (may be empty).
inline Bytes RequestFrame(uint32_t requestId, uint16_t category, uint8_t method,
                          const Bytes& param = {}) {
    return tools::RequestFrame(500 + requestId, requestId, category, method, param);
}

// The session response's parameter: a Map with "result" (and more entries, already encoded).
inline Bytes SessionResult(std::string_view result, uint32_t extraEntries = 0,
                           const Bytes& extra = {}) {
    Bytes map = Unhex("32");
    protocol::AppendU32(map, 1 + extraEntries);
    Bytes key = Unhex("06" + HexOf("result") + "12");
    map.insert(map.end(), key.begin(), key.end());
    map.push_back(0);
    map.push_back(static_cast<uint8_t>(result.size()));
    map.insert(map.end(), result.begin(), result.end());
    map.insert(map.end(), extra.begin(), extra.end());
    return map;
}

// A fake data server and the daemon connected to it.
struct SessionFixture : DaemonFixture {
    FakeDataServer server;

    explicit SessionFixture(int instId = 1) : DaemonFixture("") {
        configPath = dir.Write("tolvaren.ini", ConfigFor(server.Port(), instId));
    }

    // Waits for the session request on `connection` and accepts it.
    void AcceptSession(size_t connection = 0, const Bytes& param = SessionResult("OK")) {
        auto request =
            server.WaitForFrame(connection, [](const Frame& f) { return IsRecord(f, 1, 1); });
        ASSERT_TRUE(request) << daemon->Log();
        ASSERT_TRUE(server.Send(connection, ResponseFrame(request->RequestId(), 1, param)));
    }

    DaemonProcess& StartWithSession(std::vector<std::string> extraArgs = {},
                                    DaemonProcess::Options options = {}) {
        Start(std::move(extraArgs), std::move(options));
        AcceptSession();
        EXPECT_TRUE(daemon->WaitForLog("data server session created")) << daemon->Log();
        return *daemon;
    }

    // Every request frame of one kind received on `connection` so far.
    std::vector<Frame> Records(uint16_t category, uint8_t method, size_t connection = 0) {
        std::vector<Frame> out;
        for (Frame& f : server.Frames(connection))
            if (IsRecord(f, category, method)) out.push_back(std::move(f));
        return out;
    }

    // Keep-alive frames received on `connection` so far.
    size_t KeepAlives(size_t connection = 0) {
        size_t n = 0;
        for (const Frame& f : server.Frames(connection)) n += f.IsKeepAlive();
        return n;
    }

    // Waits for `more` keep-alive frames on `connection` after those there now: the daemon's own
    // timers have run for at least that many keep-alive periods, so every shorter period has
    // passed as often. How a test sees that something did not happen in that time.
    bool WaitForKeepAlives(size_t more, size_t connection = 0) {
        const size_t until = KeepAlives(connection) + more;
        return WaitUntil([&] { return KeepAlives(connection) >= until; }, kGenerousWait);
    }

    // The first record of this kind whose parameter starts with `prefix` and comes after the
    // first `skip` such records.
    std::optional<Frame> WaitForRecord(uint16_t category, uint8_t method, std::string_view prefix,
                                       size_t connection = 0,
                                       std::chrono::milliseconds timeout = kGenerousWait) {
        Bytes want = Unhex(prefix);
        return server.WaitForFrame(
            connection,
            [&](const Frame& f) {
                if (!IsRecord(f, category, method)) return false;
                Bytes p = f.RequestParam();
                return p.size() >= want.size() && std::equal(want.begin(), want.end(), p.begin());
            },
            timeout);
    }
};

}  // namespace tolvaren::testing
