/*
 * Runs the daemon's core on one asio context: it owns the agent socket, accepts local agents'
 * connections under total and per-user bounds, and ties them to the data-server link. StartAgent
 * checks the configuration, builds the Master, hooks up metrics, notifications and stop handling,
 * spawns the link's tasks, and then stays in Master::Start. Start binds the socket with no
 * permissions, fixes its group and mode, listens, and loops on accept, handing each admitted
 * connection to a slave task. The bookkeeping (slaves, users, handshakes) has no locks, so its
 * updates must not be split by a co_await. The identity recorded after bind decides whether the
 * socket file may be removed at the end.
 */
#include "agent/master.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/intake/slave.h"
#include "agent/ops/metrics.h"
#include "agent/ops/metrics_endpoint.h"
#include "agent/ops/service_notifier.h"
#include "utils/failure.h"
#include "utils/log.h"
#include "utils/spawn.h"
#include "utils/stats.h"

namespace tolvaren::agent {

using asio::local::stream_protocol;

namespace {

// The agent socket's file as bind made it; only that file is ever removed.
struct FileIdentity {
    // Device and inode together name one file on the host, whatever happens to its path, so a file
    // later put at the same path compares as different.
    dev_t device = 0;
    ino_t inode = 0;
};
// Empty until Start has bound the socket, and emptied again once the file is removed. It is
// process-wide because RemoveCreatedSocket is a free function that gets nothing but a path.
std::optional<FileIdentity> createdSocket;

// Removes the socket file however the listener is left.
struct SocketFileRemover {
    // A reference, so the string must outlive this object; Start passes one that refers to the
    // Master's own socketPath.
    const std::string& path;
    ~SocketFileRemover() { RemoveCreatedSocket(path); }
};

// A failed accept for lack of descriptors or memory would fail again at once; retrying without a
// pause would spin the processor until a descriptor frees up.
bool IsResourceShortage(const std::error_code& ec) {
    return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
           ec == std::errc::no_buffer_space || ec == std::errc::not_enough_memory;
}

// Names the file type for the error text. Sockets are handled by the caller before this, so what
// falls through to the last line is a block or character device.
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
    // lstat looks at a symbolic link itself, not at its target, so a link at the path is refused
    // even when it points to a socket.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;  // nothing there, or bind will say
    if (S_ISSOCK(st.st_mode)) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return fmt::format("{} is at the path; only a socket is replaced", FileKind(st.st_mode));
}

// Gives the socket just bound at `path` its group and mode, through a descriptor of that very file
// (O_PATH, not following a link), so that a file put in its place is never changed.
std::optional<std::string> ApplySocketAccess(const std::string& path, const FileIdentity& created,
                                             uint32_t mode, std::optional<gid_t> group) {
    // O_PATH takes a handle on the file without opening it for I/O, which a socket file would
    // refuse. The fstat below then proves that the handle is on the file bind made, and the later
    // steps go through the handle, not the path.
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    // The steps form one chain: the first that fails sets the reason and skips the rest. The text
    // is built before close, which could overwrite errno.
    std::optional<std::string> failure;
    struct stat st {};
    // The owner is passed as -1, which leaves it unchanged. The mode goes through /proc/self/fd
    // because fchmod rejects an O_PATH descriptor, so /proc must be mounted. The mode comes last,
    // so nobody gains access through it while the group is still the old one.
    if (::fstat(fd, &st) != 0 || st.st_dev != created.device || st.st_ino != created.inode) {
        failure = "the socket was replaced";
    } else if (group && ::fchownat(fd, "", static_cast<uid_t>(-1), *group, AT_EMPTY_PATH) != 0) {
        failure = fmt::format("cannot give it the group: {}", std::strerror(errno));
    } else if (::chmod(fmt::format("/proc/self/fd/{}", fd).c_str(), mode) != 0) {
        failure = fmt::format("cannot set its mode: {}", std::strerror(errno));
    }
    ::close(fd);
    return failure;
}

// The group named by socket_group; nullopt when there is none of that name.
std::optional<gid_t> GroupId(const std::string& name) {
    std::vector<char> buffer(16 * 1024);
    group entry{};
    group* found = nullptr;
    // getgrnam_r returns 0 with a null result when no entry matches, so both the return value and
    // the pointer are tested. The strings of the entry live in the buffer, but the id is copied
    // out before it goes.
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->gr_gid;
}

// The user of the process that connected; -1 when the kernel does not say.
uid_t PeerUser(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    // Linux records these credentials when the peer connects, so a later change of user in that
    // process does not show here. Peers whose user is unknown all count as user -1 and share one
    // per-user allowance.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer)
        return static_cast<uid_t>(-1);
    return peer.uid;
}

// Agent connections may use the descriptors the process has, less the reserve.
size_t DescriptorBound(size_t configured) {
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return configured;
    const auto available = static_cast<size_t>(files.rlim_cur);
    // With a limit of 1024 and a reserve of 128, 896 remain, so a configured 4096 becomes 896.
    // When the limit is no more than twice the reserve, half is used instead: a limit of 200 gives
    // 100, where subtracting would leave 72, and a limit below 128 would wrap around.
    const size_t usable =
        available > 2 * kReservedDescriptors ? available - kReservedDescriptors : available / 2;
    return std::min(configured, usable);
}

}  // namespace

