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

#include "agent/slave_message.h"
#include "soak/frame_check.h"

namespace tolvaren::soak {
namespace {

using Clock = std::chrono::steady_clock;

// A message cut off half-way would be read by the master as a command with a cut parameter; one
// that is started is finished unless the link stays blocked this long.
constexpr auto kSendPatience = std::chrono::seconds(30);

constexpr uint32_t kUnpromptedDetailIds = 0x40000000;

const char* const kQueries[] = {
    "SELECT name, email FROM users WHERE id = %s AND state = 'active'",
    "UPDATE stock SET count = count - 1 WHERE item = %s",
    "INSERT INTO audit (who, what) VALUES (%s, 'login')",
    "SELECT o.id FROM orders o JOIN lines l ON l.order_id = o.id WHERE o.customer = %s",
};

std::string Entry(int type, int index, int parent, std::string_view rest) {
    return fmt::format(R"({{"type":{},"index":{},"parent_index":{},"start_time":{},"start_cpu":{},)"
                       R"("elapsed_time":{},"elapsed_cpu":1,{}}})",
                       type, index, parent, 1000 + index * 10, 5 + index, 20 - index, rest);
}

}  // namespace

SlaveSim::SlaveSim(int index, SlaveOptions options, uint32_t seed)
    : index_(index), options_(std::move(options)), random_(seed) {}

void SlaveSim::Run(const std::atomic<bool>& stop) {
    while (!stop) {
        if (!connect(stop)) continue;
        bool up = sendAll(agent::SlaveMessage(
                              "tolvaren", fmt::format(R"({{"version":1,"pid":{}}})", options_.pid)),
                          stop);
        connected_ = up;
        while (up && !stop) {
            int span = options_.paceMaxMs - options_.paceMinMs + 1;
            auto pause = std::chrono::milliseconds(options_.paceMinMs + random_() % span);
            if (!waitAndRead(pause) || stop) break;
            int parts = 0;
            bool detail = false;
            std::string message = nextCommand(parts, detail);
            if (random_() % 300 == 0) {
                // Now and then the agent dies half-way through a command's name or length, which
                // the master drops with the link.
                size_t header = 1 + static_cast<uint8_t>(message[0]) + 4;
                sendAll(std::string_view(message).substr(0, 1 + random_() % (header - 1)), stop);
                ++abandoned_;
                break;
            }
            if (!sendAll(message, stop)) break;
            sent_.push_back({seq_ - 1, parts, parts > 0 && !detail, Clock::now(), links_});
        }
        connected_ = false;
        ::close(fd_);
        fd_ = -1;
    }
}

bool SlaveSim::connect(const std::atomic<bool>& stop) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, options_.socketPath.c_str(), sizeof address.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        if (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fd_ = fd;
    ++links_;
    incoming_.clear();
    detailRequests_.clear();
    announceService_ = true;
    return true;
}

bool SlaveSim::sendAll(std::string_view bytes, const std::atomic<bool>& stop) {
    auto giveUp = Clock::now() + kSendPatience;
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        if (Clock::now() > giveUp || (stop && giveUp - Clock::now() < kSendPatience / 2))
            return false;
        pollfd p{fd_, POLLOUT, 0};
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
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0 && !readRequests()) return false;
        if (!detailRequests_.empty()) return true;  // answer at once
    }
}

bool SlaveSim::readRequests() {
    char chunk[4096];
    for (;;) {
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        incoming_.append(chunk, static_cast<size_t>(n));
        while (const size_t whole = agent::WholeSlaveMessageSize(incoming_)) {
            const size_t nameLength = static_cast<uint8_t>(incoming_[0]);
            const size_t paramAt = 1 + nameLength + agent::SlaveParamLengthBytes;
            std::string name = incoming_.substr(1, nameLength);
            std::string param = incoming_.substr(paramAt, whole - paramAt);
            incoming_.erase(0, whole);
            long long txid = 0;
            unsigned requestId = 0;
            if (name == "active_detail" &&
                std::sscanf(param.c_str(), R"({"txid":%lld,"request_id":%u})", &txid, &requestId) ==
                    2) {
                detailRequests_.emplace_back(txid, requestId);
            }
        }
    }
}

