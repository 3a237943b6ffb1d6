#pragma once

// Slaves' commands dropped for want of room, told while it goes on: the first drop of a spell arms
// one timer, each period that saw drops gives one line with their counts, and the first period
// without any closes the spell with the totals. A drop costs two additions; no timer is touched
// per command.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "utils/log.h"

namespace tolvaren::link {

// At most one line per this while drops go on: often enough that an operator sees a loss within
// seconds, seldom enough that a long one does not flood the log.
inline constexpr std::chrono::milliseconds kLossReportPeriod = std::chrono::seconds(10);

class LossReport {
  public:
    using Sink = std::function<void(const std::string&)>;
    struct Counts {
        uint64_t commands = 0;
        uint64_t bytes = 0;
    };

    // `lines` takes the lines (the log when none is given).
    LossReport(const asio::any_io_executor& executor,
               std::chrono::milliseconds every = kLossReportPeriod, Sink lines = {});
    LossReport(const LossReport&) = delete;
    LossReport& operator=(const LossReport&) = delete;

    void Dropped(uint64_t commands, uint64_t bytes) {
        window.commands += commands;
        window.bytes += bytes;
        if (!dropping) start();
    }
    // A session began: what was dropped since the last line was dropped while the data server was
    // away, and is told so at once.
    void SessionBegan();
    // Whether commands were dropped in the current period or the last one.
    bool Dropping() const { return dropping; }
    // Ends the timer; nothing more is told.
    void Stop();

  private:
    void start();
    void arm();
    void tick();
    void emit(utils::LogLevel level, const std::string& line);

    asio::steady_timer timer;
    std::chrono::milliseconds period;
    Sink sink;
    bool dropping = false;
    bool stopped = false;
    Counts window;  // since the last line
    Counts spell;   // since the spell began, told lines included
};

}  // namespace tolvaren::link
