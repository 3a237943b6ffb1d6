// tolvaren-slave-sim: plays a language agent. Connects to the daemon's socket, shakes hands and
// sends a realistic mix of commands at a chosen rate: the texts of its services and methods,
// transaction starts, running services, finished transactions with a profile of about twenty
// entries (SQL with bound and inline parameters among them) and runtime figures.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/args.h"
#include "common/node.h"
#include "protocol/slave_message.h"
#include "protocol/types/out_remote_call.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/text_record.h"
#include "utils/clock.h"

namespace tolvaren::tools {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives a daemon with made-up traffic over one blocking connection. main turns the arguments into
// Options and installs the signal handlers, then Run connects a Link, builds a Simulator on it and
// paces the loop. The Simulator turns a transaction number into JSON texts and hands them to
// Link::Send, which appends the framing and writes them out. The handshake goes first, then the
// names, a first set of metrics, and the transactions. A failed send travels back as false up to
// Run and ends the loop, while a signal just sets a flag that Connect and the loop poll.
constexpr char kUsage[] = R"(usage: tolvaren-slave-sim --socket PATH [options]

Plays a language agent (a slave) against a running tolvaren-master: connects to its Unix-domain
socket, shakes hands, and sends for every simulated transaction "start_transaction",
"active_service" and "end_transaction" (with a profile of 20 entries: methods, SQL executions
with bound and inline parameters, fetches, an external call, messages, a file, a socket, an
error). It announces its service and method names with "record_text" first and sends
"record_metric" (GC figures, database connections) once a second.

options:
  --socket PATH            the daemon's socket (required)
  --rate N                 transactions per second (default 5)
  --count N                stop after N transactions
  --duration SECONDS       stop after this many seconds (without --count or --duration it runs
                           until SIGINT or SIGTERM)
  --pid N                  the process id announced in the handshake (default: its own)
  --connect-timeout SECS   how long to retry while the socket does not accept (default 10)
  --help                   print this text

It prints what it sent to standard error when it ends. Exit status: 0 when everything was sent,
1 when the daemon could not be reached or closed the link.
)";

struct Options {
    std::string socket;
    // Run divides by this to get the period, so it must stay above zero.
    double rate = 5;
    // Zero means no limit here and in duration; with both at zero the loop runs until a signal or
    // a failed send.
    uint64_t count = 0;
    double duration = 0;
    int32_t pid = 0;
    double connectTimeout = 10;
};

// Written by the signal handler and polled by Link::Connect and Run, hence atomic.
std::atomic<bool> stopRequested{false};

// Blocking writes to the daemon's socket.
class Link {
  public:
    // Link owns the descriptor, so the Simulator holds the Link by reference and there is a single
    // object that closes it.
    ~Link() {
        if (fd >= 0) ::close(fd);
    }

    // Makes at least one attempt, since the deadline is checked after a failure, then retries
    // about every 100 ms. On success fd stays open for Send. A stop request also ends the retries
    // and returns false.
    bool Connect(const std::string& path, double timeout) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Equal length is refused too, because the copy below takes the terminating zero along and
        // needs size() + 1 bytes.
        if (path.size() >= sizeof addr.sun_path) {
            error = "socket path too long";
            return false;
        }
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
        for (;;) {
            // Each attempt gets a fresh socket, as the state of one whose connect failed is not
            // portable to reuse.
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
            // The text is taken before close, which may overwrite errno.
            error = std::strerror(errno);
            ::close(fd);
            // Keeps the destructor from closing a number that has already been given back.
            fd = -1;
            // The daemon may still be starting: its socket file appears once it listens.
            if (Clock::now() >= deadline || stopRequested) break;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Returns true once the whole message has been handed to the kernel. After false, part of a
    // message may already be out, so the stream cannot be continued; the callers stop at the first
    // false.
    bool Send(std::string_view command, std::string_view param) {
        message.clear();
        protocol::AppendSlaveMessage(message, command, param);
        for (size_t done = 0; done < message.size();) {
            // A stream socket may accept fewer bytes than asked, so the loop goes on from done.
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE would kill
            // the process before Run prints its totals.
            ssize_t n = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
            // A stop signal can interrupt the call. Retrying finishes the message, so the daemon
            // is not left with half of one.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = std::strerror(errno);
                return false;
            }
            done += static_cast<size_t>(n);
        }
        // Both totals count complete messages; a partly written one leaves them unchanged.
        ++commands;
        bytes += message.size();
        return true;
    }

