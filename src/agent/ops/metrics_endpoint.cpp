#include "agent/ops/metrics_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <microhttpd.h>
#include <asio/error.hpp>

#include "utils/failure.h"
#include "utils/host_port.h"
#include "utils/shared_library.h"

namespace tolvaren::ops {

// libmicrohttpd's functions, loaded with the library when the endpoint is opened.
struct MhdFunctions {
    decltype(&MHD_start_daemon) start_daemon;
    decltype(&MHD_stop_daemon) stop_daemon;
    decltype(&MHD_get_daemon_info) get_daemon_info;
    decltype(&MHD_run) run;
    decltype(&MHD_get_timeout) get_timeout;
    decltype(&MHD_create_response_from_buffer) create_response_from_buffer;
    decltype(&MHD_add_response_header) add_response_header;
    decltype(&MHD_queue_response) queue_response;
    decltype(&MHD_destroy_response) destroy_response;
    decltype(&MHD_get_connection_info) get_connection_info;
};

namespace {

// Null when one of the functions is missing; the reason in `error`.
std::unique_ptr<const MhdFunctions> LoadMhd(utils::SharedLibrary& library, std::string& error) {
    auto api = std::make_unique<const MhdFunctions>(MhdFunctions{
        library.Get<decltype(&MHD_start_daemon)>("MHD_start_daemon"),
        library.Get<decltype(&MHD_stop_daemon)>("MHD_stop_daemon"),
        library.Get<decltype(&MHD_get_daemon_info)>("MHD_get_daemon_info"),
        library.Get<decltype(&MHD_run)>("MHD_run"),
        library.Get<decltype(&MHD_get_timeout)>("MHD_get_timeout"),
        library.Get<decltype(&MHD_create_response_from_buffer)>("MHD_create_response_from_buffer"),
        library.Get<decltype(&MHD_add_response_header)>("MHD_add_response_header"),
        library.Get<decltype(&MHD_queue_response)>("MHD_queue_response"),
        library.Get<decltype(&MHD_destroy_response)>("MHD_destroy_response"),
        library.Get<decltype(&MHD_get_connection_info)>("MHD_get_connection_info"),
    });
    error = library.Error();
    if (!error.empty()) return nullptr;
    return api;
}

// The longest time between two runs of MHD (see arm()).
constexpr std::chrono::milliseconds kMaxRunInterval{1000};

// Connections waiting to be accepted; beyond it the kernel refuses them.
constexpr int kListenBacklog = 64;

// A listening socket of our own, so that a Unix socket path and IPv6 work the same way and MHD
// never resolves anything. Returns the descriptor, or throws with the reason.
int Listen(const utils::ListenAddress& address, std::string& shown, struct stat& bound) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNIX;
    if (!address.path.empty()) {
        auto* un = reinterpret_cast<sockaddr_un*>(&storage);
        un->sun_family = AF_UNIX;
        std::memcpy(un->sun_path, address.path.c_str(), address.path.size() + 1);
        length = sizeof(sockaddr_un);
        shown = address.path;
        // A socket left by an earlier run is replaced; any other file is not touched.
        struct stat st {};
        if (::lstat(address.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            ::unlink(address.path.c_str());
    } else if (address.host.find(':') != std::string::npos) {
        family = AF_INET6;
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(address.port);
        ::inet_pton(AF_INET6, address.host.c_str(), &in6->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        family = AF_INET;
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(address.port);
        ::inet_pton(AF_INET, address.host.c_str(), &in->sin_addr);
        length = sizeof(sockaddr_in);
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw utils::Failure(std::strerror(errno));
    const int on = 1;
    if (family != AF_UNIX) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
        const int err = errno;
        ::close(fd);
        throw utils::Failure(std::strerror(err));
    }
    if (family == AF_UNIX) ::lstat(address.path.c_str(), &bound);
    if (family != AF_UNIX) {
        socklen_t size = sizeof storage;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
        const uint16_t port =
            ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
        shown = utils::HostPortText(address.host, port);
    }
    return fd;
}

// The bytes of a client's address: what its connections are counted by. A Unix socket's clients
// have none of their own.
std::string AddressKey(const sockaddr* address) {
    if (!address) return {};
    if (address->sa_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
        return {reinterpret_cast<const char*>(&in), sizeof in};
    }
    if (address->sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        return {reinterpret_cast<const char*>(&in6), sizeof in6};
    }
    return {};
}

MHD_Result Queue(const MhdFunctions& mhd, MHD_Connection* connection, const HttpReply& reply) {
    MHD_Response* response = mhd.create_response_from_buffer(
        reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    mhd.add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
    const MHD_Result queued = mhd.queue_response(connection, reply.status, response);
    mhd.destroy_response(response);
    return queued;
}

}  // namespace

struct EndpointAccess {
    static MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char*, const char*, size_t*, void**) {
        auto* self = static_cast<MetricsEndpoint*>(cls);
        if (auto client = self->clients.find(connection); client != self->clients.end())
            client->second.answered = true;
        // Answered on the first call, before any body is read: nothing here takes a body, and a
        // body sent anyway is discarded by MHD, which then closes the connection.
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
            std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
            return Queue(
                *self->mhd, connection,
                {MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "method not allowed\n"});
        }
        if (std::optional<HttpReply> reply = self->handler(url))
            return Queue(*self->mhd, connection, *reply);
        return Queue(*self->mhd, connection,
                     {MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8", "not found\n"});
    }

    static void Notify(void* cls, MHD_Connection* connection, void**,
                       MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<MetricsEndpoint*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            self->clients.erase(connection);
            self->closedInRun = true;
            return;
        }
        const MHD_ConnectionInfo* fd =
            self->mhd->get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        const MHD_ConnectionInfo* address =
            self->mhd->get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        self->clients[connection] = {fd ? fd->connect_fd : -1,
                                     AddressKey(address ? address->client_addr : nullptr),
                                     std::chrono::steady_clock::now()};
        self->admit(connection);
    }

    // A keep-alive connection's next request has its own time to arrive.
    static void Completed(void* cls, MHD_Connection* connection, void**,
                          MHD_RequestTerminationCode) {
        auto* self = static_cast<MetricsEndpoint*>(cls);
        if (auto client = self->clients.find(connection); client != self->clients.end()) {
            client->second.answered = false;
            client->second.requestStart = std::chrono::steady_clock::now();
        }
    }
};

std::optional<std::string> ExposureWarning(const utils::ListenAddress& address) {
    if (!address.path.empty()) return std::nullopt;
    bool loopback = false;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, address.host.c_str(), &v4) == 1) {
        loopback = (ntohl(v4.s_addr) >> 24) == 127;
    } else if (::inet_pton(AF_INET6, address.host.c_str(), &v6) == 1) {
        loopback =
            IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    if (loopback) return std::nullopt;
    const std::string shown = utils::HostPortText(address.host, address.port);
    return fmt::format(
        "config warning: metrics_listen = \"{}\" is not a loopback address: whoever reaches it "
        "reads the data-server address, the version and the traffic counts, without "
        "authentication",
        shown);
}

MetricsEndpoint::MetricsEndpoint(asio::io_context& ioContext, Handler answer)
    : io(ioContext), handler(std::move(answer)), timer(ioContext) {}

// The endpoint ends its callbacks before it goes: releasing the descriptor here, and the timer
// going with the endpoint, make each pending one run once, cancelled, and return without touching
// what is gone. MHD calls back only from within its own functions, the last of them the stop below.
MetricsEndpoint::~MetricsEndpoint() {
    if (events) events->release();  // MHD closes its own descriptor
    if (daemon) mhd->stop_daemon(daemon);
    struct stat st {};
    if (!socketPath.empty() && ::lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == socketDevice && st.st_ino == socketInode)
        ::unlink(socketPath.c_str());
}

void MetricsEndpoint::Open(const utils::ListenAddress& address) {
    std::string shown =
        !address.path.empty() ? address.path : utils::HostPortText(address.host, address.port);
    library = std::make_unique<utils::SharedLibrary>("libmicrohttpd.so.12");
    std::string loadError;
    mhd = LoadMhd(*library, loadError);
    if (!mhd) {
        throw utils::Failure(
            fmt::format("failed to open metrics endpoint: listen {}: {}", shown, loadError));
    }
    int fd = -1;
    struct stat bound {};
    try {
        fd = Listen(address, shown, bound);
    } catch (const utils::Failure& failure) {
        throw utils::Failure(
            fmt::format("failed to open metrics endpoint: listen {}: {}", shown, failure.what()));
    }
    // No thread of MHD's own: MHD_run is called from the event loop when its epoll descriptor is
    // ready or its timeout passes.
    daemon = mhd->start_daemon(
        MHD_USE_EPOLL | MHD_USE_SUPPRESS_DATE_NO_CLOCK, 0, nullptr, nullptr,
        &EndpointAccess::Answer, this, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
        kMetricsMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(kMetricsIdleTimeout.count()), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        kMetricsConnectionMemory, MHD_OPTION_NOTIFY_CONNECTION, &EndpointAccess::Notify, this,
        MHD_OPTION_NOTIFY_COMPLETED, &EndpointAccess::Completed, this, MHD_OPTION_END);
    const MHD_DaemonInfo* info =
        daemon ? mhd->get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD) : nullptr;
    if (!info) {
        if (daemon) mhd->stop_daemon(daemon);
        daemon = nullptr;
        ::close(fd);
        throw utils::Failure(
            fmt::format("failed to open metrics endpoint: listen {}: the HTTP server "
                        "did not start",
                        shown));
    }
    if (!address.path.empty()) {
        socketPath = address.path;
        socketDevice = bound.st_dev;
        socketInode = bound.st_ino;
    }
    boundAddress = shown;
    events.emplace(io, info->epoll_fd);
    arm();
}

void MetricsEndpoint::run() {
    closeLateRequests();
    closedInRun = false;
    mhd->run(daemon);
    arm();
}

// A connection is shut down rather than closed: the descriptor stays MHD's, which sees the end
// of the stream at its next run and lets the connection go.
void MetricsEndpoint::closeLateRequests() {
    const auto now = std::chrono::steady_clock::now();
    for (auto& [connection, client] : clients) {
        if (client.answered || client.cut || now - client.requestStart < kMetricsRequestTimeout)
            continue;
        client.cut = true;
        ::shutdown(client.fd, SHUT_RDWR);
    }
}

// libmicrohttpd's own bound per address is not used: it refuses the newest connection, which is
// the probe's when a flood comes from the probe's own address (the host's, or the loopback).
void MetricsEndpoint::admit(const MHD_Connection* connection) {
    const std::string& address = clients.at(connection).address;
    size_t open = 0;
    size_t ofAddress = 0;
    for (const auto& [other, client] : clients) {
        if (client.cut) continue;
        ++open;
        if (client.address == address) ++ofAddress;
    }
    if (ofAddress > kMetricsConnectionsPerAddress) {
        // All of the address's others are being answered: the new one is closed instead.
        if (!closeOldestWaiting(&address, connection)) closeOldestWaiting(&address, nullptr);
        return;
    }
    if (open > kMetricsOpenConnections) closeOldestWaiting(nullptr, connection);
}

bool MetricsEndpoint::closeOldestWaiting(const std::string* address, const MHD_Connection* spare) {
    Client* oldest = nullptr;
    for (auto& [connection, client] : clients) {
        if (connection == spare || client.answered || client.cut) continue;
        if (address && client.address != *address) continue;
        if (!oldest || client.requestStart < oldest->requestStart) oldest = &client;
    }
    if (!oldest) return false;
    oldest->cut = true;
    ::shutdown(oldest->fd, SHUT_RDWR);
    return true;
}

void MetricsEndpoint::arm() {
    // MHD may leave events behind when it stops at its batch size; the outer loop would not hear
    // of them again, so a descriptor still ready is run again at once (after what else is ready).
    pollfd ready{events->native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 0) > 0) {
        timer.expires_after(std::chrono::milliseconds(0));
        timer.async_wait([this](std::error_code ec) {
            if (!ec) run();
        });
        return;
    }
    if (!waiting) {
        waiting = true;
        events->async_wait(asio::posix::stream_descriptor::wait_read, [this](std::error_code ec) {
            if (ec == asio::error::operation_aborted) return;  // the endpoint is gone
            waiting = false;
            if (!ec) run();
        });
    }
    // MHD takes its listening socket back into its epoll set only at the start of a run, so once
    // it has been at its connection limit a run must come even when nothing else wakes it: at once
    // when connections closed (a slot is free), else within kMaxRunInterval.
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    std::chrono::milliseconds wait = kMaxRunInterval;
    if (closedInRun) wait = std::chrono::milliseconds(0);
    if (wait.count() > 0 && mhd->get_timeout(daemon, &timeout) == MHD_YES)
        wait = std::chrono::milliseconds(
            std::min<MHD_UNSIGNED_LONG_LONG>(timeout, kMaxRunInterval.count()));
    timer.expires_after(wait);
    timer.async_wait([this](std::error_code ec) {
        if (!ec) run();
    });
}

}  // namespace tolvaren::ops
