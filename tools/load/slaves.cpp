#include "load/slaves.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "load/process.h"
#include "load/sink.h"

namespace tolvaren::load {
namespace {

// Transactions written by one call; a few keep a slave's writes large without a long stall.
constexpr size_t kBatch = 8;

// Retries for about ten seconds, so slaves may be started before the daemon listens. The caller
// owns the returned descriptor.
int Connect(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // Each attempt takes a fresh socket, because the state of a socket after a failed connect
        // is unspecified.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket failed (descriptor limit?)");
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        ::close(fd);
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("cannot connect to " + socketPath);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The target is absolute, so an interrupted sleep resumes towards the same moment without drift,
// and a moment already past returns at once.
void SleepUntil(int64_t nanos) {
    timespec ts{static_cast<time_t>(nanos / 1'000'000'000),
                static_cast<long>(nanos % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

}  // namespace

SlaveSet::SlaveSet(const std::string& socketPath, size_t count, bool handshake) {
    const std::string hello = HandshakeMessage(static_cast<int>(::getpid()));
    fds.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        fds.push_back(Connect(socketPath));
        if (handshake && !WriteAll(fds.back(), hello.data(), hello.size()))
            throw std::runtime_error("handshake write failed");
    }
}

SlaveSet::~SlaveSet() {
    for (int fd : fds) ::close(fd);
}

void SlaveSet::SendAll(const std::string& bytes) {
    for (int fd : fds) {
        if (!WriteAll(fd, bytes.data(), bytes.size()))
            throw std::runtime_error("slave write failed");
    }
}

Flood::Flood(SlaveSet& slaves, const TransactionTemplate& transaction, uint64_t phase) {
    for (size_t s = 0; s < slaves.Size(); ++s) {
        threads.emplace_back([this, fd = slaves.Fd(s), &transaction, phase, s] {
            std::string batch = transaction.Repeat(kBatch);
            for (uint64_t sequence = 0; !stop.load(std::memory_order_relaxed);) {
                // The batch is reused and only its ids change: the first round stamps sequences 0
                // to 7, the next 8 to 15.
                for (size_t i = 0; i < kBatch; ++i)
                    transaction.Stamp(batch, i, MakeTxid(phase, s, sequence++));
                // A failed write ends this slave alone, and its batch is not added to `sent`.
                if (!WriteAll(fd, batch.data(), batch.size())) return;
                sent.fetch_add(kBatch, std::memory_order_relaxed);
            }
        });
    }
}

Flood::~Flood() {
    Stop();
}

// A thread looks at the flag only between batches, so this waits for writes in progress. The
// joinable test lets the destructor call it again after an explicit Stop.
void Flood::Stop() {
    stop.store(true);
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
}

PacedRun RunPaced(SlaveSet& slaves, const TransactionTemplate& transaction, uint64_t phase,
                  double rate, double seconds) {
    PacedRun run;
    const size_t count = slaves.Size();
    run.perSlave = static_cast<uint64_t>(rate * seconds / static_cast<double>(count));
    run.intervalNanos = static_cast<int64_t>(1e9 * static_cast<double>(count) / rate);
    run.sent.assign(count, std::vector<int64_t>(run.perSlave, 0));
    run.start = NowNanos() + 50'000'000;
    std::vector<std::thread> threads;
    std::vector<int64_t> longest(count, 0);
    for (size_t s = 0; s < count; ++s) {
        threads.emplace_back([&, s] {
            ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
            std::string one = transaction.Repeat(1);
            // The slaves take turns, so the daemon sees an even stream rather than bursts.
            const int64_t offset =
                run.intervalNanos * static_cast<int64_t>(s) / static_cast<int64_t>(count);
            for (uint64_t k = 0; k < run.perSlave; ++k) {
                SleepUntil(run.start + offset + static_cast<int64_t>(k) * run.intervalNanos);
                transaction.Stamp(one, 0, MakeTxid(phase, s, k));
                run.sent[s][k] = NowNanos();
                if (!WriteAll(slaves.Fd(s), one.data(), one.size())) return;
                longest[s] = std::max(longest[s], NowNanos() - run.sent[s][k]);
            }
        });
    }
    for (auto& t : threads) t.join();
    run.longestWriteNanos = *std::max_element(longest.begin(), longest.end());
    return run;
}

}  // namespace tolvaren::load
