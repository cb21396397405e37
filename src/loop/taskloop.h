// TaskLoop is one task's strand on an EventLoop: functions posted from anywhere and timers on the
// loop's clock, run on the loop's thread one at a time, between the loop's own callbacks. It is
// what a manager is to its network loop: its turns begin and end as a whole (Begin, End), and
// once ended nothing of it runs, whatever it left queued on the loop. What talks to the network
// runs on the network loop (http/netloop.h) and posts its outcome here.
//
// Threads: Post and End are safe from any thread but End not from the loop's. At, After and
// Cancel are for the task's callbacks or before Begin. Callbacks must not block: every other one
// of the loop waits for them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "loop/eventloop.h"
#include "loop/timerqueue.h"

namespace corvane::loop {

class TaskLoop {
 public:
  using Callback = std::function<void()>;
  using TimerId = TimerQueue::Id;

  // The task runs on host's thread; its clock is the host's, clock.
  TaskLoop(std::shared_ptr<Clock> clock, std::shared_ptr<EventLoop> host);
  ~TaskLoop();
  TaskLoop(const TaskLoop&) = delete;
  TaskLoop& operator=(const TaskLoop&) = delete;

  // Begin starts the task's turns on its host and returns at once. End ends them: once it
  // returns, no callback of the task runs any more (the one running now on the host has
  // returned), and what is left is dropped unrun, as later posts are. End is for any thread but
  // the host's, more than once; a task ended before it began runs nothing.
  void Begin();
  void End();

  // Post queues fn to run on the loop's thread, in the order posted. Dropped once ended.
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
  struct hosted;
  void end(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<Clock> clock;

  std::mutex mu;  // guards posted and ended
  std::vector<Callback> posted;
  bool ended = false;

  TimerQueue timers;  // the task's callbacks only, under host->running

  // The host's side, shared with what the task left queued on the host.
  std::shared_ptr<hosted> host;
};

}  // namespace corvane::loop
