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
  TimerId id = nextTimer++;
  timers.emplace(id, std::move(cb));
  heap.push({deadline, id});
  return id;
}

TaskLoop::TimerId TaskLoop::After(Clock::duration d, Callback cb) {
  return At(clock->Now() + d, std::move(cb));
}

bool TaskLoop::Cancel(TimerId id) {
  if (timers.erase(id) == 0) return false;
  if (heap.size() > 64 && heap.size() > 2 * timers.size()) {
    // Sweep the entries of cancelled timers, so that they cost no more than the live ones.
    std::vector<due> live;
    live.reserve(timers.size());
    while (!heap.empty()) {
      if (timers.contains(heap.top().id)) live.push_back(heap.top());
      heap.pop();
    }
    heap = decltype(heap)(std::greater<>{}, std::move(live));
  }
  return true;
}

Clock::time_point TaskLoop::nextDeadline() {
  while (!heap.empty() && !timers.contains(heap.top().id)) heap.pop();
  return heap.empty() ? Clock::time_point::max() : heap.top().at;
}

void TaskLoop::runTimers() {
  auto now = clock->Now();
  // A timer set by these callbacks for now or earlier waits for the next round, so that one
  // that sets itself again cannot hold the loop.
  TimerId last = nextTimer;
  while (!heap.empty() && heap.top().at <= now && heap.top().id < last) {
    TimerId id = heap.top().id;
    heap.pop();
    auto it = timers.find(id);
    if (it == timers.end()) continue;
    Callback cb = std::move(it->second);
    timers.erase(it);
    cb();
  }
}

void TaskLoop::Run(std::stop_token ctx) {
  std::vector<Callback> batch;
  std::unique_lock lock(mu);
  while (!stopAsked && !ctx.stop_requested()) {
    auto deadline = nextDeadline();
    clock->WaitUntil(lock, cv, ctx, deadline,
                     [&] { return stopAsked || !posted.empty() || clock->Now() >= deadline; });
    if (stopAsked || ctx.stop_requested()) break;
    batch.swap(posted);
    lock.unlock();
    runTimers();
    for (auto& fn : batch) fn();
    batch.clear();
    lock.lock();
  }
  ended = true;
  batch.swap(posted);
  lock.unlock();
  batch.clear();  // what captured work is let go outside the lock
  timers.clear();
  heap = {};
}

}  // namespace corvane::loop
