#include "protocol/peer_progress.h"

#include <linux/sockios.h>
// The kernel's own tcp_info: the C library's lacks the acknowledged count.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace tolvaren::protocol {

std::optional<TcpSample> SampleTcp(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return std::nullopt;
    int waiting = 0;
    if (::ioctl(fd, SIOCOUTQ, &waiting) != 0) return std::nullopt;
    TcpSample sample;
    sample.bytesAcked = info.tcpi_bytes_acked;
    sample.sinceLastAck = std::chrono::milliseconds(info.tcpi_last_ack_recv);
    sample.waiting = static_cast<size_t>(std::max(waiting, 0));
    return sample;
}

PeerProgress::Verdict PeerProgress::Record(const TcpSample& sample, Clock::time_point now,
                                           Clock::duration deadline) {
    if (!sampled || sample.bytesAcked != bytesAcked || sample.waiting == 0) lastTaken = now;
    sampled = true;
    bytesAcked = sample.bytesAcked;
    const auto waited = now - lastTaken;
    // An answer to a window probe comes after the last sample that saw bytes taken; a peer that
    // vanished gave its last answer before it.
    if (waited >= kPeerSilenceTimeout && sample.sinceLastAck >= waited) return Verdict::Silent;
    return waited < deadline ? Verdict::Moving : Verdict::Stalled;
}

}  // namespace tolvaren::protocol
