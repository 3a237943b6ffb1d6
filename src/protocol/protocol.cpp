#include "protocol/protocol.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "protocol/stream.h"
#include "protocol/types/base/writer.h"
#include "utils/bounds.h"
#include "utils/failure.h"
#include "utils/log.h"

namespace tolvaren::protocol {
namespace {

constexpr auto kKeepAlivePeriod = std::chrono::seconds(4);
constexpr std::array<uint8_t, 5> kKeepAliveFrame = {0x00, 0x00, 0x00, 0x01, 0x01};
constexpr int32_t kRequestTimeout = 4000;
constexpr size_t kFrameHeaderLength = 9;     // length, frame type, stream id
constexpr size_t kRequestHeaderLength = 12;  // kind, request id, timeout, category, method

constexpr char kConnectionError[] = "data server connection error";
constexpr char kReadError[] = "failed to read data server";
constexpr char kWriteError[] = "failed to write data server";

uint32_t BigEndian32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void SetBigEndian32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// A frame is built in place: the header is reserved first and its length filled in at the end, so
// the message is never copied.
base::Buffer BeginFrame(uint32_t streamId) {
    base::Buffer frame;
    base::PutU32(frame, 0);
    base::PutU8(frame, 0x00);
    base::PutU32(frame, streamId);
    return frame;
}

void EndFrame(base::Buffer& frame) {
    SetBigEndian32(frame.data(), static_cast<uint32_t>(frame.size() - 4));
}

// "[::1]" was the way to give an IPv6 literal together with a port; the resolver wants it bare.
std::string BareHost(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

}  // namespace

// One sender's bytes on their way to the socket. It lives in the sender's coroutine frame; the
// sender waits until `finished`, so the bytes and the entry outlive their place in the queue.
struct ZerazProtocol::PendingWrite {
    explicit PendingWrite(const base::Buffer& b) : bytes(b) {}

