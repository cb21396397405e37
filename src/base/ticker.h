// Ticker and SleepUntil: periodic timing without a timer task. A Ticker belongs to the one task
// that waits on it; SleepUntil is how that task waits for the earliest of its deadlines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace corvane {

// SleepUntil blocks until the deadline; false when ctx was cancelled first (or already is).
template <typename Clock, typename Duration>
bool SleepUntil(std::stop_token ctx, std::chrono::time_point<Clock, Duration> deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, ctx, deadline, [] { return false; });
  return !ctx.stop_requested();
}

template <typename Rep, typename Period>
bool SleepFor(std::stop_token ctx, std::chrono::duration<Rep, Period> d) {
  return SleepUntil(ctx, std::chrono::steady_clock::now() + d);
}

// Ticker fires first one period after it is made, then on every multiple of the period. It keeps
// at most one pending tick: ticks that fall due while one is pending are dropped, and after a
// late Take the next tick is the next multiple still ahead. The period must be positive.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now())
      : period(period), next(start + period) {}

  // Next is when the pending tick falls (or fell) due.
  Clock::time_point Next() const { return next; }

  // Take consumes the pending tick if it is due at now.
  bool Take(Clock::time_point now = Clock::now()) {
    if (now < next) return false;
    auto missed = (now - next) / period;
    next += period * (missed + 1);
    return true;
  }

  // Wait blocks until the next tick and takes it; false when ctx was cancelled first.
  bool Wait(std::stop_token ctx) {
    if (ctx.stop_requested()) return false;
    while (!Take()) {
      if (!SleepUntil(ctx, next)) return false;
    }
    return true;
  }

 private:
  Clock::duration period;
  Clock::time_point next;
};

}  // namespace corvane