namespace {

// Reads the context only, so the Master constructor can call it while later members are still
// unbuilt. An empty SpoolDir yields no spool settings at all, which is how the link learns that
// there is no spool.
link::Settings LinkSettings(const MasterContext& context) {
    return {
        .target = context.target,
        .identity = {.instName = context.instName,
                     .agentVersion = context.agentVersion,
                     .configPath = context.configPath,
                     .processorCount = context.processorCount},
        .timing = {.retryDelay = context.periods.retryDelay,
                   .retrySpread = context.periods.retrySpread,
                   .reconnectSpread = context.periods.reconnectSpread,
                   .keepAlive = context.periods.keepAlive,
                   .lossReport = context.periods.lossReport},
        .outageBufferBytes = context.outageBufferBytes,
        .spool = context.config.SpoolDir.empty()
                     ? std::nullopt
                     : std::optional<link::SpoolSettings>(
                           link::SpoolSettings{.directory = context.config.SpoolDir,
                                               .maxBytes = context.config.SpoolMaxBytes}),
    };
}

// A value for which any guess is unsafe stops the start.
void RefuseConfigErrors(const utils::ConfigDocument& document) {
    // The errors are gathered first and thrown as one message, so an operator sees them together
    // and need not restart once per mistake.
    const std::vector<std::string> errors = utils::ConfigErrors(document);
    if (!errors.empty())
        throw utils::Failure(fmt::format("config error: {}", fmt::join(errors, ", ")));
}

// Used both at start and on reload, so a new connection setting has to be added here to reach the
// link in either case.
link::Target TargetOf(const utils::Config& config) {
    return {.host = config.ServerAddress,
            .port = config.ServerPort,
            .domainId = config.DomainId,
            .instanceId = config.InstanceId,
            .tls = {.on = config.ServerTls,
                    .caFile = config.ServerCaFile,
                    .serverName = config.ServerName,
                    .certFile = config.ServerCertFile,
                    .keyFile = config.ServerKeyFile}};
}

template <typename T>
const T* Get(const base::Map& map, std::string_view key) {
    // The cast yields null when the value has another type, so callers test one pointer for both a
    // wrong type and a null value.
    return dynamic_cast<const T*>(map.Get(key));
}

}  // namespace

// The member order in the class matters here: context and stats are declared before dataServer, so
// they are complete when the link is built from them. Request handlers are set in the constructor,
// before StartLink spawns the supervisor.
Master::Master(asio::io_context& ioContext, std::string listenPath, bool debug,
               MasterContext initial)
    : io(ioContext),
      context(std::move(initial)),
      socketPath(std::move(listenPath)),
      debugMode(debug),
      dataServer(ioContext, stats, LinkSettings(context)),
      startTime(std::chrono::steady_clock::now()) {
    answerServerRequests();
}

