#include "loop/taskloop.h"

namespace corvane::loop {

TaskLoop::TaskLoop(std::shared_ptr<Clock> c) : clock(std::move(c)) {}

void TaskLoop::Post(Callback fn) {
  {
    std::scoped_lock hold(mu);
    if (ended) return;
    posted.push_back(std::move(fn));
  }
  cv.notify_one();
}

void TaskLoop::Stop() {
  {
    std::scoped_lock hold(mu);
    stopAsked = true;
  }
  cv.notify_one();
}

TaskLoop::TimerId TaskLoop::At(Clock::time_point deadline, Callback cb) {
  return timers.Add(deadline, std::move(cb));
}

TaskLoop::TimerId TaskLoop::After(Clock::duration d, Callback cb) {
  return At(clock->Now() + d, std::move(cb));
}

bool TaskLoop::Cancel(TimerId id) { return timers.Cancel(id); }

void TaskLoop::Run(std::stop_token ctx) {
  std::vector<Callback> batch;
  std::unique_lock lock(mu);
  while (!stopAsked && !ctx.stop_requested()) {
    auto deadline = timers.Next().value_or(Clock::time_point::max());
    clock->WaitUntil(lock, cv, ctx, deadline,
                     [&] { return stopAsked || !posted.empty() || clock->Now() >= deadline; });
    if (stopAsked || ctx.stop_requested()) break;
    batch.swap(posted);
    lock.unlock();
    timers.RunDue(clock->Now());
    for (auto& fn : batch) fn();
    batch.clear();
    lock.lock();
  }
  ended = true;
  batch.swap(posted);
  lock.unlock();
  batch.clear();  // what captured work is let go outside the lock
  timers.Clear();
}

}  // namespace corvane::loop
