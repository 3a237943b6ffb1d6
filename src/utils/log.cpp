#include "utils/log.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include "utils/shared_library.h"

namespace tolvaren::utils {

namespace {

// What `journalctl -t` finds the daemon's entries by, whatever name the binary was started under.
constexpr std::string_view kJournalIdentifier = "SYSLOG_IDENTIFIER=tolvaren-master";

using JournalSendv = decltype(&sd_journal_sendv);

// journald's native socket. libsystemd drops an entry without a word when it is missing.
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// libsystemd's sender, loaded only when standard error is the journal's stream and the journal
// listens; null otherwise. Decided once: what fd 2 is does not change under a running daemon.
JournalSendv OpenJournal() {
    if (!JournalStreamNames(std::getenv("JOURNAL_STREAM"), STDERR_FILENO)) return nullptr;
    struct stat st {};
    if (::stat(kJournalSocket, &st) != 0 || !S_ISSOCK(st.st_mode)) return nullptr;
    static SharedLibrary library("libsystemd.so.0");
    return library.Get<JournalSendv>("sd_journal_sendv");
}

const char* PriorityField(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return "PRIORITY=3";  // LOG_ERR
        case LogLevel::Warning:
            return "PRIORITY=4";  // LOG_WARNING
        case LogLevel::Info:
            break;
    }
    return "PRIORITY=6";  // LOG_INFO
}
static_assert(LOG_ERR == 3 && LOG_WARNING == 4 && LOG_INFO == 6);

// One journal entry; false when the journal did not take it.
bool SendToJournal(JournalSendv send, LogLevel level, std::string_view message) {
    // The journal stamps the time itself, and a final line break would show as an empty line.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    std::string text = "MESSAGE=";
    text.append(message);
    const char* priority = PriorityField(level);
    const iovec fields[] = {
        {text.data(), text.size()},
        {const_cast<char*>(priority), std::char_traits<char>::length(priority)},
        {const_cast<char*>(kJournalIdentifier.data()), kJournalIdentifier.size()},
    };
    return send(fields, static_cast<int>(std::size(fields))) >= 0;
}

void WriteToStandardError(std::string_view message) {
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
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

bool JournalStreamNames(const char* journalStream, int fd) {
    if (!journalStream) return false;
    const std::string_view value(journalStream);
    const size_t colon = value.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned long long device = 0, inode = 0;
    const auto parse = [](std::string_view digits, unsigned long long& out) {
        const char* end = digits.data() + digits.size();
        const auto [at, error] = std::from_chars(digits.data(), end, out);
        return !digits.empty() && error == std::errc() && at == end;
    };
    if (!parse(value.substr(0, colon), device) || !parse(value.substr(colon + 1), inode))
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return st.st_dev == device && st.st_ino == inode;
}

void Log(LogLevel level, std::string_view message) {
    static const JournalSendv journal = OpenJournal();
    // An entry the journal refuses (journald restarting) is not lost: the stream still reaches it.
    if (journal && SendToJournal(journal, level, message)) return;
    WriteToStandardError(message);
}

}  // namespace tolvaren::utils