    const std::string& Error() const { return error; }
    uint64_t Commands() const { return commands; }
    uint64_t Bytes() const { return bytes; }

  private:
    int fd = -1;
    std::string message;
    std::string error;
    uint64_t commands = 0;
    uint64_t bytes = 0;
};

// Pairs a name with its TextHash: the name goes out once in the announcement, and later messages
// refer to it by the hash.
struct Service {
    std::string name;
    int32_t hash;
};

const std::vector<std::string> kServiceNames = {"/api/orders", "/api/orders/checkout",
                                                "/api/customers", "/health"};
// The order matters: profiler picks methods by position, 0 to 4, and activeServices uses position
// 1. New names belong at the end.
const std::vector<std::string> kMethodNames = {
    "app.views.orders.list", "app.services.orders.load", "app.services.pricing.total",
    "app.services.audit.write", "app.repositories.items.count"};

// The JSON templates put no quotes around a value passed through here, so the result has to bring
// its own.
std::string Q(std::string_view text) {
    return JsonString(text);
}

// A small deterministic generator, so that two runs send the same figures.
class Random {
  public:
    explicit Random(uint64_t seed)
        : state(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
    int64_t Next(int64_t below) {
        // Unsigned arithmetic wraps modulo 2^64, which is well defined and part of the method.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Drops the low 33 bits, which are the weakest in this kind of generator, and reduces the
        // other 31 to 0 through below - 1. below must be positive, since zero would divide by
        // zero.
        return static_cast<int64_t>((state >> 33) % static_cast<uint64_t>(below));
    }

  private:
    uint64_t state;
};

class Simulator {
  public:
    // The process id seeds the generator, so repeating a sequence of figures takes the same --pid.
    // Hashes are computed once here, in the order of the name lists.
    Simulator(Link& out, const Options& chosen) : link(out), options(chosen), random(chosen.pid) {
        for (const auto& name : kServiceNames) services.push_back({name, types::TextHash(name)});
        for (const auto& name : kMethodNames) methodHashes.push_back(types::TextHash(name));
    }

    bool Handshake() {
        // Doubled braces are literal ones in fmt, so pid 42 gives {"version":1,"pid":42}.
        return link.Send(protocol::SlaveCommandHandshake,
                         fmt::format(R"({{"version":1,"pid":{}}})", options.pid));
    }

    // Run calls this before the first transaction, so that the service and method names go out
    // ahead of the hashes that stand for them.
    bool AnnounceTexts() {
        for (const auto& s : services) {
            if (!recordText(types::TextRecordTypeService, s.name)) return false;
        }
        for (const auto& name : kMethodNames) {
            if (!recordText(types::TextRecordTypeMethod, name)) return false;
        }
        return true;
    }

    bool RecordMetric() {
        ++gcCount;
        // Time and count are running totals over the whole run; each call adds 3 to 7 to the time.
        gcTime += 3 + random.Next(5);
        // The third generation gets the remainder, so the three parts add up to gc_time in spite
        // of integer division: 7 splits into 3, 2 and 2.
        return link.Send(protocol::SlaveCommandRecordMetric,
                         fmt::format(R"({{"gc_time":{},"gc_count":{},"gc_gen_time":[{},{},{}],)"
                                     R"("db_connection":[{},{}]}})",
                                     gcTime, gcCount, gcTime / 2, gcTime / 3,
                                     gcTime - gcTime / 2 - gcTime / 3, 10, 1 + random.Next(9)));
    }

    // One whole transaction: its start, the running list while it runs, and its end.
    bool Transaction(uint64_t n) {
        const Service& service = services[n % services.size()];
        const uint64_t txid = static_cast<uint64_t>(options.pid) << 32 | n;
        const int64_t startMs = utils::EpochMillis();
        if (!link.Send(protocol::SlaveCommandStartTransaction, "{}")) return false;
        if (!link.Send(protocol::SlaveCommandActiveService, activeServices(service, txid, startMs)))
            return false;
        return link.Send(protocol::SlaveCommandEndTransaction,
                         endTransaction(service, txid, startMs, n));
    }

