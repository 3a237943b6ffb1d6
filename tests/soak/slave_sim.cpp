/*
 * Plays one agent on a stream socket, repeating connect, handshake and paced commands until stop
 * is set. In each round of Run, waitAndRead sleeps and collects the master's detail requests,
 * nextCommand builds a message, answering such a request first, and sendAll writes it. Command
 * numbers run on across links, and sent lists just the commands written whole. connected is
 * atomic, while the other figures that Run changes are plain members, so they are to be read after
 * its thread has been joined.
 */
#include "soak/slave_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "protocol/slave_message.h"
#include "soak/frame_check.h"

namespace tolvaren::soak {
namespace {

using Clock = std::chrono::steady_clock;

// A message cut off half-way would be read by the master as a command with a cut parameter; one
// that is started is finished unless the link stays blocked this long.
constexpr auto kSendPatience = std::chrono::seconds(30);

constexpr uint32_t kUnpromptedDetailIds = 0x40000000;

// Each query has one %s for the single entry in params. They go into the JSON unescaped, so double
// quotes or backslashes would break it.
const char* const kQueries[] = {
    "SELECT name, email FROM users WHERE id = %s AND state = 'active'",
    "UPDATE stock SET count = count - 1 WHERE item = %s",
    "INSERT INTO audit (who, what) VALUES (%s, 'login')",
    "SELECT o.id FROM orders o JOIN lines l ON l.order_id = o.id WHERE o.customer = %s",
};

// rest supplies the last members without a leading comma and must not be empty. Index 3 gives
// start_time 1030, start_cpu 8 and elapsed_time 17.
std::string Entry(int type, int index, int parent, std::string_view rest) {
    return fmt::format(R"({{"type":{},"index":{},"parent_index":{},"start_time":{},"start_cpu":{},)"
                       R"("elapsed_time":{},"elapsed_cpu":1,{}}})",
                       type, index, parent, 1000 + index * 10, 5 + index, 20 - index, rest);
}

}  // namespace

SlaveSim::SlaveSim(int slaveIndex, SlaveOptions chosen, uint32_t seed)
    : index(slaveIndex), options(std::move(chosen)), generator(seed) {}

void SlaveSim::Run(const std::atomic<bool>& stop) {
    while (!stop) {
        if (!connect(stop)) continue;
        bool up = sendAll(protocol::SlaveMessage(
                              "tolvaren", fmt::format(R"({{"version":1,"pid":{}}})", options.pid)),
                          stop);
        connected = up;
        while (up && !stop) {
            // Both ends count: 20 to 60 gives a span of 41. paceMaxMs must not be below paceMinMs,
            // or span can be zero and the modulo undefined.
            int span = options.paceMaxMs - options.paceMinMs + 1;
            auto pause = std::chrono::milliseconds(options.paceMinMs + generator() % span);
            if (!waitAndRead(pause) || stop) break;
            int parts = 0;
            bool detail = false;
            std::string message = nextCommand(parts, detail);
            if (generator() % 300 == 0) {
                // Now and then the agent dies half-way through a command's name or length, which
                // the master drops with the link.
                size_t header = 1 + static_cast<uint8_t>(message[0]) + 4;
                // For record_text the header is 1 + 11 + 4 = 16 bytes, and 1 to 15 of them go out,
                // so the master never gets a whole header. The command's number is used up but not
                // entered in sent.
                sendAll(std::string_view(message).substr(0, 1 + generator() % (header - 1)), stop);
                ++abandoned;
                break;
            }
            if (!sendAll(message, stop)) break;
            sent.push_back({nextSeq - 1, parts, parts > 0 && !detail, Clock::now(), links});
        }
        connected = false;
        ::close(fd);
        fd = -1;
    }
}

bool SlaveSim::connect(const std::atomic<bool>& stop) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, options.socketPath.c_str(), sizeof address.sun_path - 1);
    int fresh = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Still blocking here, so the connect waits for room in the listener's backlog; O_NONBLOCK
    // follows once the link is up.
    if (::connect(fresh, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fresh);
        if (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
    }
    ::fcntl(fresh, F_SETFL, ::fcntl(fresh, F_GETFL) | O_NONBLOCK);
    fd = fresh;
    ++links;
    // Leftovers of the old link must not be joined to the new one's bytes, and its unanswered
    // detail requests are dropped with it. The service is announced afresh on each link.
    incoming.clear();
    detailRequests.clear();
    announceService = true;
    return true;
}

