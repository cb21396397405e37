// TaskLoop runs one task's work on the thread that calls Run: functions posted from anywhere and
// timers on the task's clock, one at a time. It waits on the clock (Clock::WaitUntil), so a
// task that keeps hundreds of requests in flight holds one thread, and a test's driven clock
// sees it parked at its earliest timer like any other wait. What talks to the network runs on
// the network loop (http/netloop.h) and posts its outcome here.
//
// Threads: Post and Stop are safe from any thread. At, After and Cancel are for the loop's
// thread (its callbacks) or before Run. Callbacks must not block for long: every other one
// waits for them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/clock.h"
#include "loop/timerqueue.h"

namespace corvane::loop {

class TaskLoop {
 public:
  using Callback = std::function<void()>;
  using TimerId = TimerQueue::Id;

  explicit TaskLoop(std::shared_ptr<Clock> clock = RealClock());
  TaskLoop(const TaskLoop&) = delete;
  TaskLoop& operator=(const TaskLoop&) = delete;

  // Run runs posted functions and due timers until ctx is cancelled or Stop is called, then
  // drops what is left unrun; later posts are dropped too. Once only.
  void Run(std::stop_token ctx);
  // Stop ends Run after the callback running now. Safe from any thread.
  void Stop();

  // Post queues fn to run on the loop's thread, in the order posted. Dropped once Run ended.
  void Post(Callback fn);

  // At runs cb once when the clock reaches deadline; timers due together run in the order they
  // were set, before the functions posted by then. After runs cb once d from now.
  TimerId At(Clock::time_point deadline, Callback cb);
  TimerId After(Clock::duration d, Callback cb);
  // Cancel drops a timer that has not run; false when it ran, was cancelled, or never was.
  bool Cancel(TimerId id);

  Clock& GetClock() { return *clock; }
  const std::shared_ptr<Clock>& ClockPtr() const { return clock; }

 private:
  std::shared_ptr<Clock> clock;

  std::mutex mu;  // guards posted and ended
  std::condition_variable_any cv;
  std::vector<Callback> posted;
  bool ended = false;
  bool stopAsked = false;

  TimerQueue timers;  // the loop's thread only
};

}  // namespace corvane::loop
