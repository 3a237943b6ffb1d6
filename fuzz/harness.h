#pragma once

// Pieces shared by the fuzz targets that run the daemon's tasks in-process: one io_context for the
// whole run, a loopback listener standing for the data server, a recorder of what the daemon sends
// it, a check of the frames it sent, and a quiet standard error while a run logs.

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/protocol.h"

namespace tolvaren::fuzz {

using asio::ip::tcp;

// Lives for the whole process and is never destroyed: libFuzzer may exit from inside a run.
struct Environment {
    asio::io_context io{1};
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    uint16_t port = acceptor.local_endpoint().port();
    int savedStderr = -1;
    int devNull = -1;
    long descriptorsAtStart = -1;
    uint64_t runs = 0;

    Environment() {
        ::signal(SIGPIPE, SIG_IGN);
        // Sanitizer reports keep going to the real standard error while runs write to /dev/null.
        savedStderr = ::dup(STDERR_FILENO);
        devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (savedStderr < 0 || devNull < 0) std::abort();
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(savedStderr)));
        // What libFuzzer prints when it is stopped or a run dies must not go to /dev/null.
        for (int sig : {SIGINT, SIGTERM, SIGALRM, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGUSR1,
                        SIGUSR2}) {
            struct sigaction restoring {};
            restoring.sa_sigaction = RestoreStderr;
            restoring.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&restoring.sa_mask);
            ::sigaction(sig, &restoring, &Previous()[sig]);
        }
    }

    static std::array<struct sigaction, NSIG>& Previous() {
        static std::array<struct sigaction, NSIG> previous{};
        return previous;
    }

    // Puts the real standard error back, then hands the signal to whoever had it before.
    static void RestoreStderr(int sig, siginfo_t* info, void* context);
};

inline Environment& Env() {
    static Environment* environment = new Environment;
    return *environment;
}

inline void Environment::RestoreStderr(int sig, siginfo_t* info, void* context) {
    ::dup2(Env().savedStderr, STDERR_FILENO);
    const struct sigaction& previous = Previous()[sig];
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(sig, info, context);
    } else if (previous.sa_handler != SIG_IGN && previous.sa_handler != SIG_DFL) {
        previous.sa_handler(sig);
    } else {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
}

// Pipes are left out: the daemon opens none, while the sanitizer runtime keeps the pipes to its
// symbolizer, which it starts when libFuzzer first names a newly covered function.
inline long OpenDescriptors() {
    long count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        count += std::filesystem::read_symlink(entry.path(), ec).native().rfind("pipe:", 0) != 0;
    }
    return count;
}

// Silences the daemon's log for one run and, every few thousand runs, checks that runs leave no
// descriptor behind.
class Run {
  public:
    // FUZZ_LOG=1 keeps the log, for looking into one input.
    Run() {
        if (!std::getenv("FUZZ_LOG")) ::dup2(Env().devNull, STDERR_FILENO);
    }
    ~Run() {
        Environment& env = Env();
        ::dup2(env.savedStderr, STDERR_FILENO);
        // Counted from the second check on: the first runs open what lives for the process (the
        // resolver's own descriptors, for one).
        static const long every =
            std::getenv("FUZZ_CHECK_EVERY") ? std::atol(std::getenv("FUZZ_CHECK_EVERY")) : 4096;
        if (++env.runs % every != 0) return;
        long now = OpenDescriptors();
        if (env.descriptorsAtStart < 0) env.descriptorsAtStart = now;
        // Another thread (the resolver's, libFuzzer's) may hold one for a moment; a leak stays.
        for (int retry = 0; retry < 20 && now > env.descriptorsAtStart; ++retry) {
            ::usleep(10000);
            now = OpenDescriptors();
        }
        if (now > env.descriptorsAtStart) {
            std::fprintf(stderr, "descriptors grew from %ld to %ld:\n", env.descriptorsAtStart,
                         now);
            for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
                std::error_code ec;
                std::fprintf(stderr, "  %s -> %s\n", entry.path().filename().c_str(),
                             std::filesystem::read_symlink(entry.path(), ec).c_str());
            }
            std::abort();
        }
    }
};

// Runs the io_context until no work is left; a run must never leave any behind.
inline void Drain() {
    Environment& env = Env();
    env.io.restart();
    env.io.run();
}

// Reads everything that arrives on `socket` until the peer closes it.
inline asio::awaitable<void> Record(tcp::socket& socket, std::vector<uint8_t>& out) {
    uint8_t chunk[16384];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(
            asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
        out.insert(out.end(), chunk, chunk + n);
        if (ec) co_return;
    }
}

inline uint32_t U32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

[[noreturn]] inline void Fail(const char* what, size_t at) {
    std::fprintf(stderr, "bad frame sent to the data server at byte %zu: %s\n", at, what);
    std::abort();
}

// What the daemon sent the data server after the preface: whole data frames (or keep-alive frames)
// with stream ids counting up from `firstId`, requests no longer than the server takes. Returns
// the number of data frames.
inline size_t CheckFrames(const std::vector<uint8_t>& bytes, size_t from, uint32_t firstId) {
    uint32_t nextId = firstId;
    size_t frames = 0;
    size_t at = from;
    while (at < bytes.size()) {
        if (bytes.size() - at < 5) Fail("cut short", at);
        const uint32_t length = U32(&bytes[at]);
        if (length == 0 || bytes.size() - at - 4 < length) Fail("length past the end", at);
        const uint8_t type = bytes[at + 4];
        if (length == 1) {
            if (type != 0x01) Fail("short data frame", at);
        } else {
            if (type != 0x00 || length < 10) Fail("data frame without a message", at);
            if (U32(&bytes[at + 5]) != nextId++) Fail("stream id out of order", at);
            const uint8_t kind = bytes[at + 9];
            if (kind == 0x00) {
                if (length < 17) Fail("request header cut short", at);
                if (U32(&bytes[at + 10]) != U32(&bytes[at + 5])) Fail("request id", at);
                if (U32(&bytes[at + 14]) != 4000) Fail("timeout", at);
                if (length - 5 > protocol::MaxRequestMessageLength) Fail("over-sized request", at);
            } else if (kind == 0x01) {
                if (length < 11) Fail("response header cut short", at);
                if (bytes[at + 14] != protocol::ResponseStatusOk) Fail("response status", at);
            } else {
                Fail("message kind", at);
            }
            ++frames;
        }
        at += 4 + length;
    }
    return frames;
}

}  // namespace tolvaren::fuzz