  private:
    bool recordText(types::TextRecordType type, std::string_view text) {
        return link.Send(protocol::SlaveCommandRecordText,
                         fmt::format(R"({{"type":{},"text":{}}})", type, Q(text)));
    }

    // Describes the one transaction as still running. It carries the same txid, service hash and
    // start time as the end message that follows directly.
    std::string activeServices(const Service& service, uint64_t txid, int64_t startMs) {
        return fmt::format(
            R"({{"active_services":[{{"service_hash":{},"txid":{},"wmonid":{},"elapsed":{},)"
            R"("thread_id":{},"client_address":"192.168.10.{}","elapsed_cpu":{},"sql_count":{},)"
            R"("fetch_count":{},"status_code":0,"start_time":{},"running_mode":2,)"
            R"("running_hash":{},"running_time":{}}}]}})",
            service.hash, txid, 7001, 5 + random.Next(40), 140000 + random.Next(8),
            1 + random.Next(200), random.Next(10), random.Next(4), random.Next(6), startMs,
            methodHashes[1], random.Next(20));
    }

    // Fields every profile entry carries, then the element's own.
    std::string entry(profile::DataTypeId type, int index, int parent, int64_t& clock,
                      std::string_view element) {
        // The thread's CPU clock runs at about a third of the wall clock.
        const int64_t cpu = (clock - profileStart) / 3 + 40;
        // Invented, between 1 and 30 ms; nothing waits for it. The CPU share is a third rounded
        // down, so 1 or 2 ms give 0.
        const int64_t elapsed = 1 + random.Next(30);
        // element is a piece of JSON without a leading comma; the comma is added here and left out
        // when the piece is empty.
        std::string out = fmt::format(
            R"({{"type":{},"index":{},"parent_index":{},"start_time":{},"start_cpu":{},)"
            R"("elapsed_time":{},"elapsed_cpu":{}{}{}}})",
            type, index, parent, clock, cpu, elapsed, elapsed / 3, element.empty() ? "" : ",",
            element);
        // clock is the caller's variable, so entries are laid end to end: one starting at 1000
        // that takes 12 ms makes the next start at 1012.
        clock += elapsed;
        return out;
    }

    // name is a position in methodHashes and is not range-checked.
    std::string method(int name) const {
        return fmt::format(R"("name_hash":{},"error_hash":0)", methodHashes[name]);
    }

    static std::string sql(std::string_view query, std::string_view format,
                           std::string_view params) {
        // params is inserted as ready JSON, because it may be an array for positional values or an
        // object for named ones. When it is empty the whole key is left out.
        return fmt::format(R"("query":{},"format":{}{}{},"db":{},"host":"db.internal","port":5432,)"
                           R"("method":1,"error_hash":0)",
                           Q(query), Q(format), params.empty() ? "" : R"(,"params":)", params,
                           types::OutRemoteCallTypePostgreSQL);
    }

