#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace tolvaren::utils {

// Reads exact byte counts from a stream through a fixed buffer, so that a header arriving in many
// small pieces costs one system call per buffer-full, not one per field. Reads larger than the buffer
// go straight into the caller's memory.
template <typename Stream>
class BufferedReader {
public:
    explicit BufferedReader(Stream& stream, size_t capacity = 4096)
        : stream_(stream), capacity_(capacity), buffer_(new uint8_t[capacity]) {}

    // Fills exactly `size` bytes at `out`. Returns false on an error or the end of the stream; the
    // bytes read so far are then meaningless.
    asio::awaitable<bool> ReadExact(void* out, size_t size) {
        auto* dst = static_cast<uint8_t*>(out);
        if (ended_) co_return false;
        while (size > 0) {
            if (begin_ == end_) {
                begin_ = end_ = 0;
                if (size >= capacity_) {
                    auto [ec, n] = co_await stream_.async_read_some(
                        asio::buffer(dst, size), asio::experimental::as_tuple(asio::use_awaitable));
                    if (ec) {
                        ended_ = true;
                        co_return false;
                    }
                    dst += n;
                    size -= n;
                    continue;
                }
                auto [ec, n] = co_await stream_.async_read_some(
                    asio::buffer(buffer_.get(), capacity_),
                    asio::experimental::as_tuple(asio::use_awaitable));
                if (ec) {
                    ended_ = true;
                    co_return false;
                }
                end_ = n;
            }
            size_t take = std::min(size, end_ - begin_);
            std::memcpy(dst, buffer_.get() + begin_, take);
            begin_ += take;
            dst += take;
            size -= take;
        }
        co_return true;
    }

    // Discards exactly `size` bytes without holding them.
    asio::awaitable<bool> Skip(uint64_t size) {
        if (ended_) co_return false;
        while (size > 0) {
            if (begin_ == end_) {
                begin_ = end_ = 0;
                auto [ec, n] = co_await stream_.async_read_some(
                    asio::buffer(buffer_.get(), capacity_),
                    asio::experimental::as_tuple(asio::use_awaitable));
                if (ec) {
                    ended_ = true;
                    co_return false;
                }
                end_ = n;
            }
            size_t take = static_cast<size_t>(std::min<uint64_t>(size, end_ - begin_));
            begin_ += take;
            size -= take;
        }
        co_return true;
    }

private:
    Stream& stream_;
    size_t capacity_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
    // Once the stream has ended every read fails at once: the socket signals its end only once,
    // so another read of it would wait for ever.
    bool ended_ = false;
};

}  // namespace tolvaren::utils
