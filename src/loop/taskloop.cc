#include "loop/taskloop.h"

#include <cassert>
#include <optional>

namespace corvane::loop {

namespace {

// The hosted task whose turn this thread is running, if any.
thread_local const TaskLoop* turning = nullptr;

}  // namespace

// hosted is what a hosted task's turns on its host reach. The host holds it only weakly, so a
// task that has ended leaves nothing alive behind it (its last armed timer finds it gone).
struct TaskLoop::hosted {
  std::shared_ptr<EventLoop> loop;
  std::mutex running;        // held by a turn, and to end the task
  TaskLoop* task = nullptr;  // under running; null once the task ended
  bool started = false;      // under task->mu: Begin was called, turns may run
  bool queued = false;       // under task->mu: a turn is posted to the host and has not begun
  bool armed = false;        // the host's thread: a host timer is set for the earliest timer
  EventLoop::TimerId armedId = 0;
  Clock::time_point armedAt{};

  // release ends the task's turns: the one running now is the last.
  void release() {
    std::scoped_lock run(running);
    task = nullptr;
  }

  // schedule posts a turn unless one is on its way; with task->mu held.
  void schedule(const std::shared_ptr<hosted>& self) {
    if (!started || queued) return;
    queued = true;
    loop->Post([w = std::weak_ptr(self)] { turn(w, false); });
  }

  // turn runs on the host's thread: the timers due, then what was posted, as a standing-alone
  // task's round does; then sets the host's timer for the earliest timer left.
  static void turn(const std::weak_ptr<hosted>& w, bool fromTimer) {
    auto h = w.lock();
    if (!h) return;
    std::scoped_lock run(h->running);
    if (fromTimer) h->armed = false;
    TaskLoop* t = h->task;
    if (!t) return;
    std::vector<Callback> batch;
    {
      std::scoped_lock hold(t->mu);
      h->queued = false;
      batch.swap(t->posted);
    }
    turning = t;
    t->timers.RunDue(t->clock->Now());
    for (auto& fn : batch) fn();
    batch.clear();
    turning = nullptr;
    h->rearm(w, *t);
  }

  void rearm(const std::weak_ptr<hosted>& w, TaskLoop& t) {
    auto next = t.timers.Next();
    if (armed && next && *next == armedAt) return;
    if (armed) loop->Cancel(armedId);
    armed = false;
    if (!next) return;
    armedId = loop->At(*next, [w] { turn(w, true); });
    armed = true;
    armedAt = *next;
  }
};

TaskLoop::TaskLoop(std::shared_ptr<Clock> c, std::shared_ptr<EventLoop> l)
    : clock(std::move(c)), host(std::make_shared<hosted>()) {
  assert(&l->GetClock() == clock.get());  // the host's timers stand for the task's
  host->loop = std::move(l);
  host->task = this;
}

TaskLoop::~TaskLoop() {
  if (turning != this) host->release();
}

void TaskLoop::Post(Callback fn) {
  std::scoped_lock hold(mu);
  if (ended) return;
  posted.push_back(std::move(fn));
  host->schedule(host);
}

TaskLoop::TimerId TaskLoop::At(Clock::time_point deadline, Callback cb) {
  if (turning == this) return timers.Add(deadline, std::move(cb));
  // Before Begin (or, against the rules, from elsewhere): the turn that comes next sets the host.
  TimerId id;
  {
    std::scoped_lock run(host->running);
    id = timers.Add(deadline, std::move(cb));
  }
  std::scoped_lock hold(mu);
  host->schedule(host);
  return id;
}

TaskLoop::TimerId TaskLoop::After(Clock::duration d, Callback cb) {
  return At(clock->Now() + d, std::move(cb));
}

bool TaskLoop::Cancel(TimerId id) {
  if (turning == this) return timers.Cancel(id);
  std::scoped_lock run(host->running);
  return timers.Cancel(id);
}

void TaskLoop::Begin() {
  std::scoped_lock hold(mu);
  if (ended) return;
  host->started = true;
  host->schedule(host);
}

void TaskLoop::End() {
  host->release();
  std::unique_lock lock(mu);
  if (!ended) end(lock);
}

// end drops what is left; lock holds mu on entry and is released on return.
void TaskLoop::end(std::unique_lock<std::mutex>& lock) {
  ended = true;
  std::vector<Callback> batch;
  batch.swap(posted);
  lock.unlock();
  batch.clear();  // what captured work is let go outside the lock
  timers.Clear();
}

}  // namespace corvane::loop