    // Builds the same twenty-entry call tree for each transaction; n and txid vary the values
    // inside. The second and third arguments of entry are its own index and its parent's, with -1
    // for the root, so inserting an entry means renumbering those after it and their parent
    // references.
    std::string profiler(uint64_t txid, int32_t serviceHash, int64_t startMs, uint64_t n) {
        int64_t clock = startMs;
        // entry measures CPU time from here, so this must be set before the first call.
        profileStart = startMs;
        const std::string status = n % 3 == 0 ? "open" : "paid";
        // A braced list is evaluated from left to right, which the shared clock relies on; as
        // ordinary function arguments the entries could get their start times in another order.
        // The error entry is present each time, but its hash is nonzero just when n ends in 9.
        const std::vector<std::string> entries = {
            entry(profile::DataMethod, 0, -1, clock, method(0)),
            entry(profile::DataMethod, 1, 0, clock, method(1)),
            entry(profile::DataSQLExec, 2, 1, clock,
                  sql("SELECT id, total FROM orders WHERE customer_id = %s AND status = %s",
                      "format", fmt::format(R"([{},"{}"])", 1000 + n % 50, status))),
            entry(profile::DataSQLFetch, 3, 2, clock, fmt::format(R"("count":{})", 1 + n % 12)),
            entry(profile::DataSQLExec, 4, 1, clock,
                  sql("UPDATE orders SET status = %(status)s WHERE id = %(id)s", "pyformat",
                      fmt::format(R"({{"status":"{}","id":{}}})", status, txid & 0xFFFFF))),
            entry(profile::DataSQLExec, 5, 1, clock,
                  sql("SELECT name FROM customers WHERE region = 'eu' AND tier = 3", "qmark", "")),
            entry(profile::DataSQLFetch, 6, 5, clock, R"("count":1)"),
            entry(profile::DataMethod, 7, 0, clock, method(2)),
            entry(profile::DataTxCall, 8, 7, clock,
                  fmt::format(R"("protocol":{},"host":"payments.internal","port":8080,)"
                              R"("text_hash":{},"desc_hash":0,"error_hash":0)",
                              types::OutRemoteCallTypeHTTP, types::TextHash("POST /charge"))),
            entry(profile::DataMessage, 9, 7, clock, R"("message":"cache miss for customer")"),
            entry(profile::DataDBMessage, 10, 5, clock,
                  R"("message":"NOTICE: relation \"audit\" already exists","message_type":1)"),
            entry(profile::DataFile, 11, 0, clock,
                  R"("name":"/srv/app/templates/order.html","mode":1)"),
            entry(profile::DataSocket, 12, 0, clock,
                  R"("host":"10.0.0.7","port":6379,"local_port":51000)"),
            entry(profile::DataMethod, 13, 0, clock, method(3)),
            entry(profile::DataSQLExec, 14, 13, clock,
                  sql("INSERT INTO audit (order_id, action) VALUES (?, ?)", "qmark", "")),
            entry(profile::DataMethod, 15, 0, clock, method(4)),
            entry(profile::DataSQLExec, 16, 15, clock,
                  sql("SELECT COUNT(*) FROM items WHERE order_id = %s", "format",
                      fmt::format("[{}]", txid & 0xFFFFF))),
            entry(profile::DataSQLFetch, 17, 16, clock, R"("count":1)"),
            entry(profile::DataMethod, 18, 0, clock, method(2)),
            entry(profile::DataError, 19, 18, clock,
                  fmt::format(R"("error_type":3,"error_hash":{})",
                              n % 10 == 9 ? types::TextHash("ValueError: bad quantity") : 0)),
        };
        std::string list;
        // Puts a comma before each entry but the first, as JSON allows no trailing one.
        for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
        return fmt::format(R"({{"txid":{},"service_hash":{},"profiles":[{}]}})", txid, serviceHash,
                           list);
    }

    // Joins the transaction's totals with its profile. elapsed is drawn from 20 to 319 ms and the
    // other times are shares of it: 300 gives 75 CPU, 100 SQL, 30 fetch and 60 external.
    std::string endTransaction(const Service& service, uint64_t txid, int64_t startMs, uint64_t n) {
        const int64_t elapsed = 20 + random.Next(300);
        // The fixed counts mirror profiler: five SQL executions, three fetches and one external
        // call. Change them together. The error code 500 likewise uses the same n % 10 == 9 test
        // as the error entry there.
        const std::string transaction = fmt::format(
            R"({{"txid":{},"elapsed":{},"elapsed_cpu":{},"end_time":{},"sql_count":5,)"
            R"("sql_time":{},"fetch_count":3,"fetch_time":{},"external_call_count":1,)"
            R"("external_call_time":{},"client_address":"192.168.10.{}","wmonid":7001,)"
            R"("user_hash":{},"service_hash":{},"guid":"sim-{:08x}","browser_info_hash":{},)"
            R"("error_code":{}}})",
            txid, elapsed, elapsed / 4, startMs + elapsed, elapsed / 3, elapsed / 10, elapsed / 5,
            1 + n % 200, types::TextHash(fmt::format("user{}", n % 17)), service.hash, n,
            types::TextHash("Mozilla/5.0 (X11; Linux x86_64)"), n % 10 == 9 ? 500 : 0);
        return fmt::format(R"({{"transaction":{},"profiler":{}}})", transaction,
                           profiler(txid, service.hash, startMs, n));
    }

