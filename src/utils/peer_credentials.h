#pragma once

#include <sys/types.h>

#include <optional>

namespace tolvaren::utils {

// Who is at the other end of a Unix-domain socket, as the kernel says (SO_PEERCRED).
struct PeerCredentials {
    pid_t pid = 0;  // in the daemon's pid namespace; 0 when outside it
    uid_t uid = 0;
};

// nullopt when the kernel does not say.
std::optional<PeerCredentials> PeerOf(int fd);

}  // namespace tolvaren::utils
