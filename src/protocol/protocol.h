#pragma once

// The one TCP connection to the data server: preface, frames, keep-alive, requests, responses and
// the task that reads the server's messages. Everything runs on one io_context thread.

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "protocol/types/base/base.h"

namespace tolvaren::protocol {

using CommandCategory = uint16_t;
using CommandMethod = uint8_t;
using ResponseStatus = uint8_t;

inline constexpr CommandCategory CommandSession = 1;
inline constexpr CommandCategory CommandAgentConfig = 120;
inline constexpr CommandCategory CommandAgentInfo = 170;
inline constexpr CommandCategory CommandActiveService = 500;
inline constexpr CommandCategory CommandAgentTextControl = 721;
inline constexpr CommandCategory CommandAgentData = 722;

inline constexpr CommandMethod CommandMethodCreateSession = 1;
inline constexpr CommandMethod CommandMethodPutRecord = 1;
inline constexpr CommandMethod CommandMethodPutRawRecord = 2;
inline constexpr CommandMethod CommandMethodSetApplyPendingTargetGuidExtractionSetting = 71;
inline constexpr CommandMethod CommandMethodSetApplyPendingTargetUserIdExtractionSetting = 81;
inline constexpr CommandMethod CommandMethodSetAdvancedConfig = 102;
inline constexpr CommandMethod CommandMethodGetAgentOwnConf = 105;
inline constexpr CommandMethod CommandMethodSetPendingAdvanceConfig = 107;
inline constexpr CommandMethod CommandMethodIsPendingAdvancedAgentOptions = 30;
inline constexpr CommandMethod CommandMethodDetail = 20;
inline constexpr CommandMethod CommandMethodResetTextRecord = 1;

inline constexpr ResponseStatus ResponseStatusOk = 1;
inline constexpr ResponseStatus ResponseStatusNoContent = 2;
inline constexpr ResponseStatus ResponseStatusBadRequest = 3;
inline constexpr ResponseStatus ResponseStatusInternalError = 4;

// Sent by the server first and answered with the same bytes.
inline constexpr std::string_view Preface = "Tolvaren5Protocol";

// Longest request message (header and parameter) the server accepts.
inline constexpr size_t MaxRequestMessageLength = 8192;

class ZerazProtocol;

// Called for a server request or for the response to one of our requests, on the reading task,
// one after another. `param` is null when the message carries no value. The connection is passed
// in, so handlers need not capture it (a captured one would keep the connection alive forever).
using ZerazHandler = std::function<asio::awaitable<void>(
    std::shared_ptr<ZerazProtocol>, uint32_t requestId, const base::Type* param)>;

class ZerazProtocol : public std::enable_shared_from_this<ZerazProtocol> {
    struct Passkey {};

  public:
    // Connects to host and port (an IPv6 literal may be given with or without brackets). Logs
    // and throws "data server connection error" when no resolved address accepts the connection.
    static asio::awaitable<std::shared_ptr<ZerazProtocol>> New(std::string host, int64_t port);

    ZerazProtocol(Passkey, asio::ip::tcp::socket socket);
    ZerazProtocol(const ZerazProtocol&) = delete;
    ZerazProtocol& operator=(const ZerazProtocol&) = delete;

    // Exactly `size` bytes; nothing for a size of 0 or less. Throws "failed to read data server".
    asio::awaitable<base::Buffer> Read(int64_t size);

    // Writes of whole byte sequences, in the order they are handed over. Each awaits its own bytes.
    asio::awaitable<void> WriteString(std::string_view message);  // errors ignored
    asio::awaitable<int64_t> Write(base::Buffer buffer);  // throws "failed to write data server"
    // Throws "failed to send data to data server: <error description>".
    asio::awaitable<void> WriteByte(base::Buffer data);
    asio::awaitable<void> WriteFrame(uint32_t streamId, const base::Buffer& payload);
    // Frames built by AppendRequest, written in one piece like Write. `frames` must stay unchanged
    // until the returned awaitable completes.
    asio::awaitable<void> WriteFrames(const base::Buffer& frames);

    // Reads and answers the preface, sends the session request and starts the keep-alive task.
    asio::awaitable<void> Connect(const base::Type& session, ZerazHandler handler);

    // Sends one request; `handler`, when given, receives the response. The parameter is encoded
    // during the call, so it need not outlive it; failures reach whoever awaits the result.
    asio::awaitable<void> Request(CommandCategory category, CommandMethod method,
                                  const base::Type& param, ZerazHandler handler = {});
    // Written in its tagged form if it is also a Type, else in its raw form.
    asio::awaitable<void> Request(CommandCategory category, CommandMethod method,
                                  const base::RawType& param, ZerazHandler handler = {});
    // Bytes already encoded.
    asio::awaitable<void> Request(CommandCategory category, CommandMethod method,
                                  const base::Buffer& param, ZerazHandler handler = {});
    // Null throws "protocol request undefined type data".
    asio::awaitable<void> Request(CommandCategory category, CommandMethod method,
                                  const base::Type* param, ZerazHandler handler = {});
    // Values that are both Type and RawType (Byte, Int, String, ...) go out in the tagged form.
    template <typename T>
    requires std::derived_from<T, base::Type> && std::derived_from<T, base::RawType>
        asio::awaitable<void> Request(CommandCategory category, CommandMethod method,
                                      const T& param, ZerazHandler handler = {}) {
        return Request(category, method, static_cast<const base::Type&>(param), std::move(handler));
    }