bool SlaveSim::sendAll(std::string_view bytes, const std::atomic<bool>& stop) {
    auto giveUp = Clock::now() + kSendPatience;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return in place of SIGPIPE.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        // Reached only when the socket takes nothing. Once stop is set the limit is half: less
        // than 15 of the 30 seconds left ends the send, which leaves the message unfinished.
        if (Clock::now() > giveUp || (stop && giveUp - Clock::now() < kSendPatience / 2))
            return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
    return true;
}

// Sleeps for `pause` while answering the master; false once the master has closed the link.
bool SlaveSim::waitAndRead(std::chrono::milliseconds pause) {
    auto until = Clock::now() + pause;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return true;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0 && !readRequests()) return false;
        if (!detailRequests.empty()) return true;  // answer at once
    }
}

bool SlaveSim::readRequests() {
    char chunk[4096];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0) return false;
        // EAGAIN means the socket is drained and the link still up; an interrupted read counts the
        // same, since a later poll finds the rest.
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        incoming.append(chunk, static_cast<size_t>(n));
        // A chunk can end inside a message or hold several. Whole ones are cut off the front, and
        // a partial one stays in incoming for the next read.
        while (const size_t whole = protocol::WholeSlaveMessageSize(incoming)) {
            const size_t nameLength = static_cast<uint8_t>(incoming[0]);
            const size_t paramAt = 1 + nameLength + protocol::SlaveParamLengthBytes;
            std::string name = incoming.substr(1, nameLength);
            std::string param = incoming.substr(paramAt, whole - paramAt);
            incoming.erase(0, whole);
            long long txid = 0;
            unsigned requestId = 0;
            if (name == "active_detail" &&
                std::sscanf(param.c_str(), R"({"txid":%lld,"request_id":%u})", &txid, &requestId) ==
                    2) {
                detailRequests.emplace_back(txid, requestId);
            }
        }
    }
}