    // Link and Options are borrowed and must outlive the Simulator; in Run they do.
    Link& link;
    const Options& options;
    Random random;
    std::vector<Service> services;
    // Runs parallel to kMethodNames, index for index.
    std::vector<int32_t> methodHashes;
    int64_t profileStart = 0;
    int64_t gcTime = 0;
    int64_t gcCount = 0;
};

int Run(const Options& options) {
    Link link;
    if (!link.Connect(options.socket, options.connectTimeout)) {
        std::fprintf(stderr, "tolvaren-slave-sim: cannot connect to %s: %s\n",
                     options.socket.c_str(), link.Error().c_str());
        return 1;
    }
    Simulator sim(link, options);
    const auto start = Clock::now();
    // Rate 5 gives a period of 200 ms.
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / options.rate));
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(options.duration));
    bool ok = sim.Handshake() && sim.AnnounceTexts() && sim.RecordMetric();
    // The first metrics went out during setup, so the next are due a second after the start.
    auto nextMetric = start + 1s;
    uint64_t sent = 0;
    while (ok && !stopRequested) {
        if (options.count > 0 && sent >= options.count) break;
        // Counted from the start and not from the previous send, so delays do not add up: at rate
        // 5 transaction 10 is due at 2 s. After a stall, overdue ones follow without sleeping
        // until the schedule is met again.
        const auto due = start + period * static_cast<int64_t>(sent);
        // Checked before sleeping, so the run does not wait for a transaction it will not send.
        // Two seconds at rate 5 give numbers 0 to 9.
        if (options.duration > 0 && due >= end) break;
        std::this_thread::sleep_until(due);
        // A signal may have come during the sleep; this avoids starting one more transaction.
        if (stopRequested) break;
        if (Clock::now() >= nextMetric) {
            ok = sim.RecordMetric();
            // Moves by a fixed step, so late metrics do not shift the schedule. At most one goes
            // out per turn of the loop.
            nextMetric += 1s;
        }
        ok = ok && sim.Transaction(sent);
        // sent is also the next transaction's number, so it advances just after a complete one.
        if (ok) ++sent;
    }
    // Printed after a failure as well. Commands include the setup: --count 1 gives 14 when it ends
    // within a second, namely one handshake, nine texts, one metric and three for the transaction.
    std::fprintf(
        stderr, "tolvaren-slave-sim: sent %llu transactions in %llu commands (%llu bytes)\n",
        static_cast<unsigned long long>(sent), static_cast<unsigned long long>(link.Commands()),
        static_cast<unsigned long long>(link.Bytes()));
    // A signal leaves ok true, so stopping by hand during the loop counts as success.
    if (!ok) {
        std::fprintf(stderr, "tolvaren-slave-sim: the daemon closed the link: %s\n",
                     link.Error().c_str());
        return 1;
    }
    return 0;
}

// Does no more than set the flag, as little else is allowed inside a signal handler.
void OnSignal(int) {
    stopRequested = true;
}

}  // namespace
}  // namespace tolvaren::tools

int main(int argc, char** argv) {
    using namespace tolvaren::tools;
    Options options;
    // Set before the arguments are read, so that --pid replaces it.
    options.pid = static_cast<int32_t>(::getpid());
    Args args(argc, argv, "tolvaren-slave-sim", kUsage,
              {{"--socket", true},
               {"--rate", true},
               {"--count", true},
               {"--duration", true},
               {"--pid", true},
               {"--connect-timeout", true}});
    while (args.Next()) {
        if (args.Is("--socket")) {
            options.socket = args.Value();
        } else if (args.Is("--rate")) {
            options.rate = args.Positive();
        } else if (args.Is("--count")) {
            options.count = static_cast<uint64_t>(args.Int(1, INT64_MAX));
        } else if (args.Is("--duration")) {
            options.duration = args.Positive();
        } else if (args.Is("--pid")) {
            options.pid = static_cast<int32_t>(args.Int(INT32_MIN, INT32_MAX));
        } else if (args.Is("--connect-timeout")) {
            options.connectTimeout = args.Positive();
        }
    }
    if (options.socket.empty()) args.Fail("--socket is required");
    // The word struct is needed because a function of the same name hides the type. Zeroed flags
    // mean no SA_RESTART, so a blocked send returns EINTR, which Link::Send handles.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return Run(options);
}
