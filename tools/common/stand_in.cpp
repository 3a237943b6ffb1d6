/*
 * Plays the server's side of a connection with the daemon: it opens the listening socket, builds
 * the frames a server sends and cuts what arrives into a preface and whole frames. AcceptSessionOn
 * ties these together, reading through ReadInto into a DaemonStream, which tells it how much to
 * ask for next, and answering with SessionAnswerParam wrapped by ResponseFrame. A DaemonStream
 * holds its unread bytes between heldBegin and heldEnd of one buffer: Room and Commit extend the
 * end, Next advances the beginning.
 */
#include "common/stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace tolvaren::tools {

int ListenOnLoopback(uint16_t& port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(fmt::format("socket: {}", std::strerror(errno)));
    // A server brought back on its port must not wait for the old connections' TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    // getsockname runs last because a port of 0 is replaced by a real one only in bind.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The text is taken before close, which may change errno.
        const std::string reason = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, reason));
    }
    port = ntohs(address.sin_port);
    return fd;
}

bool SendAll(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed connection an error return; otherwise SIGPIPE would by
        // default end the process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // send may take only part: if 60 of 100 bytes went out, the next round sends the other 40.
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

namespace {

// Reads exactly `size` bytes into the stream; false when the connection ends or the deadline
// passes first.
bool ReadInto(int fd, DaemonStream& stream, size_t size,
              std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) < 0) return false;
        // No events means that poll timed out; the next round finds no time left and returns
        // false.
        if (p.revents == 0) continue;
        // Asks for no more than `size`, so bytes beyond it stay in the socket for whoever reads it
        // next.
        const ssize_t n = ::read(fd, stream.Room(size), size);
        if (n <= 0) return false;
        stream.Commit(static_cast<size_t>(n));
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool AcceptSessionOn(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto* preface = reinterpret_cast<const uint8_t*>(protocol::Preface.data());
    if (!SendAll(fd, std::span(preface, protocol::Preface.size()))) return false;
    DaemonStream stream;
    // The length field is read along with the preface, since the size of the request is not known
    // before it.
    if (!ReadInto(fd, stream, protocol::Preface.size() + protocol::frame::LengthBytes, deadline))
        return false;
    stream.Next();  // takes the preface
    // Next has also looked at the length field, so a bad one shows as a fault before Missing
    // relies on it. With a length of 120, Missing gives 120, exactly the rest of the request.
    if (!stream.Fault().empty() || !ReadInto(fd, stream, stream.Missing(), deadline)) return false;
    const auto request = stream.Next();
    if (!request) return false;
    const protocol::FrameView f(request->data(), request->size());
    if (!f.IsRequest() || f.Category() != protocol::CommandSession) return false;
    return SendAll(
        fd, ResponseFrame(1, f.RequestId(), protocol::ResponseStatusOk, SessionAnswerParam({})));
}

// The calls follow the wire order: the header goes behind what BeginFrame wrote, the parameter
// behind the header, and EndFrame comes last, when the frame's content is complete.
base::Buffer ResponseFrame(uint32_t streamId, uint32_t requestId, protocol::ResponseStatus status,
                           std::span<const uint8_t> param) {
    base::Buffer frame;
    protocol::BeginFrame(frame, streamId);
    protocol::AppendResponseHeader(frame, requestId, status);
    frame.insert(frame.end(), param.begin(), param.end());
    protocol::EndFrame(frame, 0);
    return frame;
}

base::Buffer RequestFrame(uint32_t streamId, uint32_t requestId, protocol::CommandCategory category,
                          protocol::CommandMethod method, std::span<const uint8_t> param) {
    base::Buffer frame;
    protocol::BeginFrame(frame, streamId);
    protocol::AppendRequestHeader(frame, requestId, category, method);
    frame.insert(frame.end(), param.begin(), param.end());
    protocol::EndFrame(frame, 0);
    return frame;
}

base::Buffer SessionAnswerParam(const SessionAnswer& answer) {
    base::Map map;
    map.Set("result", std::make_unique<base::SmallString>(answer.refusal ? "FAIL" : "OK"));
    // A refusal wins: with both members set, the instance id is not sent. With neither, the map
    // holds only "result" OK.
    if (answer.refusal) {
        map.Set("reason", std::make_unique<base::SmallString>(*answer.refusal));
    } else if (answer.assignedInstanceId) {
        map.Set("assignedInstanceId", std::make_unique<base::Int16>(*answer.assignedInstanceId));
    }
    base::Buffer param;
    map.Write(param);
    return param;
}

uint8_t* DaemonStream::Room(size_t size) {
    // Whole frames taken from the front are dropped before the buffer grows.
    if (heldBegin > 0 && buffer.size() - heldEnd < size) {
        // The ranges may overlap, hence memmove. In a buffer of 100 with bytes 60 to 90 held, a
        // request for 50 moves 30 bytes to the front and leaves 70 free, so no resize follows.
        std::memmove(buffer.data(), buffer.data() + heldBegin, heldEnd - heldBegin);
        heldEnd -= heldBegin;
        heldBegin = 0;
    }
    if (buffer.size() - heldEnd < size) buffer.resize(heldEnd + size);
    return buffer.data() + heldEnd;
}

void DaemonStream::Add(std::span<const uint8_t> bytes) {
    // `bytes` must not point into this stream's own buffer, which Room may move or reallocate.
    std::memcpy(Room(bytes.size()), bytes.data(), bytes.size());
    Commit(bytes.size());
}

size_t DaemonStream::Missing() const {
    const size_t held = heldEnd - heldBegin;
    if (!prefaceSeen) return held < protocol::Preface.size() ? protocol::Preface.size() - held : 0;
    // Until the length field is whole, only the rest of that field can be asked for, so a caller
    // may need a second round for the body.
    if (held < protocol::frame::LengthBytes) return protocol::frame::LengthBytes - held;
    const size_t whole =
        protocol::frame::LengthBytes + protocol::LoadU32(buffer.data() + heldBegin);
    return whole > held ? whole - held : 0;
}

std::optional<std::span<const uint8_t>> DaemonStream::Next() {
    if (!fault.empty()) return std::nullopt;
    const uint8_t* at = buffer.data() + heldBegin;
    const size_t held = heldEnd - heldBegin;
    if (!prefaceSeen) {
        if (held < protocol::Preface.size()) return std::nullopt;
        // Set before the comparison, so PrefaceSeen is true after a wrong preface as well; Fault
        // tells the two apart.
        prefaceSeen = true;
        if (!std::equal(protocol::Preface.begin(), protocol::Preface.end(), at)) {
            fault = "wrong preface from the daemon";
            return std::nullopt;
        }
        heldBegin += protocol::Preface.size();
        // Goes one level deep at most, as prefaceSeen is now set, and returns a frame that came
        // along with the preface in the same call.
        return Next();
    }
    if (held >= protocol::frame::LengthBytes) {
        const uint32_t length = protocol::LoadU32(at);
        // Checked as soon as the length field is whole, so a bad length is reported without
        // waiting for a body.
        if (length == 0 || length > kMaxFrameLength) {
            fault = fmt::format("frame length {}", length);
            return std::nullopt;
        }
    }
    const size_t whole = protocol::WholeFrameSize(at, held);
    if (whole == 0) return std::nullopt;
    // Only the index moves; the bytes stay in place, which keeps the returned span usable until
    // Room shifts or grows the buffer.
    heldBegin += whole;
    return std::span<const uint8_t>(at, whole);
}

}  // namespace tolvaren::tools