    const base::Buffer& bytes;
    bool finished = false;
    std::error_code result;
};

ZerazProtocol::ZerazProtocol(Passkey, asio::ip::tcp::socket connected)
    : socket(std::move(connected)),
      writesDone(socket.get_executor(), asio::steady_timer::time_point::max()),
      keepAliveTimer(socket.get_executor()) {
    std::error_code ignored;
    LocalAddr = socket.local_endpoint(ignored);
}

asio::awaitable<std::shared_ptr<ZerazProtocol>> ZerazProtocol::New(std::string host, int64_t port) {
    auto executor = co_await asio::this_coro::executor;
    std::error_code ec;
    asio::ip::tcp::socket socket(executor);
    if (port < 0 || port > 65535) utils::Raise(kConnectionError);
    // Host and port are resolved apart: joined into one text, an IPv6 literal cannot be told from
    // its port.
    asio::ip::tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(
        BareHost(std::move(host)), std::to_string(port), asio::ip::resolver_base::numeric_service,
        asio::redirect_error(asio::use_awaitable, ec));
    if (!ec)
        co_await asio::async_connect(socket, endpoints,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) utils::Raise(kConnectionError);
    // Each frame is meant to leave at once.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    co_return std::make_shared<ZerazProtocol>(Passkey{}, std::move(socket));
}

// ---- Reading ----

asio::awaitable<void> ZerazProtocol::readExactly(uint8_t* data, size_t size) {
    size_t have = 0;
    while (have < size) {
        if (readBegin < readEnd) {
            size_t n = std::min(size - have, readEnd - readBegin);
            std::memcpy(data + have, readBuffer.data() + readBegin, n);
            readBegin += n;
            have += n;
            continue;
        }
        std::error_code ec;
        size_t n;
        if (size - have >= readBuffer.size()) {
            n = co_await socket.async_read_some(asio::buffer(data + have, size - have),
                                                asio::redirect_error(asio::use_awaitable, ec));
            have += n;
        } else {
            n = co_await socket.async_read_some(asio::buffer(readBuffer),
                                                asio::redirect_error(asio::use_awaitable, ec));
            readBegin = 0;
            readEnd = n;
        }
        if (ec || n == 0) {
            // A read cut off by Dispose is no fault of the link.
            if (stopProcessServerMessage) throw utils::Failure(kReadError);
            utils::Raise(kReadError);
        }
    }
}

asio::awaitable<base::Buffer> ZerazProtocol::Read(int64_t size) {
    base::Buffer data;
    if (size <= 0) co_return data;
    data.resize(static_cast<size_t>(size));
    co_await readExactly(data.data(), data.size());
    co_return data;
}

// ---- Writing ----

asio::awaitable<std::error_code> ZerazProtocol::send(const base::Buffer* bytes) {
    if (writeError) co_return writeError;
    // A server that stops reading must not make us queue without end; a frame always passes when
    // nothing waits, so one large response can still go out.
    if (queuedBytes > 0 && queuedBytes + bytes->size() > utils::kMaxQueuedWriteBytes) {
        co_return std::make_error_code(std::errc::no_buffer_space);
    }
    PendingWrite pending(*bytes);
    queuedBytes += bytes->size();
    writeQueue.push_back(&pending);
    if (!writing) {
        writing = true;
        asio::co_spawn(socket.get_executor(), writeLoop(shared_from_this()), asio::detached);
    }
    // Senders wait on one timer that never expires; each finished batch cancels it, which wakes
    // them all, and those whose bytes are still queued wait again. The timer, not the entry,
    // holds a waiting sender, so one left waiting when the io_context goes is destroyed with it.
    while (!pending.finished) {
        std::error_code ignored;
        co_await writesDone.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return pending.result;
}

void ZerazProtocol::finishWrites(std::deque<PendingWrite*>& writes, std::error_code ec) {
    for (PendingWrite* pending : writes) {
        queuedBytes -= pending->bytes.size();
        pending->result = ec;
        pending->finished = true;
    }
    if (!writes.empty()) writesDone.cancel();
    writes.clear();
}

asio::awaitable<void> ZerazProtocol::writeLoop(std::shared_ptr<ZerazProtocol> self) {
    std::vector<asio::const_buffer> buffers;
    while (!self->writeQueue.empty()) {
        // Everything queued so far leaves in one gather write, in queue order.
        std::deque<PendingWrite*> batch;
        batch.swap(self->writeQueue);
        buffers.clear();
        for (const PendingWrite* pending : batch) buffers.push_back(asio::buffer(pending->bytes));
        std::error_code ec;
        co_await asio::async_write(self->socket, buffers,
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec && !self->writeError) self->writeError = ec;
        self->finishWrites(batch, ec);
        if (self->writeError) self->finishWrites(self->writeQueue, self->writeError);
    }
    self->writing = false;
}

// The public writers encode at once, when called, and return an awaitable that only sends; so
// what they were given need not outlive the call.

asio::awaitable<void> ZerazProtocol::WriteString(std::string_view message) {
    return writeIgnoringErrors(base::Buffer(message.begin(), message.end()));
}

asio::awaitable<void> ZerazProtocol::writeIgnoringErrors(base::Buffer bytes) {
    co_await send(&bytes);
}

asio::awaitable<int64_t> ZerazProtocol::Write(base::Buffer buffer) {
    auto size = static_cast<int64_t>(buffer.size());
    if (co_await send(&buffer)) utils::Raise(kWriteError);
    co_return size;
}

// The coroutines of the write path take the caller's bytes by pointer: g++ 12 has let a reference
// parameter of a coroutine dangle when it was bound to a reference parameter of its caller.
asio::awaitable<void> ZerazProtocol::WriteFrames(const base::Buffer& frames) {
    return writeFramesAt(&frames);
}

asio::awaitable<void> ZerazProtocol::writeFramesAt(const base::Buffer* frames) {
    std::error_code ec = co_await send(frames);
    if (ec) utils::Raise(kWriteError);
}

asio::awaitable<void> ZerazProtocol::WriteByte(base::Buffer data) {
    if (auto ec = co_await send(&data)) {
        utils::Raise(fmt::format("failed to send data to data server: {}", ec.message()));
    }
}

asio::awaitable<void> ZerazProtocol::WriteFrame(uint32_t streamId, const base::Buffer& payload) {
    base::Buffer frame = BeginFrame(streamId);
    frame.insert(frame.end(), payload.begin(), payload.end());
    EndFrame(frame);
    return writeFrame(std::move(frame));
}

asio::awaitable<void> ZerazProtocol::writeFrame(base::Buffer frame) {
    co_await Write(std::move(frame));
}

// ---- Requests and responses ----

uint32_t ZerazProtocol::appendRequest(base::Buffer& frames, CommandCategory category,
                                      CommandMethod method, const base::Type* typed,
                                      const base::RawType* raw, const base::Buffer* bytes) {
    const uint32_t id = nextStreamId();
    const size_t start = frames.size();
    try {
        {
            base::Writer out(frames);
            out.U32(0);  // the length, filled in below
            out.U8(0x00);
            out.U32(id);
            out.U8(0x00);
            out.U32(id);
            out.U32(static_cast<uint32_t>(kRequestTimeout));
            out.U16(category);
            out.U8(method);
        }
        if (typed) {
            typed->Write(frames);
        } else if (raw) {
            raw->WriteRaw(frames);
        } else if (bytes) {
            frames.insert(frames.end(), bytes->begin(), bytes->end());
        } else {
            utils::Raise("protocol request undefined type data");
        }
        const size_t length = frames.size() - start;
        if (length - kFrameHeaderLength > MaxRequestMessageLength) {
            throw utils::Failure("not implemented to request over-sized data");
        }
        SetBigEndian32(frames.data() + start, static_cast<uint32_t>(length - 4));
    } catch (...) {
        frames.resize(start);
        throw;
    }
    return id;
}

void ZerazProtocol::AppendRequest(base::Buffer& frames, CommandCategory category,
                                  CommandMethod method, const base::Type& param) {
    appendRequest(frames, category, method, &param, nullptr, nullptr);
}

void ZerazProtocol::AppendRequest(base::Buffer& frames, CommandCategory category,
                                  CommandMethod method, const base::RawType& param) {
    auto typed = dynamic_cast<const base::Type*>(&param);
    appendRequest(frames, category, method, typed, typed ? nullptr : &param, nullptr);
}

ZerazProtocol::EncodedRequest ZerazProtocol::encodeRequest(CommandCategory category,
                                                           CommandMethod method,
                                                           const base::Type* typed,
                                                           const base::RawType* raw,
                                                           const base::Buffer* bytes) {
    EncodedRequest request;
    try {
        request.id = appendRequest(request.frame, category, method, typed, raw, bytes);
    } catch (...) {
        // Handed to the awaiting caller, like any failure of sending.
        request.failure = std::current_exception();
    }
    return request;
}

asio::awaitable<void> ZerazProtocol::sendRequest(EncodedRequest request, ZerazHandler handler) {
    if (request.failure) std::rethrow_exception(request.failure);
    // Stored before the frame can reach the server, since its response may come back at once. Only
    // a request with a handler is stored, and the entry goes with its response or a failed write.
    if (handler) serverResponseHandler[request.id] = std::move(handler);
    try {
        co_await Write(std::move(request.frame));
    } catch (...) {
        serverResponseHandler.erase(request.id);
        throw;
    }
}

asio::awaitable<void> ZerazProtocol::Request(CommandCategory category, CommandMethod method,
                                             const base::Type& param, ZerazHandler handler) {
    return sendRequest(encodeRequest(category, method, &param, nullptr, nullptr),
                       std::move(handler));
}

asio::awaitable<void> ZerazProtocol::Request(CommandCategory category, CommandMethod method,
                                             const base::RawType& param, ZerazHandler handler) {
    auto typed = dynamic_cast<const base::Type*>(&param);
    return sendRequest(encodeRequest(category, method, typed, typed ? nullptr : &param, nullptr),
                       std::move(handler));
}

asio::awaitable<void> ZerazProtocol::Request(CommandCategory category, CommandMethod method,
                                             const base::Buffer& param, ZerazHandler handler) {
    return sendRequest(encodeRequest(category, method, nullptr, nullptr, &param),
                       std::move(handler));
}

asio::awaitable<void> ZerazProtocol::Request(CommandCategory category, CommandMethod method,
                                             const base::Type* param, ZerazHandler handler) {
    return sendRequest(encodeRequest(category, method, param, nullptr, nullptr),
                       std::move(handler));
}

asio::awaitable<void> ZerazProtocol::Response(uint32_t requestId, ResponseStatus status,
                                              const base::Type& param) {
    base::Buffer frame = BeginFrame(nextStreamId());
    base::PutU8(frame, 0x01);
    base::PutU32(frame, requestId);
    base::PutU8(frame, status);
    param.Write(frame);
    EndFrame(frame);
    return writeFrame(std::move(frame));
}

void ZerazProtocol::SetRequestHandler(CommandCategory category, CommandMethod method,
                                      ZerazHandler handler) {
    serverRequestHandler[uint32_t{category} * 256 + method] = std::move(handler);
}

asio::awaitable<void> ZerazProtocol::Connect(const base::Type& session, ZerazHandler handler) {
    return connect(
        encodeRequest(CommandSession, CommandMethodCreateSession, &session, nullptr, nullptr),
        std::move(handler));
}

asio::awaitable<void> ZerazProtocol::connect(EncodedRequest session, ZerazHandler handler) {
    base::Buffer preface = co_await Read(static_cast<int64_t>(Preface.size()));
    if (!std::equal(preface.begin(), preface.end(), Preface.begin(), Preface.end())) {
        utils::Raise("failed to check data server preface");
    }
    co_await WriteString(Preface);
    co_await sendRequest(std::move(session), std::move(handler));
    asio::co_spawn(socket.get_executor(), startSendKeepAlive(), asio::detached);
}

// ---- Tasks ----

asio::awaitable<void> ZerazProtocol::ProcessServerMessage() {
    return processServerMessage(shared_from_this());
}

asio::awaitable<void> ZerazProtocol::processServerMessage(std::shared_ptr<ZerazProtocol> self) {
    try {
        uint8_t head[5];
        while (!self->stopProcessServerMessage) {
            co_await self->readExactly(head, 4);
            uint32_t length = BigEndian32(head);
            if (length == 0) utils::Raise("zeraz protocol receive empty frame");
            co_await self->readExactly(head + 4, 1);  // the frame type tells nothing more
            if (length == 1) continue;
            // Checked before the frame's memory is reserved.
            if (length > utils::kMaxServerFrameLength) utils::Raise(kReadError);
            base::Buffer rest = co_await self->Read(length - 1);
            co_await self->dispatch(rest);
        }
        utils::Log("dispose process server message");
    } catch (...) {
        // The task ends quietly; whoever writes next notices a broken link.
        if (self->stopProcessServerMessage) utils::Log("dispose process server message");
    }
}

asio::awaitable<void> ZerazProtocol::dispatch(base::Buffer& rest) {
    uint32_t streamId = rest.size() >= 4 ? BigEndian32(rest.data()) : 0;
    rest.erase(rest.begin(), rest.begin() + std::min<size_t>(4, rest.size()));
    ZerazServerMessage message = Decode(NewZerazStream(streamId, std::move(rest)));
    auto self = shared_from_this();
    if (message.isResponse) {
        auto entry = serverResponseHandler.find(message.requestId);
        if (entry == serverResponseHandler.end()) co_return;
        // Removed before the call, so the table holds only requests still awaiting a response.
        ZerazHandler handler = std::move(entry->second);
        serverResponseHandler.erase(entry);
        co_await handler(self, message.requestId, message.response->Param.get());
        co_return;
    }
    const ZerazRequest& request = *message.request;
    auto entry = serverRequestHandler.find(uint32_t{request.Category} * 256 + request.Method);
    if (entry == serverRequestHandler.end() || !entry->second) {
        utils::Logf("data server request unsupport method({}-{})", request.Category,
                    request.Method);
        co_return;
    }
    co_await entry->second(self, message.requestId, request.Param.get());
}

asio::awaitable<void> ZerazProtocol::startSendKeepAlive() {
    return keepAlive(shared_from_this());
}

asio::awaitable<void> ZerazProtocol::keepAlive(std::shared_ptr<ZerazProtocol> self) {
    try {
        while (!self->stopKeepAlive) {
            self->keepAliveTimer.expires_after(kKeepAlivePeriod);
            std::error_code ec;
            co_await self->keepAliveTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // Dispose cuts the sleep short; nothing more goes out then.
            if (self->stopKeepAlive) break;
            co_await self->WriteByte(base::Buffer(kKeepAliveFrame.begin(), kKeepAliveFrame.end()));
        }
        utils::Log("dispose keep alive");
    } catch (...) {
        // Ends quietly; a broken link is handled by whoever writes next.
    }
}

void ZerazProtocol::Dispose() {
    stopKeepAlive = true;
    stopProcessServerMessage = true;
    keepAliveTimer.cancel();
    // The connection is being replaced: closing it now ends a pending read and releases queued
    // writers rather than leaving them waiting on a server that may never answer.
    std::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace tolvaren::protocol
