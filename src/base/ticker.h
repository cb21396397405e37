// Ticker: periodic timing without a timer task. A Ticker belongs to the one task that waits on
// it; SleepUntil (base/clock.h) is how that task waits for the earliest of its deadlines.
#pragma once

#include <memory>
#include <stop_token>
#include <utility>

#include "base/clock.h"

namespace corvane {

// Ticker fires first one period after it is made, then on every multiple of the period. It keeps
// at most one pending tick: ticks that fall due while one is pending are dropped, and after a
// late Take the next tick is the next multiple still ahead. The period must be positive. It
// reads and waits on its clock.
class Ticker {
 public:
  explicit Ticker(Clock::duration period, std::shared_ptr<Clock> clock = RealClock())
      : clock(std::move(clock)), period(period), next(this->clock->Now() + period) {}
  Ticker(Clock::duration period, Clock::time_point start,
         std::shared_ptr<Clock> clock = RealClock())
      : clock(std::move(clock)), period(period), next(start + period) {}

  // Next is when the pending tick falls (or fell) due.
  Clock::time_point Next() const { return next; }

  // Take consumes the pending tick if it is due at now (by default the clock's reading).
  bool Take() { return Take(clock->Now()); }
  bool Take(Clock::time_point now) {
    if (now < next) return false;
    auto missed = (now - next) / period;
    next += period * (missed + 1);
    return true;
  }

  // Wait blocks until the next tick and takes it; false when ctx was cancelled first.
  bool Wait(std::stop_token ctx) {
    if (ctx.stop_requested()) return false;
    while (!Take()) {
      if (!SleepUntil(ctx, next, *clock)) return false;
    }
    return true;
  }

 private:
  std::shared_ptr<Clock> clock;
  Clock::duration period;
  Clock::time_point next;
};

}  // namespace corvane
