/*
 * Log builds the time prefix, message and line break in one buffer and hands it to write,
 * repeating until all bytes are out or a write fails.
 */
#include "utils/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tolvaren::utils {

void Log(std::string_view message) {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);

    std::string entry;
    entry.reserve(message.size() + 21);
    entry = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    entry.append(message);
    if (message.empty() || message.back() != '\n') entry.push_back('\n');

    // One write per entry keeps entries whole even when stderr is shared with other processes.
    const char* p = entry.data();
    size_t left = entry.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A write may take only part of the entry: after 30 of 50 bytes the next pass starts at
        // byte 30 with 20 left.
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace tolvaren::utils
