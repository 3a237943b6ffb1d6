/*
 * Turns the daemon's live counters and gauges into text: a metrics page, a one-line status and the
 * replies to the probe paths. A DaemonView gives read access to the link, queue, slaves, texts and
 * Stats; nothing here changes them or keeps state between calls. For the page, one Exposition is
 * handed from renderer to renderer, and each appends whole metric families to its string.
 * AnswerHttp runs synchronously on the event loop and no lock is taken here, so building a page
 * holds up the loop's other work until it is done.
 */
#include "agent/ops/metrics.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <numeric>
#include <string_view>

#include <fmt/format.h>

#include "agent/intake/budget.h"
#include "agent/intake/commands.h"
#include "agent/intake/listener.h"
#include "agent/intake/registry.h"
#include "agent/intake/text_storage.h"
#include "agent/version.h"
#include "link/link.h"
#include "utils/clock.h"
#include "utils/host_port.h"
#include "utils/procfs.h"
#include "utils/stats.h"

namespace tolvaren::ops {

namespace {

// Backslash, double quote and line feed are the characters a label value escapes.
std::string EscapeLabel(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Collects the page in one string. The caller keeps the format's order, which is not checked:
// Family first, then all samples of that name, before the next Family starts. Help texts are not
// escaped, so they must hold no line feed or backslash.
class Exposition {
  public:
    void Family(std::string_view name, std::string_view type, std::string_view help) {
        fmt::format_to(std::back_inserter(text), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                       type);
    }
    void Sample(std::string_view name, uint64_t value) {
        fmt::format_to(std::back_inserter(text), "{} {}\n", name, value);
    }
    // Doubled braces are fmt's way to write a literal one: name n, label cause, labelValue x and
    // value 3 give n{cause="x"} 3.
    void Sample(std::string_view name, std::string_view label, std::string_view labelValue,
                uint64_t value) {
        fmt::format_to(std::back_inserter(text), "{}{{{}=\"{}\"}} {}\n", name, label,
                       EscapeLabel(labelValue), value);
    }
    // Seconds and rates: +Inf where the value is unbounded.
    void Real(std::string_view name, double value) {
        // fmt would write inf, while the exposition format spells it +Inf. The sign is not looked
        // at, so the only infinity to pass is the positive one.
        if (std::isinf(value)) {
            fmt::format_to(std::back_inserter(text), "{} +Inf\n", name);
        } else {
            // Fixed notation with three decimals keeps large values readable: 1700000000.25 is
            // written 1700000000.250, never with an exponent.
            fmt::format_to(std::back_inserter(text), "{} {:.3f}\n", name, value);
        }
    }
    // One sample per name of `names`, labelled with it.
    template <typename Names, typename Values>
    void Samples(std::string_view name, std::string_view label, const Names& names,
                 const Values& values) {
        // Names and values are paired by index alone. `values` must have at least as many elements
        // as `names`, in the same order; a name added without its counter would read past the end.
        for (size_t i = 0; i < names.size(); ++i) Sample(name, label, names[i], values[i]);
    }
    std::string text;
};

// The start value sets the type of the sum: with a plain 0 the counters would be added up in an
// int and cut off. An empty list gives 0.
uint64_t Total(const auto& values) {
    return std::accumulate(values.begin(), values.end(), uint64_t{0});
}

// The build and the data-server link: its state, its sessions, its failed attempts.
void RenderLink(Exposition& out, const DaemonView& daemon) {
    const utils::Stats& s = daemon.stats;
    out.Family("tolvaren_build_info", "gauge", "Always 1; the version of the daemon.");
    out.Sample("tolvaren_build_info", "version", agent::AgentVersion, 1);
    out.Family("tolvaren_session_up", "gauge",
               "1 while a data-server session carries records, else 0.");
    // Asked of the link itself, whereas the state series below comes from Stats.
    out.Sample("tolvaren_session_up", daemon.link.HasSession() ? 1 : 0);
    out.Family("tolvaren_session_state", "gauge",
               "1 for the current state of the data-server link, 0 for the others.");
    // Writes a sample for each state, so a query can pick one by label and still find it at 0. The
    // enum's numeric value is the index into kLinkStateNames: for the state with value 2, the
    // third sample is 1 and the others are 0. A new state needs its name at the matching position.
    for (size_t i = 0; i < utils::kLinkStateNames.size(); ++i)
        out.Sample("tolvaren_session_state", "state", utils::kLinkStateNames[i],
                   size_t(s.linkState) == i ? 1 : 0);
    out.Family("tolvaren_session_state_since_timestamp_seconds", "gauge",
               "When the data-server link entered its current state, in seconds since the epoch.");
    // A time_t is converted to the unsigned type Sample takes, so this relies on a time that is
    // not before 1970.
    out.Sample("tolvaren_session_state_since_timestamp_seconds",
               static_cast<uint64_t>(s.linkStateSince));
    out.Family("tolvaren_data_server_info", "gauge", "Always 1; the configured data server.");
    out.Sample("tolvaren_data_server_info", "address", daemon.link.Address(), 1);
    out.Family("tolvaren_sessions_started_total", "counter", "Data-server sessions established.");
    out.Sample("tolvaren_sessions_started_total", s.sessionsStarted);
    out.Family("tolvaren_sessions_lost_total", "counter",
               "Data-server sessions that broke (each is followed by a reconnection).");
    out.Sample("tolvaren_sessions_lost_total", s.sessionsLost);
    out.Family("tolvaren_link_attempts_failed_total", "counter",
               "Failed attempts to set up the data-server link, by cause.");
    // Causes that have not occurred are written too, at 0, so that the first failure shows as an
    // increase rather than as a new series.
    out.Samples("tolvaren_link_attempts_failed_total", "cause", utils::kLinkFailureNames,
                s.linkFailures);
    out.Family("tolvaren_tls_handshake_failures_total", "counter",
               "Attempts whose TLS to the data server could not be set up, by cause.");
    out.Samples("tolvaren_tls_handshake_failures_total", "cause", utils::kTlsFailureNames,
                s.tlsFailures);
}

// What was written to the data server.
void RenderWritten(Exposition& out, const utils::Stats& s) {
    out.Family("tolvaren_records_sent_total", "counter",
               "Records written to the data server, by kind.");
    // The array is indexed by utils::RecordKind, so kRecordKindNames must keep that enum's order.
    // StatusLine takes the Session slot out of the same array.
    out.Samples("tolvaren_records_sent_total", "kind", utils::kRecordKindNames, s.recordsSent);
    out.Family("tolvaren_data_server_written_bytes_total", "counter",
               "Bytes written to the data server, every frame included.");
    out.Sample("tolvaren_data_server_written_bytes_total", s.bytesWritten);
    out.Family("tolvaren_data_server_written_frames_total", "counter",
               "Frames written whole to the data server (records, answers, keep-alives).");
    out.Sample("tolvaren_data_server_written_frames_total", s.framesWritten);
}

// The slaves' commands.
void RenderCommands(Exposition& out, const utils::Stats& s) {
    out.Family("tolvaren_commands_received_total", "counter", "Slaves' commands, by name.");
    out.Samples("tolvaren_commands_received_total", "command", intake::kCommandNames, s.commands);
    out.Family("tolvaren_commands_dropped_total", "counter",
               "Slaves' commands whose records did not all reach the record queue, by cause.");
    // StatusLine reports the sum of these same counters, so its figure is the total of this
    // family's samples.
    out.Samples("tolvaren_commands_dropped_total", "cause", utils::kDropCauseNames, s.dropped);
}

// The record queue.
void RenderRecordQueue(Exposition& out, const DaemonView& daemon) {
    const protocol::OutgoingQueue& queue = daemon.queue.Entries();
    out.Family("tolvaren_record_queue_bytes", "gauge",
               "Bytes of records waiting to be written (kept across an outage).");
    out.Sample("tolvaren_record_queue_bytes", queue.Bytes());
    out.Family("tolvaren_record_queue_entries", "gauge",
               "Entries waiting to be written: slaves' commands, and snapshots while a session is "
               "up.");
    out.Sample("tolvaren_record_queue_entries", queue.Size());
    out.Family("tolvaren_record_queue_limit_bytes", "gauge",
               "Bytes of slaves' commands kept without a session (outage_buffer_kib).");
    out.Sample("tolvaren_record_queue_limit_bytes", daemon.queue.OutageBytes());
}

// The spool, and how long the queue could still carry an outage.
void RenderBuffer(Exposition& out, const DaemonView& daemon) {
    const link::RecordQueue& queue = daemon.queue;
    const spool::Spool* spool = queue.Spool();
    // The state is read once, so the three spool families below describe the same moment. Without
    // a spool a default State stands in, and the series stay on the page instead of vanishing.
    const spool::State state = spool ? spool->GetState() : spool::State{};
    out.Family("tolvaren_spool_bytes", "gauge",
               "Bytes of slaves' commands held in the spool files.");
    out.Sample("tolvaren_spool_bytes", state.bytes);
    out.Family("tolvaren_spool_files", "gauge", "Spool data files.");
    out.Sample("tolvaren_spool_files", uint64_t{state.files});
    out.Family("tolvaren_spool_errors_total", "counter",
               "Spool faults, by cause (the spool is given up until it works again).");
    // Cause names come from a function rather than an array, so Samples does not fit and the loop
    // is written out.
    for (size_t i = 0; i < spool::kCauseCount; ++i)
        out.Sample("tolvaren_spool_errors_total", "cause", spool::CauseName(spool::Cause(i)),
                   state.errors[i]);

    // One reading of the clock serves both the age and the command rate below.
    const int64_t now = utils::EpochMillis();
    const std::optional<int64_t> oldest = queue.OldestMillis();
    out.Family("tolvaren_queue_oldest_age_seconds", "gauge",
               "Age of the oldest record waiting for the data server, in memory or in the spool "
               "(0 when none waits).");
    // The clamp covers an oldest record stamped later than now, as after the clock was set back.
    // The cast comes before the division to keep the fraction: now 10500 and oldest 8000 give
    // 2.500, while oldest 11000 gives 0.000.
    out.Real("tolvaren_queue_oldest_age_seconds",
             oldest ? double(std::max<int64_t>(now - *oldest, 0)) / 1000 : 0.0);
    const double rate = queue.CommandRate(now);
    out.Family("tolvaren_buffer_capacity_seconds", "gauge",
               "How long an outage the free memory queue and spool could take at the last "
               "minute's rate of slaves' commands (+Inf without commands).");
    // Free bytes over bytes per second gives seconds: 6000000 free at a rate of 2000 is 3000.000.
    // The test on the rate avoids a division by zero, and Real writes the infinity as +Inf.
    out.Real("tolvaren_buffer_capacity_seconds",
             rate > 0 ? double(queue.FreeBytes()) / rate : std::numeric_limits<double>::infinity());
}

// The slaves, and messages that could not be decoded.
void RenderSlaves(Exposition& out, const DaemonView& daemon) {
    const utils::Stats& s = daemon.stats;
    out.Family("tolvaren_slaves_connected", "gauge", "Slaves connected now.");
    out.Sample("tolvaren_slaves_connected", daemon.slaves.Size());
    out.Family("tolvaren_slaves_accepted_total", "counter", "Slave connections accepted.");
    out.Sample("tolvaren_slaves_accepted_total", s.slavesAccepted);
    out.Family("tolvaren_slaves_closed_for_memory_total", "counter",
               "Slave connections closed holding the most when their user's share or the budget "
               "of the slaves' memory was reached, by bound.");
    out.Samples("tolvaren_slaves_closed_for_memory_total", "bound", intake::kMemoryBoundNames,
                s.slavesClosedForMemory);
    out.Family("tolvaren_decode_failures_total", "counter",
               "Messages that could not be taken apart, by link (the link ends).");
    out.Samples("tolvaren_decode_failures_total", "link", utils::kLinkNames, s.decodeFailures);
}

// The metrics loop and the text storage.
void RenderInternals(Exposition& out, const DaemonView& daemon) {
    const utils::Stats& s = daemon.stats;
    out.Family("tolvaren_metrics_loop_up", "gauge",
               "1 while the host-metrics loop runs; 0 once it stopped (agent down).");
    out.Sample("tolvaren_metrics_loop_up", s.metricsLoopRunning ? 1 : 0);
    out.Family("tolvaren_text_storage_entries", "gauge", "Texts remembered as already sent.");
    out.Sample("tolvaren_text_storage_entries", daemon.texts.Size());
    out.Family("tolvaren_text_storage_bytes", "gauge", "Bytes of the texts remembered.");
    out.Sample("tolvaren_text_storage_bytes", daemon.texts.Bytes());
}

// The standard series of a process, named and described as the Prometheus client libraries write
// them. Always the daemon's own /proc: HOST_PROC points the host figures elsewhere, and another
// root's "self" need not be this process. A reading that fails leaves the series out.
void RenderProcess(Exposition& out) {
    utils::ProcFs own("/proc");
    const std::optional<utils::ProcessFigures> self = own.ReadSelf();
    // Leaves before the first Family, so no HELP or TYPE lines appear without a sample.
    if (!self) return;
    out.Family("process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.");
    out.Real("process_cpu_seconds_total", self->cpuSeconds);
    out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.Sample("process_open_fds", self->openFds);
    out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.Sample("process_max_fds", self->maxFds);
    out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    out.Sample("process_virtual_memory_bytes", self->virtualBytes);
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.Sample("process_resident_memory_bytes", self->residentBytes);
    out.Family("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.");
    out.Real("process_start_time_seconds", self->startTimeSeconds);
}

}  // namespace

// The order of the calls only sets the order of the page. What matters is that each family is
// written by a single renderer, since the format wants all lines of a metric in one group.
std::string RenderMetrics(const DaemonView& daemon) {
    Exposition out;
    // Saves repeated regrowth while the page is built; it is no limit on its size.
    out.text.reserve(8192);
    RenderLink(out, daemon);
    RenderWritten(out, daemon.stats);
    RenderCommands(out, daemon.stats);
    RenderRecordQueue(out, daemon);
    RenderBuffer(out, daemon);
    RenderSlaves(out, daemon);
    RenderInternals(out, daemon);
    RenderProcess(out);
    // The string is a member of a local, which the language does not move from by itself; without
    // std::move the whole page would be copied.
    return std::move(out.text);
}

std::string StatusLine(const DaemonView& daemon) {
    const utils::Stats& s = daemon.stats;
    // Stays empty when the time cannot be converted, and the line is then written without a time.
    // The usual text takes 23 characters and its terminator, so 32 bytes leave room.
    char since[32] = "";
    std::tm tm{};
    if (::gmtime_r(&s.linkStateSince, &tm))
        std::strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S UTC", &tm);
    // Session records are left out of the figure: with counts 3, 40 and 2, where 3 is the Session
    // slot, the line says 42. The slot is part of the total, so the subtraction cannot go below
    // zero.
    const uint64_t sent = Total(s.recordsSent) - s.recordsSent[size_t(utils::RecordKind::Session)];
    // The dropped figure adds up over the counters' life, while the note in brackets appears only
    // as long as commands are being dropped now.
    return fmt::format(
        "session {} ({}) since {}; slaves {}; records sent {}, commands dropped {}{}; "
        "metrics loop {}",
        utils::kLinkStateNames[size_t(s.linkState)], daemon.link.Address(), since,
        daemon.slaves.Size(), sent, Total(s.dropped),
        daemon.link.DroppingCommands() ? " (dropping now: record queue full)" : "",
        s.metricsLoopRunning ? "running" : "stopped");
}

// Paths are compared whole, so "/metrics/" is not "/metrics". The endpoint sends HEAD requests
// through here as well as GET.
std::optional<HttpReply> AnswerHttp(const DaemonView& daemon, std::string_view path) {
    if (path == "/metrics")
        return HttpReply{200, "text/plain; version=0.0.4; charset=utf-8", RenderMetrics(daemon)};
    // Stricter than /readyz about the data server: without a session this is 503 even while an
    // outage queue still takes commands.
    if (path == "/healthz") {
        if (daemon.link.HasSession()) return HttpReply{200, "text/plain; charset=utf-8", "ok\n"};
        return HttpReply{503, "text/plain; charset=utf-8", "no data-server session\n"};
    }
    // Answered from the event loop itself, like every answer here: a daemon whose loop is wedged
    // answers nothing.
    if (path == "/livez") return HttpReply{200, "text/plain; charset=utf-8", "ok\n"};
    // Ready while agents can hand their data over and it is kept, with a data server or without.
    if (path == "/readyz") {
        // The checks run in order and the first that fails gives the reason, so a socket that is
        // not accepting hides a full queue.
        if (!daemon.listener.Accepting())
            return HttpReply{503, "text/plain; charset=utf-8", "agent socket not accepting yet\n"};
        if (!daemon.link.AcceptsCommands())
            return HttpReply{503, "text/plain; charset=utf-8",
                             "no data-server session and no outage queue\n"};
        // The same condition adds the "dropping now" note to StatusLine, so the two agree.
        if (daemon.link.DroppingCommands())
            return HttpReply{503, "text/plain; charset=utf-8", "record queue full\n"};
        return HttpReply{200, "text/plain; charset=utf-8", "ok\n"};
    }
    // EndpointAccess::Answer turns the empty result into a 404.
    return std::nullopt;
}

}  // namespace tolvaren::ops
