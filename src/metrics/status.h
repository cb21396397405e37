// status renders the status page, the one HTML page people look at: GET / on the metrics
// endpoint when the configuration turns it on (endpoint.h). It is made on the server from the
// registry's series, whole, on each request: a summary of the targets' states, the build and the
// uptime, and the worst targets one row each with a sparkline of their recent latencies. No
// script, no external asset; the page reloads itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/metrics.h"

namespace corvane::metrics {

// TargetState is what the page makes of a target's series, worst first. The first that holds
// wins:
//   Failing  its last write failed: no canary has been written since (the injection alert's
//            "every write fails", seen at once);
//   NotFound its oldest waiting canary is older than NotFoundSeconds (the not-found alert);
//   Slow     its last found canary took longer than SlowSeconds (the latency alert's threshold,
//            for one target's last canary);
//   Ok       anything else, also a target with nothing found yet.
enum class TargetState { Failing, NotFound, Slow, Ok };

// StateName is the state as the page writes it: "failing", "not found", "slow", "ok".
std::string_view StateName(TargetState s);

// StatusOptions are what the page shows beside the registry and how it judges the targets.
struct StatusOptions {
  std::string Build;            // the build's text, as -version prints it
  double SlowSeconds = 60;      // the alert rules' values, which suit a 60 s period
  double NotFoundSeconds = 90;  //
  std::size_t Rows = 300;       // the worst this many get a row; the rest are counted
  // The watcher is behind when its last ingestion cycle began, or its last due search waited
  // for a pool slot, more than BehindSeconds late, or a network loop last ran its probe more
  // than LagSeconds late (CorvaneWatcherBehind's values at a 60 s period).
  double BehindSeconds = 5;
  double LagSeconds = 2;
};

// WatcherBehind says whether the registry's watcher series show corvane behind its own work.
bool WatcherBehind(const Registry& reg, const StatusOptions& opts);

// StateOf judges one target from its series.
TargetState StateOf(std::uint32_t failedWrites, double oldestWaiting, double lastLatency,
                    const StatusOptions& opts);

// StatusPage renders reg's page at now, for a process started at started (both Unix seconds).
// Many may render one registry at once, also while recorders record.
std::string StatusPage(const Registry& reg, const StatusOptions& opts, double now, double started);

// AppendHTML appends s to out as HTML text, also fit for a quoted attribute: & < > " ' as
// references, control characters and each byte that does not start valid UTF-8 as U+FFFD, and
// the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) as
// the visible text "\u202e".
void AppendHTML(std::string& out, std::string_view s);

}  // namespace corvane::metrics
