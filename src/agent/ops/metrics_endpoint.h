#pragma once

// The HTTP endpoint that serves the daemon's metrics. HTTP itself is libmicrohttpd's: a well-kept
// server that can run without threads of its own, from the daemon's one event loop (its epoll
// descriptor is watched by asio and MHD_run does the rest). Nothing of HTTP is parsed here.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "utils/config.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace tolvaren::utils {
class SharedLibrary;
}

namespace tolvaren::ops {

struct MhdFunctions;

// The endpoint is reachable by whoever can reach the address, so every resource a client can hold
// is bounded, and a probe (an orchestrator gives one a second) is answered whatever other clients
// do.
// Connections at once (libmicrohttpd's own bound): scrapers open one or two, probes one.
inline constexpr unsigned kMetricsMaxConnections = 32;
// Past this many open connections, the one waiting longest for its request is closed, so that a new
// one (a probe) always gets in. The connections up to kMetricsMaxConnections take those accepted
// before the closed ones are gone (MHD accepts a few at a time), so that the endpoint seldom stops
// accepting, and then only until its next run.
inline constexpr unsigned kMetricsOpenConnections = 24;
// Open connections of one client address (all of a Unix socket's clients count as one): a host's
// probes and scrapers together. Past it, that address's connection waiting longest is closed, so
// a client that floods takes only its own share and a probe from elsewhere keeps its place.
inline constexpr unsigned kMetricsConnectionsPerAddress = 8;
// A connection that sends or reads nothing for this long is closed (a scrape takes milliseconds).
inline constexpr std::chrono::seconds kMetricsIdleTimeout{10};
// Memory of one connection for the request line and headers: a scraper's request takes a few
// hundred bytes; a longer header is answered with an error and the connection closed.
inline constexpr size_t kMetricsConnectionMemory = 8 * 1024;
// A request's headers must arrive whole within this long of its connection (or of the previous
// answer on it): a scraper or probe sends its request in one packet at once, while one that
// trickles its headers would otherwise hold its slot for as long as it likes, the idle timeout
// starting over with every byte.
inline constexpr std::chrono::seconds kMetricsRequestTimeout{2};

// The config warning for an address reachable from other hosts, naming what it exposes; nothing
// for the loopback or a Unix socket.
std::optional<std::string> ExposureWarning(const utils::ListenAddress& address);

struct HttpReply {
    unsigned status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
};

class MetricsEndpoint {
  public:
    // `handler` answers a GET (or HEAD) of one path; it returns nothing for a path it does not
    // know.
    using Handler = std::function<std::optional<HttpReply>(std::string_view path)>;

    MetricsEndpoint(asio::io_context& ioContext, Handler answer);
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Binds and starts serving. Throws a Failure with the log text when the address cannot be
    // bound.
    void Open(const utils::ListenAddress& address);
    // "127.0.0.1:9464", "[::1]:9464" or the socket path, with the port bound.
    const std::string& Address() const { return boundAddress; }

  private:
    friend struct EndpointAccess;
    void run();
    void arm();
    // Closes the connections whose request has not arrived whole within kMetricsRequestTimeout.
    void closeLateRequests();
    // A connection was accepted: past the bounds (of its address, then of all), the connection
    // waiting longest for its request is closed.
    void admit(const MHD_Connection* connection);
    // Closes the connection of `address` (any address when empty) waiting longest for its request,
    // other than `spare`; false when none waits.
    bool closeOldestWaiting(const std::string* address, const MHD_Connection* spare);

    // A connection and the request it is reading.
    struct Client {
        int fd = -1;
        std::string address;  // the client's address bytes; empty for a Unix socket's clients
        std::chrono::steady_clock::time_point requestStart;
        bool answered = false;  // the current request arrived whole and is being answered
        bool cut = false;       // shut down; MHD closes it at its next run
    };

    asio::io_context& io;
    Handler handler;
    // libmicrohttpd, loaded when the endpoint opens; kept while the endpoint lives.
    std::unique_ptr<utils::SharedLibrary> library;
    std::unique_ptr<const MhdFunctions> mhd;
    MHD_Daemon* daemon = nullptr;
    // MHD's epoll descriptor (not owned) and the timer of its next run: every callback of the
    // endpoint waits on one of them, and both are cancelled when the endpoint goes.
    std::optional<asio::posix::stream_descriptor> events;
    asio::steady_timer timer;
    bool waiting = false;      // on `events`
    bool closedInRun = false;  // a connection closed during the last run of MHD
    std::unordered_map<const MHD_Connection*, Client> clients;
    std::string socketPath;  // removed on close, if still the socket bound here
    dev_t socketDevice = 0;
    ino_t socketInode = 0;
    std::string boundAddress;
};

}  // namespace tolvaren::ops
