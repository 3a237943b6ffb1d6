#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>

namespace tolvaren::utils {

// Read buffers of one size, shared by the readers of one thread. A reader holds a buffer only
// while it has unread bytes or is reading, so a thousand idle connections hold none, while a busy
// one reads many commands per system call.
class ReadBufferPool {
  public:
    ReadBufferPool(size_t size, size_t kept) : bufferSize(size), maxSpares(kept) {}

    size_t BufferSize() const { return bufferSize; }
    // The memory of the buffers out with readers and of the spares.
    size_t HeldBytes() const { return (out + spares.size()) * bufferSize; }

    std::unique_ptr<uint8_t[]> Acquire() {
        ++out;
        if (spares.empty()) return std::unique_ptr<uint8_t[]>(new uint8_t[bufferSize]);
        std::unique_ptr<uint8_t[]> buffer = std::move(spares.back());
        spares.pop_back();
        return buffer;
    }

    // Keeps a few for the next reader and gives the rest back, so a burst leaves no memory held.
    void Release(std::unique_ptr<uint8_t[]> buffer) {
        if (!buffer) return;
        --out;
        if (spares.size() < maxSpares) spares.push_back(std::move(buffer));
    }

  private:
    size_t bufferSize;
    size_t maxSpares;
    size_t out = 0;
    std::vector<std::unique_ptr<uint8_t[]>> spares;
};

// Reads exact byte counts from a stream socket through a pooled buffer, so that commands arriving
// together cost one system call, not one per field. Bytes already there are read without
// suspending; the reader waits for more without holding a buffer. The socket is switched to
// non-blocking mode.
template <typename Stream>
class BufferedReader {
  public:
    BufferedReader(Stream& source, ReadBufferPool& buffers) : stream(source), pool(buffers) {
        std::error_code ignored;
        stream.non_blocking(true, ignored);
    }
    ~BufferedReader() { pool.Release(std::move(buffer)); }
    BufferedReader(const BufferedReader&) = delete;
    BufferedReader& operator=(const BufferedReader&) = delete;

    // Takes exactly `size` bytes when they are already buffered; false (nothing taken) otherwise.
    bool TryReadExact(void* out, size_t size) {
        if (unreadEnd - unreadBegin < size) return false;
        if (size > 0) std::memcpy(out, buffer.get() + unreadBegin, size);
        unreadBegin += size;
        return true;
    }

    // Fills exactly `size` bytes at `out`. Returns false on an error or the end of the stream; the
    // bytes read so far are then meaningless.
    asio::awaitable<bool> ReadExact(void* out, size_t size) {
        auto* dst = static_cast<uint8_t*>(out);
        if (ended) co_return false;
        while (size > 0) {
            if (unreadBegin == unreadEnd) {
                // A read of at least a buffer goes straight to the caller's memory.
                if (size >= pool.BufferSize()) {
                    const size_t n = co_await readSome(dst, size);
                    if (n == 0) co_return false;
                    dst += n;
                    size -= n;
                    continue;
                }
                if (!co_await fill()) co_return false;
            }
            const size_t take = std::min(size, unreadEnd - unreadBegin);
            std::memcpy(dst, buffer.get() + unreadBegin, take);
            unreadBegin += take;
            dst += take;
            size -= take;
        }
        co_return true;
    }

    // Times the reader has waited for the socket; a caller that sees it change knows it suspended.
    uint64_t Waits() const { return waits; }
    // Waiting for the socket with nothing buffered: all that came has been taken.
    bool AtRest() const { return waiting && unreadBegin == unreadEnd; }
    // Bytes read from the socket and not yet taken.
    bool Buffered() const { return unreadBegin != unreadEnd; }

    // Discards exactly `size` bytes without holding them.
    asio::awaitable<bool> Skip(uint64_t size) {
        if (ended) co_return false;
        while (size > 0) {
            if (unreadBegin == unreadEnd && !co_await fill()) co_return false;
            const size_t take =
                static_cast<size_t>(std::min<uint64_t>(size, unreadEnd - unreadBegin));
            unreadBegin += take;
            size -= take;
        }
        co_return true;
    }

  private:
    // Refills the empty buffer; false on an error or the end of the stream.
    asio::awaitable<bool> fill() {
        if (!buffer) buffer = pool.Acquire();
        unreadBegin = unreadEnd = 0;
        unreadEnd = co_await readSome(nullptr, 0);
        co_return unreadEnd > 0;
    }

    // Reads what is there into `out` (the buffer when null), waiting until something is; 0 on
    // an error or the end of the stream. Both read only with nothing buffered, so while it waits
    // the buffer goes back to the pool: a connection waiting for the rest of a long parameter holds
    // only the parameter.
    asio::awaitable<size_t> readSome(uint8_t* out, size_t size) {
        for (;;) {
            // A read that came back short emptied the socket: the next one would only find
            // nothing, so it waits for the socket straight away (the wait sees bytes that came
            // since at once).
            if (!drained) {
                std::error_code ec;
                const size_t want = out ? size : pool.BufferSize();
                const size_t n = stream.read_some(asio::buffer(out ? out : buffer.get(), want), ec);
                if (!ec) {
                    drained = n < want;
                    co_return n;
                }
                if (ec != asio::error::would_block && ec != asio::error::try_again) {
                    ended = true;
                    co_return 0;
                }
            }
            drained = false;
            pool.Release(std::move(buffer));
            ++waits;
            waiting = true;
            auto [waitError] = co_await stream.async_wait(
                asio::socket_base::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
            waiting = false;
            if (waitError) {
                ended = true;
                co_return 0;
            }
            if (!out) buffer = pool.Acquire();
        }
    }

    Stream& stream;
    ReadBufferPool& pool;
    uint64_t waits = 0;
    bool waiting = false;
    bool drained = false;
    std::unique_ptr<uint8_t[]> buffer;
    size_t unreadBegin = 0;
    size_t unreadEnd = 0;
    // Once the stream has ended or failed every read fails at once, without asking the socket
    // again.
    bool ended = false;
};

}  // namespace tolvaren::utils