std::string SlaveSim::nextCommand(int& parts, bool& detail) {
    // Taken by each call, including commands that produce no frame, so the numbers the server sees
    // have gaps.
    const int64_t seq = nextSeq++;
    const int64_t tag = MakeTag(index, seq);
    const int64_t serviceTxid = kServiceTxidBase + index;

    // A waiting request goes before everything else and, through the short circuit, draws no
    // random number for the choice. Otherwise 8 in 100 calls send an unprompted answer.
    if (!detailRequests.empty() || generator() % 100 < 8) {
        // The answer to the master's detail request, or one sent unprompted.
        uint32_t requestId = kUnpromptedDetailIds + static_cast<uint32_t>(generator() % 1000000);
        // The txid is echoed from the request, which is why the tag goes into start_time.
        int64_t txid = serviceTxid;
        if (!detailRequests.empty()) {
            std::tie(txid, requestId) = detailRequests.front();
            detailRequests.erase(detailRequests.begin());
            ++detailAnswers;
        }
        parts = kPartsActiveDetail;
        detail = true;
        return protocol::SlaveMessage(
            "active_detail",
            fmt::format(R"({{"txid":{},"thread_id":{},"service_name":"/orders/{}","elapsed":15,)"
                        R"("request_id":{},"method":"GET","query":"page=2","sql_count":3,)"
                        R"("sql_time":4,"tx_count":1,"tx_time":2,"fetch_count":7,"cpu_time":3,)"
                        R"("start_time":{},"stack":"main.py:12\nviews.py:40"}})",
                        txid, index, index, requestId, tag));
    }
    // The first command of a link that is not a detail answer is this one; later it takes a tenth
    // of the draws that get here.
    if (announceService || generator() % 100 < 10) {
        announceService = false;
        parts = 0;
        return protocol::SlaveMessage(
            "active_service",
            fmt::format(R"({{"active_services":[{{"service_hash":{},"txid":{},"wmonid":{},)"
                        R"("elapsed":{},"thread_id":{},"client_address":"10.0.0.{}",)"
                        R"("elapsed_cpu":3,"sql_count":2,"fetch_count":1,"status_code":0,)"
                        R"("start_time":1700000000000,"running_mode":1,"running_hash":5,)"
                        R"("running_time":2}}]}})",
                        1000 + index, serviceTxid, index, seq % 5000, index, index % 250));
    }
    // Of 100 draws, 33 are texts, 15 transaction starts, 12 metrics and the other 40 finished
    // transactions.
    int pick = static_cast<int>(generator() % 100);
    if (pick < 33) {
        parts = kPartsRecordText;
        return protocol::SlaveMessage(
            "record_text", fmt::format(R"({{"type":4,"text":"slave-{} seq {}"}})", index, seq));
    }
    if (pick < 48) {
        parts = 0;
        return protocol::SlaveMessage("start_transaction", fmt::format(R"({{"txid":{}}})", tag));
    }
    if (pick < 60) {
        parts = kPartsRecordMetric;
        return protocol::SlaveMessage(
            "record_metric", fmt::format(R"({{"gc_time":{},"gc_count":{},"gc_gen_time":[{},4,9],)"
                                         R"("db_connection":[10,3]}})",
                                         tag, tag, tag));
    }
    // A finished transaction: a method, one to four DB executes each with a fetch, an error and a
    // socket.
    std::string profiles = Entry(16, 0, -1, R"("name_hash":-123456,"error_hash":0)");
    // Numbers the profile entries, with each fetch under its execute. Two executes take 1 to 4,
    // the error 5 and the socket 6.
    int entry = 1;
    int executes = 1 + static_cast<int>(generator() % 4);
    for (int i = 0; i < executes; ++i) {
        const char* query = kQueries[generator() % std::size(kQueries)];
        profiles += "," + Entry(48, entry, 0,
                                fmt::format(R"("query":"{}","format":"format","params":[{}],)"
                                            R"("db":24,"host":"db","port":3306,"method":1,)"
                                            R"("error_hash":0)",
                                            query, seq));
        profiles += "," + Entry(64, entry + 1, entry, R"("count":5)");
        entry += 2;
    }
    profiles += "," + Entry(1, entry, 0, R"("error_type":3,"error_hash":77)");
    profiles +=
        "," + Entry(144, entry + 1, 0, R"("host":"10.0.0.5","port":5432,"local_port":51000)");
    // The tag is the txid of both objects, since the profile and the transaction arrive as
    // separate frames.
    parts = kPartsEndTransaction;
    return protocol::SlaveMessage(
        "end_transaction",
        fmt::format(R"({{"transaction":{{"txid":{},"elapsed":120,"elapsed_cpu":30,)"
                    R"("end_time":1700000000000,"sql_count":{},"sql_time":40,"fetch_count":5,)"
                    R"("fetch_time":5,"external_call_count":1,"external_call_time":7,)"
                    R"("client_address":"10.1.2.3","wmonid":{},"user_hash":11,)"
                    R"("service_hash":22,"guid":"g-{}","browser_info_hash":0,"error_code":0}},)"
                    R"("profiler":{{"txid":{},"service_hash":22,"profiles":[{}]}}}})",
                    tag, executes, index, tag, tag, profiles));
}

}  // namespace tolvaren::soak
