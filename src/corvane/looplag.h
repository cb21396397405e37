// looplag measures how late each network loop runs its timers, the watcher's own lag: a loop busy
// with other work runs every timer late, and every search and report it carries with it.
#pragma once

#include <cstddef>
#include <memory>

#include "base/clock.h"
#include "loop/eventloop.h"
#include "metrics/recorder.h"

namespace corvane {

// ProbeLoopLag sets a timer on loop every period, for as long as the loop runs, and records how
// late each ran as loop index's lag. Safe from any thread; the loop must outlive the probe's
// timers, which it drops when it stops.
void ProbeLoopLag(loop::EventLoop& loop, std::size_t index,
                  std::shared_ptr<metrics::WatcherMetricsProvider> watch, Clock::duration period);

}  // namespace corvane
