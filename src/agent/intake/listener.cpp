#include "agent/intake/listener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/intake/commons.h"
#include "agent/intake/slave.h"
#include "utils/config.h"
#include "utils/failure.h"
#include "utils/log.h"
#include "utils/peer_credentials.h"

namespace tolvaren::intake {

using asio::local::stream_protocol;

namespace {

// A failed accept for lack of descriptors or memory would fail again at once; retrying without a
// pause would spin the processor until a descriptor frees up.
bool IsResourceShortage(const std::error_code& ec) {
    return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
           ec == std::errc::no_buffer_space || ec == std::errc::not_enough_memory;
}

const char* FileKind(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    return "a device";
}

// Clears the way for the listener: a socket left by an earlier run is removed; any other file is
// someone else's and fails the start. Returns the reason, or nothing.
std::optional<std::string> ClearSocketPath(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;  // nothing there, or bind will say
    if (S_ISSOCK(st.st_mode)) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return fmt::format("{} is at the path; only a socket is replaced", FileKind(st.st_mode));
}

// Gives the socket just bound at `path` its group and mode, through a descriptor of that very file
// (O_PATH, not following a link), so that a file put in its place is never changed.
std::optional<std::string> ApplySocketAccess(const std::string& path, dev_t device, ino_t inode,
                                             uint32_t mode, std::optional<gid_t> group) {
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    std::optional<std::string> failure;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != device || st.st_ino != inode) {
        failure = "the socket was replaced";
    } else if (group && ::fchownat(fd, "", static_cast<uid_t>(-1), *group, AT_EMPTY_PATH) != 0) {
        failure = fmt::format("cannot give it the group: {}", std::strerror(errno));
    } else if (::chmod(fmt::format("/proc/self/fd/{}", fd).c_str(), mode) != 0) {
        failure = fmt::format("cannot set its mode: {}", std::strerror(errno));
    }
    ::close(fd);
    return failure;
}

// Agent connections may use the descriptors the process has, less the reserve.
size_t DescriptorBound(size_t configured) {
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return configured;
    const auto available = static_cast<size_t>(files.rlim_cur);
    const size_t usable =
        available > 2 * kReservedDescriptors ? available - kReservedDescriptors : available / 2;
    return std::min(configured, usable);
}

}  // namespace

Listener::Listener(asio::io_context& ioContext, SlaveCommons& shared, ListenerSettings given)
    : io(ioContext),
      commons(shared),
      settings(std::move(given)),
      acceptor(ioContext),
      accepting(ioContext.get_executor()),
      slaves(ioContext.get_executor()) {}

Listener::~Listener() {
    removeSocket();
}

void Listener::Open() {
    const std::string& path = settings.path;
    auto fail = [&path](const std::string& reason) {
        return utils::Failure(
            fmt::format("failed to open unix socket: listen unix {}: {}", path, reason));
    };
    std::optional<gid_t> group;
    if (!settings.group.empty()) {
        group = utils::GroupId(settings.group);
        if (!group)
            throw fail(
                fmt::format("socket_group \"{}\" is not a group of this host", settings.group));
    }
    if (std::optional<std::string> inTheWay = ClearSocketPath(path)) throw fail(*inTheWay);

    std::error_code ec;
    acceptor.open(stream_protocol(), ec);
    // asio's endpoint throws on a path longer than a socket address holds; report it like the rest.
    if (!ec && path.size() >= sizeof(sockaddr_un::sun_path)) ec = asio::error::name_too_long;
    if (!ec) {
        // Bound with no permission for anyone, whatever the umask, so that nobody can connect
        // before the mode and group configured are in place.
        const mode_t umask = ::umask(0777);
        acceptor.bind(stream_protocol::endpoint(path), ec);
        ::umask(umask);
    }
    struct stat bound {};
    if (!ec && ::lstat(path.c_str(), &bound) == 0 && S_ISSOCK(bound.st_mode))
        created = FileIdentity{bound.st_dev, bound.st_ino};
    if (ec) throw fail(ec.message());
    if (!created) throw fail("the socket file is gone");
    if (std::optional<std::string> failure =
            ApplySocketAccess(path, created->device, created->inode, settings.mode, group))
        throw fail(*failure);
    // Only now connectable: root ignores the mode, and nobody may get in before it is final.
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw fail(ec.message());
}

void Listener::Start() {
    accepting.Spawn(acceptLoop(), "accept");
    acceptsSlaves = true;
}

asio::awaitable<void> Listener::End() {
    acceptsSlaves = false;
    std::error_code ignored;
    acceptor.close(ignored);
    co_await accepting.Stop();
    // A closed socket ends a slave's task at its next read, whatever it waits in.
    commons.registry.CloseAll();
    co_await slaves.Stop();
    removeSocket();
}

void Listener::removeSocket() {
    const std::string& path = settings.path;
    struct stat st {};
    if (!created || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        st.st_dev != created->device || st.st_ino != created->inode)
        return;
    if (::unlink(path.c_str()) == 0) created.reset();
}

void Listener::refuse(uid_t user, size_t total) {
    ++refused;
    const auto now = std::chrono::steady_clock::now();
    if (lastRefusalReport != std::chrono::steady_clock::time_point{} &&
        now - lastRefusalReport < kRefusalLogInterval)
        return;
    utils::Logf(
        "slave connections refused: {} since the last report ({} connected, at most {}; user {} "
        "has {}, at most {})",
        refused, commons.registry.Size(), total, static_cast<int64_t>(static_cast<int32_t>(user)),
        commons.registry.OfUser(user), settings.limits.perUser);
    refused = 0;
    lastRefusalReport = now;
}

asio::awaitable<void> Listener::acceptLoop() {
    const size_t total = DescriptorBound(settings.limits.total);
    bool shortageLogged = false;
    asio::steady_timer pause(io);
    while (acceptor.is_open()) {
        auto [acceptError, conn] =
            co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (acceptError) {
            if (acceptError == asio::error::operation_aborted) co_return;
            if (IsResourceShortage(acceptError)) {
                if (!shortageLogged)
                    utils::Logf("failed to accept slave connection: {}; retrying",
                                acceptError.message());
                shortageLogged = true;
                pause.expires_after(std::chrono::milliseconds(50));
                auto [paused] =
                    co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
                if (paused == asio::error::operation_aborted) co_return;
            }
            continue;
        }
        shortageLogged = false;
        const std::optional<utils::PeerCredentials> peer = utils::PeerOf(conn.native_handle());
        const uid_t user = peer ? peer->uid : static_cast<uid_t>(-1);
        if (commons.registry.Size() >= total ||
            commons.registry.OfUser(user) >= settings.limits.perUser) {
            std::error_code ignored;
            conn.close(ignored);
            refuse(user, total);
            continue;
        }
        auto slave = NewSlave(commons, std::move(conn));
        commons.registry.Add(slave, user);
        slaves.Spawn(slave->Handle(), "slave");
    }
}

}  // namespace tolvaren::intake
