/*
 * A probe keeps itself going by setting its next timer from inside the last one; the shared
 * pointer held by the pending callback is what keeps it alive.
 */
#include "corvane/looplag.h"

#include <chrono>

namespace corvane {

namespace {

struct probe : std::enable_shared_from_this<probe> {
  loop::EventLoop& l;
  std::size_t index;
  std::shared_ptr<metrics::WatcherMetricsProvider> watch;
  Clock::duration period;

  probe(loop::EventLoop& l, std::size_t index,
        std::shared_ptr<metrics::WatcherMetricsProvider> watch, Clock::duration period)
      : l(l), index(index), watch(std::move(watch)), period(period) {}

  void arm() {
    // Counted from now, so delays do not add up: after a run 40 ms late, the next is due a full
    // period later.
    auto deadline = l.GetClock().Now() + period;
    l.At(deadline, [p = shared_from_this(), deadline] {
      std::chrono::duration<double> late = p->l.GetClock().Now() - deadline;
      p->watch->LoopLag(p->index, late.count());
      p->arm();
    });
  }
};

}  // namespace

void ProbeLoopLag(loop::EventLoop& loop, std::size_t index,
                  std::shared_ptr<metrics::WatcherMetricsProvider> watch, Clock::duration period) {
  auto p = std::make_shared<probe>(loop, index, std::move(watch), period);
  // Posted, so that arming happens on the loop.
  loop.Post([p] { p->arm(); });
}

}  // namespace corvane