    // Appends the frame of one request without a response handler to `frames`, so that several
    // requests leave in one write (WriteFrames). The frame takes the next id. A parameter that
    // Request would refuse throws the same failure here; `frames` then keeps only what it held.
    void AppendRequest(base::Buffer& frames, CommandCategory category, CommandMethod method,
                       const base::Type& param);
    // Written in its tagged form if it is also a Type, else in its raw form.
    void AppendRequest(base::Buffer& frames, CommandCategory category, CommandMethod method,
                       const base::RawType& param);
    template <typename T>
    requires std::derived_from<T, base::Type> && std::derived_from<T, base::RawType>
    void AppendRequest(base::Buffer& frames, CommandCategory category, CommandMethod method,
                       const T& param) {
        AppendRequest(frames, category, method, static_cast<const base::Type&>(param));
    }

    asio::awaitable<void> Response(uint32_t requestId, ResponseStatus status,
                                   const base::Type& param);

    // Only before Connect: the reading task reads the table without a lock.
    void SetRequestHandler(CommandCategory category, CommandMethod method, ZerazHandler handler);

    // Bodies of the reading and keep-alive tasks; each keeps the connection alive while it runs.
    asio::awaitable<void> ProcessServerMessage();
    asio::awaitable<void> startSendKeepAlive();

    // Ends both tasks and gives the socket up at once: the keep-alive sleep and a pending read are
    // cancelled, queued writes fail. Only a connection that is being replaced is disposed.
    void Dispose();

    // Requests whose response is still awaited by a handler.
    size_t PendingResponseHandlers() const { return serverResponseHandler.size(); }

    asio::ip::tcp::endpoint LocalAddr;

  private:
    struct PendingWrite;

    uint32_t nextStreamId() { return lastStreamId.fetch_add(1) + 1; }
    asio::awaitable<void> readExactly(uint8_t* data, size_t size);
    // Queues `bytes`, which the caller keeps alive until this completes, and waits until they
    // are written or have failed.
    asio::awaitable<std::error_code> send(const base::Buffer* bytes);
    static asio::awaitable<void> writeLoop(std::shared_ptr<ZerazProtocol> self);
    void finishWrites(std::deque<PendingWrite*>& writes, std::error_code ec);
    // Appends one request frame and returns its id; throws (leaving `frames` as it was, the id
    // used up) when it cannot be sent.
    uint32_t appendRequest(base::Buffer& frames, CommandCategory category, CommandMethod method,
                           const base::Type* typed, const base::RawType* raw,
                           const base::Buffer* bytes);
    struct EncodedRequest {
        uint32_t id = 0;
        base::Buffer frame;
        std::exception_ptr failure;
    };
    EncodedRequest encodeRequest(CommandCategory category, CommandMethod method,
                                 const base::Type* typed, const base::RawType* raw,
                                 const base::Buffer* bytes);
    asio::awaitable<void> sendRequest(EncodedRequest request, ZerazHandler handler);
    asio::awaitable<void> connect(EncodedRequest session, ZerazHandler handler);
    asio::awaitable<void> writeFrame(base::Buffer frame);
    asio::awaitable<void> writeFramesAt(const base::Buffer* frames);
    asio::awaitable<void> writeIgnoringErrors(base::Buffer bytes);
    static asio::awaitable<void> processServerMessage(std::shared_ptr<ZerazProtocol> self);
    asio::awaitable<void> dispatch(base::Buffer& rest);
    static asio::awaitable<void> keepAlive(std::shared_ptr<ZerazProtocol> self);

    asio::ip::tcp::socket socket;
    std::atomic<uint32_t> lastStreamId{0};

    // Buffered reading; a read of at least a whole buffer goes straight to the caller's memory.
    std::array<uint8_t, 4096> readBuffer{};
    size_t readBegin = 0;
    size_t readEnd = 0;

    // The write path: frames queue whole, one writer task sends what is queued, in one gather
    // write, and wakes each sender with its own result. The first error stays. Each entry lives
    // in the frame of its sender, which waits until it is finished.
    std::deque<PendingWrite*> writeQueue;
    size_t queuedBytes = 0;
    bool writing = false;
    std::error_code writeError;
    asio::steady_timer writesDone;  // cancelled whenever writes have finished

    std::unordered_map<uint32_t, ZerazHandler> serverResponseHandler;
    std::unordered_map<uint32_t, ZerazHandler> serverRequestHandler;

    asio::steady_timer keepAliveTimer;
    std::atomic<bool> stopKeepAlive{false};
    std::atomic<bool> stopProcessServerMessage{false};
};

}  // namespace tolvaren::protocol
