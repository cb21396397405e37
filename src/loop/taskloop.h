// TaskLoop runs one task's work one callback at a time: functions posted from anywhere and timers
// on the task's clock. Standing alone, it runs them on the thread that calls Run and waits on the
// clock (Clock::WaitUntil), so a task that keeps hundreds of requests in flight holds one thread,
// and a test's driven clock sees it parked at its earliest timer like any other wait. Hosted on
// an EventLoop, it runs them on that loop's thread instead, between the loop's own callbacks,
// while Run only waits for the stop: a task hosted on the network loop that carries its
// exchanges hands nothing between threads on its way to the platform and back. What talks to the
// network runs on the network loop (http/netloop.h) and posts its outcome here.
//
// Threads: Post and Stop are safe from any thread. At, After and Cancel are for the task's
// callbacks or before Run. Callbacks must not block for long: every other one waits for them,
// and a hosted task's also hold up its host.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/clock.h"
#include "loop/eventloop.h"
#include "loop/timerqueue.h"

namespace corvane::loop {

class TaskLoop {
 public:
  using Callback = std::function<void()>;
  using TimerId = TimerQueue::Id;

  explicit TaskLoop(std::shared_ptr<Clock> clock = RealClock());
  // A hosted task runs on host's thread; its clock is the host's, clock.
  TaskLoop(std::shared_ptr<Clock> clock, std::shared_ptr<EventLoop> host);
  ~TaskLoop();
  TaskLoop(const TaskLoop&) = delete;
  TaskLoop& operator=(const TaskLoop&) = delete;

  // Run runs posted functions and due timers until ctx is cancelled or Stop is called, then
  // drops what is left unrun; later posts are dropped too. Once it returns, no callback of the
  // task runs any more. Once only.
  void Run(std::stop_token ctx);
  // Stop ends Run after the callback running now. Safe from any thread.
  void Stop();

  // Begin starts a hosted task's turns on its host and returns at once: Run without a thread
  // that waits for the stop. End ends them: once it returns, no callback of the task runs any
  // more (the one running now on the host has returned), and what is left is dropped. End is
  // for any thread but the host's, more than once; a task that was never begun runs nothing.
  void Begin();
  void End();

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
  struct hosted;
  void end(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<Clock> clock;

  std::mutex mu;  // guards posted, ended and stopAsked
  std::condition_variable_any cv;
  std::vector<Callback> posted;
  bool ended = false;
  bool stopAsked = false;

  TimerQueue timers;  // the task's callbacks only (hosted: under host->running)

  // The host's side, shared with what the task left queued on the host; empty standing alone.
  std::shared_ptr<hosted> host;
};

}  // namespace corvane::loop
