#include "utils/peer_credentials.h"

#include <sys/socket.h>

namespace tolvaren::utils {

std::optional<PeerCredentials> PeerOf(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer)
        return std::nullopt;
    return PeerCredentials{.pid = peer.pid, .uid = peer.uid};
}

}  // namespace tolvaren::utils
