/*
 * Turns counts of dropped commands into log lines, driven by a timer that re-arms itself until a
 * period passes with an empty window. Each line told moves the window's counts into the spell's,
 * so the closing totals miss nothing and count nothing twice.
 */
#include "link/loss_report.h"

#include <fmt/format.h>

#include "utils/log.h"

namespace tolvaren::link {

LossReport::LossReport(const asio::any_io_executor& executor, std::chrono::milliseconds every,
                       Sink lines)
    : timer(executor), period(every), sink(std::move(lines)) {}

void LossReport::start() {
    if (stopped) return;
    dropping = true;
    // The window stays as it is: it already holds the drop that led here.
    spell = {};
    arm();
}

void LossReport::arm() {
    timer.expires_after(period);
    timer.async_wait([this](const std::error_code& ec) {
        // An aborted wait may outlive the report: `this` is touched only when the timer fired.
        if (!ec) tick();
    });
}

void LossReport::tick() {
    if (stopped) return;
    if (window.commands == 0) {
        emit(utils::LogLevel::Info,
             fmt::format("record queue takes commands again: {} commands ({} bytes) dropped in all",
                         spell.commands, spell.bytes));
        dropping = false;
        return;
    }
    // Divided as a double, so that a period of 1500 ms reads 1.5, not 1.
    const double seconds = double(period.count()) / 1000;
    emit(utils::LogLevel::Warning,
         fmt::format("record queue full: {} commands ({} bytes) dropped in the last {} sec",
                     window.commands, window.bytes, seconds));
    spell.commands += window.commands;
    spell.bytes += window.bytes;
    window = {};
    arm();
}

void LossReport::SessionBegan() {
    if (window.commands == 0) return;
    emit(utils::LogLevel::Warning,
         fmt::format(
             "record queue full: {} commands ({} bytes) dropped while the data server was away",
             window.commands, window.bytes));
    spell.commands += window.commands;
    spell.bytes += window.bytes;
    // The timer runs on; without further drops its next tick closes the spell.
    window = {};
}

void LossReport::Stop() {
    // Cancelling cannot recall a wait that has already completed, so tick checks this flag too.
    stopped = true;
    timer.cancel();
}

void LossReport::emit(utils::LogLevel level, const std::string& line) {
    if (sink) {
        sink(line);
    } else {
        utils::Log(level, line);
    }
}

}  // namespace tolvaren::link