Master::~Master() = default;

void Master::answerServerRequests() {
    using namespace protocol;
    dataServer.SetRequestHandler(CommandAgentTextControl, CommandMethodResetTextRecord,
                                 [this](std::shared_ptr<ZerazProtocol> link, uint32_t requestId,
                                        const base::Type*) -> asio::awaitable<void> {
                                     // The texts are cleared before the reply goes out, so the
                                     // server's OK means that the reset has already happened.
                                     textStorage.ResetTextStorage();
                                     link->Response(requestId, ResponseStatusOk, base::Null());
                                     co_return;
                                 });
    dataServer.SetRequestHandler(CommandActiveService, CommandMethodDetail,
                                 [this](std::shared_ptr<ZerazProtocol>, uint32_t requestId,
                                        const base::Type* param) -> asio::awaitable<void> {
                                     relayActiveServiceDetail(requestId, param);
                                     co_return;
                                 });
    dataServer.OnAssignedInstanceId([this](int16_t id) {
        // A failed save is logged and the daemon carries on.
        if (!utils::SaveInstanceId(context.configPath, id)) {
            utils::Logf(
                "failed to save the assigned instance id {} to {}: it is kept in memory "
                "only and is lost when the daemon stops",
                id, context.configPath);
        }
    });
}

void Master::relayActiveServiceDetail(uint32_t requestId, const base::Type* param) {
    // A missing or mistyped parameter ends the request quietly here. The id arrives signed and is
    // compared as unsigned with the same bits, so -1 matches 18446744073709551615, while the slave
    // is given the signed form back.
    const auto* map = dynamic_cast<const base::Map*>(param);
    if (!map) return;
    const auto* txid = Get<base::Int64>(*map, "txid");
    if (!txid) return;
    const uint64_t id = static_cast<uint64_t>(txid->Data);
    // Collected and asked in one step: no slave can leave the list in between.
    for (const auto& slave : slaves) {
        for (const auto& service : slave->ActiveServices()) {
            if (service.Id == id) slave->RequestActiveServiceDetail(txid->Data, requestId);
        }
    }
}

asio::awaitable<void> Master::ReloadOnHangup(asio::signal_set& hangups) {
    for (;;) {
        auto [ec, signal] =
            co_await hangups.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // An error here means that the wait itself ended, for instance because the signal set was
        // cancelled, so the task finishes instead of waiting again.
        if (ec) co_return;
        ReloadConfig();
    }
}

void Master::ReloadConfig() {
    // The running configuration is passed in for comparison, and the resulting lines are logged
    // whether or not anything is applied. Without a next configuration the daemon keeps what it
    // has.
    const utils::ConfigReload reload = utils::ReloadConfig(context.configPath, context.config);
    for (const std::string& line : reload.lines) utils::Log(line);
    if (!reload.next) return;
    // Only the configuration and the target change. Values copied into other context fields at
    // start, such as the socket mode, group and outage buffer size, keep their first value until a
    // restart.
    context.config = *reload.next;
    context.target = TargetOf(context.config);
    // Left like a broken link: the commands queued stay for the new session.
    dataServer.Retarget(context.target);
}

void Master::RecordActiveServiceCount() {
    // The array has three slots and the index is not checked, so whatever moves the cursor must
    // keep it between 0 and 2.
    ++activeServiceCounts[activeServiceCountCursor];
}

// Start records the peer user separately, right after this call. The counter is a running total
// and does not fall when a slave leaves.
void Master::AddSlave(std::shared_ptr<intake::Slave> slave) {
    slaves.push_back(std::move(slave));
    ++stats.slavesAccepted;
}