std::string SlaveSim::nextCommand(int& parts, bool& detail) {
    const int64_t seq = seq_++;
    const int64_t tag = MakeTag(index_, seq);
    const int64_t serviceTxid = kServiceTxidBase + index_;

    if (!detailRequests_.empty() || random_() % 100 < 8) {
        // The answer to the master's detail request, or one sent unprompted.
        uint32_t requestId = kUnpromptedDetailIds + static_cast<uint32_t>(random_() % 1000000);
        int64_t txid = serviceTxid;
        if (!detailRequests_.empty()) {
            std::tie(txid, requestId) = detailRequests_.front();
            detailRequests_.erase(detailRequests_.begin());
            ++detailAnswers_;
        }
        parts = kPartsActiveDetail;
        detail = true;
        return agent::SlaveMessage(
            "active_detail",
            fmt::format(R"({{"txid":{},"thread_id":{},"service_name":"/orders/{}","elapsed":15,)"
                        R"("request_id":{},"method":"GET","query":"page=2","sql_count":3,)"
                        R"("sql_time":4,"tx_count":1,"tx_time":2,"fetch_count":7,"cpu_time":3,)"
                        R"("start_time":{},"stack":"main.py:12\nviews.py:40"}})",
                        txid, index_, index_, requestId, tag));
    }
    if (announceService_ || random_() % 100 < 10) {
        announceService_ = false;
        parts = 0;
        return agent::SlaveMessage(
            "active_service",
            fmt::format(R"({{"active_services":[{{"service_hash":{},"txid":{},"wmonid":{},)"
                        R"("elapsed":{},"thread_id":{},"client_address":"10.0.0.{}",)"
                        R"("elapsed_cpu":3,"sql_count":2,"fetch_count":1,"status_code":0,)"
                        R"("start_time":1700000000000,"running_mode":1,"running_hash":5,)"
                        R"("running_time":2}}]}})",
                        1000 + index_, serviceTxid, index_, seq % 5000, index_, index_ % 250));
    }
    int pick = static_cast<int>(random_() % 100);
    if (pick < 33) {
        parts = kPartsRecordText;
        return agent::SlaveMessage(
            "record_text", fmt::format(R"({{"type":4,"text":"slave-{} seq {}"}})", index_, seq));
    }
    if (pick < 48) {
        parts = 0;
        return agent::SlaveMessage("start_transaction", fmt::format(R"({{"txid":{}}})", tag));
    }
    if (pick < 60) {
        parts = kPartsRecordMetric;
        return agent::SlaveMessage(
            "record_metric", fmt::format(R"({{"gc_time":{},"gc_count":{},"gc_gen_time":[{},4,9],)"
                                         R"("db_connection":[10,3]}})",
                                         tag, tag, tag));
    }
    // A finished transaction: a method, one to four DB executes each with a fetch, an error and a
    // socket.
    std::string profiles = Entry(16, 0, -1, R"("name_hash":-123456,"error_hash":0)");
    int index = 1;
    int executes = 1 + static_cast<int>(random_() % 4);
    for (int i = 0; i < executes; ++i) {
        const char* query = kQueries[random_() % std::size(kQueries)];
        profiles += "," + Entry(48, index, 0,
                                fmt::format(R"("query":"{}","format":"format","params":[{}],)"
                                            R"("db":24,"host":"db","port":3306,"method":1,)"
                                            R"("error_hash":0)",
                                            query, seq));
        profiles += "," + Entry(64, index + 1, index, R"("count":5)");
        index += 2;
    }
    profiles += "," + Entry(1, index, 0, R"("error_type":3,"error_hash":77)");
    profiles +=
        "," + Entry(144, index + 1, 0, R"("host":"10.0.0.5","port":5432,"local_port":51000)");
    parts = kPartsEndTransaction;
    return agent::SlaveMessage(
        "end_transaction",
        fmt::format(R"({{"transaction":{{"txid":{},"elapsed":120,"elapsed_cpu":30,)"
                    R"("end_time":1700000000000,"sql_count":{},"sql_time":40,"fetch_count":5,)"
                    R"("fetch_time":5,"external_call_count":1,"external_call_time":7,)"
                    R"("client_address":"10.1.2.3","wmonid":{},"user_hash":11,)"
                    R"("service_hash":22,"guid":"g-{}","browser_info_hash":0,"error_code":0}},)"
                    R"("profiler":{{"txid":{},"service_hash":22,"profiles":[{}]}}}})",
                    tag, executes, index_, tag, tag, profiles));
}

}  // namespace tolvaren::soak
