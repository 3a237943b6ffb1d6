#pragma once

#include <string_view>

#include <fmt/format.h>

namespace tolvaren::utils {

// How grave an entry is. On standard error every level looks the same; the journal files each
// entry under its priority, so that `journalctl -p warning` finds the warnings and failures.
enum class LogLevel {
    Info,     // the daemon's ordinary course
    Warning,  // something is amiss or data was lost, and the daemon goes on
    Error,    // an operation failed
};

// Writes one entry. Under systemd, when standard error is the journal's stream (JOURNAL_STREAM
// names it), the entry goes to the journal as one entry with its priority, a multi-line message
// included. Otherwise it goes to standard error: "2019/03/05 14:07:09 " in local time, the message,
// and a line break unless the message already ends with one; a multi-line message carries the
// prefix once.
void Log(LogLevel level, std::string_view message);

inline void Log(std::string_view message) {
    Log(LogLevel::Info, message);
}
inline void LogWarning(std::string_view message) {
    Log(LogLevel::Warning, message);
}
inline void LogError(std::string_view message) {
    Log(LogLevel::Error, message);
}

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::Info, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void LogWarningf(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::Warning, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void LogErrorf(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::Error, fmt::format(format, std::forward<Args>(args)...));
}

// Whether `journalStream` (the value of JOURNAL_STREAM, "device:inode" in decimal) names the file
// open at `fd`. systemd sets the variable for a service whose output it connects to the journal; a
// child that inherited the variable but not the stream (its standard error sent elsewhere) sees a
// different file and keeps the plain log.
bool JournalStreamNames(const char* journalStream, int fd);

}  // namespace tolvaren::utils