void Master::RemoveSlave(const intake::Slave* slave) {
    // The user's count goes first, while the pointer is still a valid key; erasing from the list
    // below may destroy the slave. A count that reaches 0 is erased, so slavesOfUser holds only
    // users with a connection and cannot grow with past ones.
    if (auto user = slaveUsers.find(slave); user != slaveUsers.end()) {
        if (--slavesOfUser[user->second] == 0) slavesOfUser.erase(user->second);
        slaveUsers.erase(user);
    }
    for (auto it = slaves.begin(); it != slaves.end(); ++it) {
        if (it->get() == slave) {
            slaves.erase(it);
            return;
        }
    }
}

void Master::handshakeBegun(intake::Slave& slave) {
    // Tested before the new slave is inserted, so the list does not pass the bound. Only the first
    // cut of a burst is logged at once; the total follows from HandshakeEnded when the list is
    // empty.
    if (handshaking.size() >= utils::kMaxHandshakingSlaves) {
        if (handshakesCut++ == 0) {
            utils::Logf("more than {} slave connections in handshake: closing the oldest",
                        utils::kMaxHandshakingSlaves);
        }
        intake::Slave* oldest = handshaking.front();
        handshaking.pop_front();
        oldest->CutHandshake();
    }
    slave.handshakeEntry = handshaking.insert(handshaking.end(), &slave);
}

void Master::HandshakeEnded(intake::Slave& slave) {
    // A slave without an entry is ignored, so a repeated call changes nothing. List iterators stay
    // valid when other entries come and go, which lets a slave keep its own position.
    if (!slave.handshakeEntry) return;
    handshaking.erase(*slave.handshakeEntry);
    slave.handshakeEntry.reset();
    if (handshaking.empty() && handshakesCut > 0) {
        utils::Logf("closed {} slave connections still in handshake", handshakesCut);
        handshakesCut = 0;
    }
}

void Master::refuseSlave(uid_t user, size_t total) {
    ++slavesRefused;
    const auto now = std::chrono::steady_clock::now();
    // A default time point means that nothing was reported yet, so the first refusal is logged at
    // once. With refusals at 0, 10, 59 and 60 seconds, the log gets a line at 0 counting 1 and one
    // at 60 counting 3.
    if (lastRefusalReport != std::chrono::steady_clock::time_point{} &&
        now - lastRefusalReport < kRefusalLogInterval)
        return;
    const auto of = slavesOfUser.find(user);
    // An unknown user is printed as -1 rather than 4294967295.
    utils::Logf(
        "slave connections refused: {} since the last report ({} connected, at most {}; user {} "
        "has {}, at most {})",
        slavesRefused, slaves.size(), total, static_cast<int64_t>(static_cast<int32_t>(user)),
        of == slavesOfUser.end() ? 0 : of->second, context.slaveLimits.perUser);
    slavesRefused = 0;
    lastRefusalReport = now;
}

