#include "loop/timerqueue.h"

namespace corvane::loop {

TimerQueue::Id TimerQueue::Add(Clock::time_point deadline, Callback cb) {
  Id id = nextId++;
  callbacks.emplace(id, std::move(cb));
  heap.push({deadline, id});
  return id;
}

bool TimerQueue::Cancel(Id id) {
  if (callbacks.erase(id) == 0) return false;
  if (heap.size() > 64 && heap.size() > 2 * callbacks.size()) {
    // Sweep the entries of cancelled timers, so that they cost no more than the live ones.
    std::vector<due> live;
    live.reserve(callbacks.size());
    while (!heap.empty()) {
      if (callbacks.contains(heap.top().id)) live.push_back(heap.top());
      heap.pop();
    }
    heap = decltype(heap)(std::greater<>{}, std::move(live));
  }
  return true;
}

std::optional<Clock::time_point> TimerQueue::Next() {
  while (!heap.empty() && !callbacks.contains(heap.top().id)) heap.pop();
  if (heap.empty()) return std::nullopt;
  return heap.top().at;
}

void TimerQueue::RunDue(Clock::time_point now, const std::function<bool()>& stopped) {
  Id last = nextId;
  // Set during this round: put back once it ends, so that one due earlier than the round's
  // remaining timers does not cut the round short.
  std::vector<due> setNow;
  while (!(stopped && stopped()) && !heap.empty() && heap.top().at <= now) {
    due d = heap.top();
    heap.pop();
    if (d.id >= last) {
      setNow.push_back(d);
      continue;
    }
    auto it = callbacks.find(d.id);
    if (it == callbacks.end()) continue;
    Callback cb = std::move(it->second);
    callbacks.erase(it);
    cb();
  }
  for (const auto& d : setNow) heap.push(d);
}

void TimerQueue::Clear() {
  callbacks.clear();
  heap = {};
}

}  // namespace corvane::loop
