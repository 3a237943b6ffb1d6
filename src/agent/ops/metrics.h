#pragma once

// What the daemon tells operators about itself: the Prometheus text exposition of its counters,
// the health answer, and the one-line status for the service manager.

#include <optional>
#include <string>
#include <string_view>

#include "agent/ops/metrics_endpoint.h"
#include "agent/ops/view.h"

namespace tolvaren::ops {

// Every metric, in the Prometheus text exposition format (version 0.0.4).
std::string RenderMetrics(const DaemonView& daemon);

// "session up (host:port) since ...; slaves N; records sent N, commands dropped N; metrics loop
// running".
std::string StatusLine(const DaemonView& daemon);

// The endpoint's answer to a GET of `path`: "/metrics"; "/healthz" (200 while a session is up,
// else 503); "/livez" (200 whenever the loop answers); "/readyz" (200 while the agent socket
// accepts and the record queue takes commands, session or not, else 503 with the reason);
// nothing for any other path.
std::optional<HttpReply> AnswerHttp(const DaemonView& daemon, std::string_view path);

}  // namespace tolvaren::ops