asio::awaitable<void> Master::Start() {
    const std::string& path = socketPath;
    // Returns the exception instead of throwing it, so each caller shows its own throw and all
    // start failures share one wording.
    auto fail = [&path](const std::string& reason) {
        return utils::Failure(
            fmt::format("failed to open unix socket: listen unix {}: {}", path, reason));
    };
    std::optional<gid_t> group;
    if (!context.socketGroup.empty()) {
        group = GroupId(context.socketGroup);
        if (!group)
            throw fail(fmt::format("socket_group \"{}\" is not a group of this host",
                                   context.socketGroup));
    }
    // The group and the path are checked before the loops are spawned, so a failure in either
    // leaves no periodic task behind.
    if (std::optional<std::string> inTheWay = ClearSocketPath(path)) throw fail(*inTheWay);

    utils::Spawn(io, agentLoop(), "metrics loop");
    utils::Spawn(io, activeServiceLoop(), "active service loop");

    stream_protocol::acceptor acceptor(io);
    std::error_code ec;
    acceptor.open(stream_protocol(), ec);
    // asio's endpoint throws on a path longer than a socket address holds; report it like the rest.
    if (!ec && path.size() >= sizeof(sockaddr_un::sun_path)) ec = asio::error::name_too_long;
    if (!ec) {
        // Bound with no permission for anyone, whatever the umask, so that nobody can connect
        // before the mode and group configured are in place.
        const mode_t umask = ::umask(0777);
        // The umask belongs to the whole process; it is restored straight after bind with no
        // co_await between, so no other task creates a file under it.
        acceptor.bind(stream_protocol::endpoint(path), ec);
        ::umask(umask);
    }
    struct stat bound {};
    // Recorded before anything below can throw, so the remover can delete the file when a later
    // step fails. If bind failed, nothing is recorded and whatever is at the path stays.
    if (!ec && ::lstat(path.c_str(), &bound) == 0 && S_ISSOCK(bound.st_mode))
        createdSocket = FileIdentity{bound.st_dev, bound.st_ino};
    SocketFileRemover remover{path};
    if (ec) throw fail(ec.message());
    if (!createdSocket) throw fail("the socket file is gone");
    if (std::optional<std::string> failure =
            ApplySocketAccess(path, *createdSocket, context.socketMode, group))
        throw fail(*failure);
    // Only now connectable: root ignores the mode, and nobody may get in before it is final.
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw fail(ec.message());
    if (listening) listening();

    // Worked out once; a descriptor limit changed while the daemon runs is not noticed.
    const size_t total = DescriptorBound(context.slaveLimits.total);
    bool shortageLogged = false;
    asio::steady_timer pause(io);
    for (;;) {
        auto [acceptError, conn] =
            co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (acceptError) {
            if (IsResourceShortage(acceptError)) {
                // One log line covers a whole run of shortages, until an accept succeeds. The 50
                // ms pause limits the retries to about 20 a second.
                if (!shortageLogged)
                    utils::Logf("failed to accept slave connection: {}; retrying",
                                acceptError.message());
                shortageLogged = true;
                pause.expires_after(std::chrono::milliseconds(50));
                co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            }
            continue;
        }
        shortageLogged = false;
        const uid_t user = PeerUser(conn.native_handle());
        const auto of = slavesOfUser.find(user);
        // Both counts exclude the new connection, hence the >= tests: with 1024 allowed per user,
        // the 1025th is refused. Nothing suspends between this check and the counting below.
        if (slaves.size() >= total ||
            (of != slavesOfUser.end() && of->second >= context.slaveLimits.perUser)) {
            conn.close(ec);
            refuseSlave(user, total);
            continue;
        }
        auto slave = intake::NewSlave(*this, std::move(conn));
        AddSlave(slave);
        // All the bookkeeping is done before the task is spawned, so RemoveSlave finds complete
        // records even if the slave ends at once.
        slaveUsers.emplace(slave.get(), user);
        ++slavesOfUser[user];
        handshakeBegun(*slave);
        utils::Spawn(io, slave->Handle(), "slave");
    }
}

void RemoveCreatedSocket(const std::string& path) {
    struct stat st {};
    if (!createdSocket || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        st.st_dev != createdSocket->device || st.st_ino != createdSocket->inode)
        return;
    // Forgetting the identity makes a second call do nothing, even if the inode number is reused.
    // When unlink fails it is kept, so a later call can try again.
    if (::unlink(path.c_str()) == 0) createdSocket.reset();
}

