// Clock is the time a task reads and waits on: the wall clock, the monotonic clock, and waits for
// a monotonic deadline. The service runs on RealClock(), the system's clocks, one for the whole
// process; tests hand what they run a clock they move themselves (testkit/drivenclock.h), so that
// nothing in them waits for real periods to pass. Every Clock is safe to share between tasks: any
// method may be called from any task at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace corvane {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  using wall_time = std::chrono::system_clock::time_point;

  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  // WallNow is the time of day: for what is written or shown, never for measuring or waiting.
  virtual wall_time WallNow() = 0;
  // Now is the monotonic reading, which never goes back: deadlines and ages count on it.
  virtual time_point Now() = 0;

  // WaitUntil waits on cv, with lock held on entry and on return, until done() holds, ctx is
  // cancelled or the clock reaches deadline (time_point::max() is never), and returns done().
  // The clock reaching a deadline wakes the wait as the task's own events do by notifying cv, so
  // one wait serves a loop that has both. done() runs with lock held; it may read the clock but
  // must not wait on it.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         std::stop_token ctx, time_point deadline,
                         const std::function<bool()>& done) = 0;

  // LoopPark is a loop that waits on its own (an EventLoop on epoll) until deadline: busy (read
  // under lock) says whether it has work already, wake ends its wait.
  struct LoopPark {
    std::mutex* lock;
    const std::function<bool()>* busy;
    const std::function<void()>* wake;
    time_point deadline;
  };
  // Park tells the clock that a loop is about to wait for p.deadline. False: time passes by
  // itself, and the loop waits until the deadline as measured (the real clock). True: the clock
  // calls p.wake once it reaches the deadline, and the loop waits for that or its own events;
  // it calls Unpark with the same p once it has woken.
  virtual bool Park(LoopPark&) { return false; }
  virtual void Unpark(LoopPark&) {}
};

// RealClock is the system's clocks: steady_clock and system_clock. It is never destroyed.
const std::shared_ptr<Clock>& RealClock();

// SleepUntil blocks until clock reaches deadline; false when ctx was cancelled first (or already
// is).
bool SleepUntil(std::stop_token ctx, Clock::time_point deadline, Clock& clock = *RealClock());

// SleepFor blocks for d on clock; false when ctx was cancelled first (or already is).
bool SleepFor(std::stop_token ctx, Clock::duration d, Clock& clock = *RealClock());

}  // namespace corvane