namespace {

void StartLink(asio::io_context& io, Master& master, StopHook* onStop) {
    utils::Spawn(io, master.Link().KeepSpool(), "spool");
    utils::Spawn(io, master.Link().Supervise(), "link supervisor");
    if (!onStop) return;
    // These functions hold a reference to the master, so they may be called only while StartAgent
    // is still running.
    onStop->keep = [&master] { master.Link().KeepForStop(); };
    // Without a spool the stop keeps nothing, so it waits for nothing either.
    if (master.Context().config.SpoolDir.empty()) return;
    // A slave that waits for its socket may not have been told yet of bytes the kernel holds for
    // it; only one found resting in the same wait at two looks is known to have taken all.
    onStop->taken = [&master, last = std::optional<std::pair<size_t, uint64_t>>()]() mutable {
        // The first look always answers false, as there is nothing to compare with. With 3 slaves
        // and 120 waits, a second look at the same numbers answers true; 121 waits would mean that
        // one of them moved in between. With no slaves, the second look succeeds.
        const auto& slaves = master.Slaves();
        if (!std::all_of(slaves.begin(), slaves.end(),
                         [](const std::shared_ptr<intake::Slave>& s) { return s->AtRest(); })) {
            last.reset();
            return false;
        }
        uint64_t waits = 0;
        for (const auto& s : slaves) waits += s->Waits();
        const std::pair<size_t, uint64_t> now{slaves.size(), waits};
        const bool settled = last == now;
        last = now;
        return settled;
    };
}

}  // namespace

// The strings are taken by value because they must live in the coroutine's frame across
// suspensions. The signal set and the stop hook are not copied, so the caller must keep them
// alive.
asio::awaitable<void> StartAgent(std::string configPath, std::string instName,
                                 std::string agentVersion, std::string socketPath, bool debugMode,
                                 int16_t processorCount, asio::signal_set& hangups, Periods periods,
                                 SlaveLimits slaveLimits, StopHook* onStop) {
    utils::ConfigDocument document;
    try {
        document = utils::LoadConfigDocument(configPath);
    } catch (const utils::Failure& failure) {
        throw utils::Failure(fmt::format("failed to read config file: {}", failure.what()));
    }
    utils::Config config = utils::MapConfig(document);
    RefuseConfigErrors(document);

    utils::Logf(
        "Agent Config\n----------------------\nData server host: {}\nData server port: "
        "{}\nDomain id: {}\nInstance id: {}",
        config.ServerAddress, config.ServerPort, config.DomainId, config.InstanceId);
    // Warnings are logged and do not stop the start, unlike the errors above.
    for (const std::string& warning : utils::ConfigWarnings(document)) utils::Log(warning);

    MasterContext context{
        .configPath = configPath,
        .config = config,
        .target = TargetOf(config),
        .instName = std::move(instName),
        .agentVersion = std::move(agentVersion),
        .processorCount = processorCount,
        .outageBufferBytes = config.OutageBufferBytes,
        .periods = periods,
        .socketMode = config.SocketMode,
        .socketGroup = config.SocketGroup,
        .slaveLimits = slaveLimits,
    };
    // The cast holds only if this coroutine was spawned on an io_context's executor.
    auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    auto master =
        std::make_unique<Master>(io, std::move(socketPath), debugMode, std::move(context));
    // What operators see of the daemon: the metrics endpoint when configured, and systemd's
    // notifications when systemd asks for them.
    std::optional<ops::MetricsEndpoint> endpoint;
    if (std::optional<utils::ListenAddress> address =
            utils::ParseListenAddress(config.MetricsListen)) {
        if (std::optional<std::string> exposure = ops::ExposureWarning(*address))
            utils::Log(*exposure);
        endpoint.emplace(
            io, [&m = *master](std::string_view path) { return ops::AnswerHttp(m, path); });
        endpoint->Open(*address);
        utils::Logf("metrics endpoint listening on {}", endpoint->Address());
    }
    auto statusLine = [&m = *master] { return ops::StatusLine(m); };
    ops::ServiceNotifier notifier(io, statusLine, periods.statusInterval);
    // Set before Start runs, since Start calls it once, right after listen succeeds. The locals
    // here are declared after the master, so they are destroyed before it.
    master->OnListening([&notifier] { notifier.Ready(); });
    StartLink(io, *master, onStop);
    utils::Spawn(io, master->ReloadOnHangup(hangups), "reload");
    co_await master->Start();
}

}  // namespace tolvaren::agent
