// TimerQueue is the timer bookkeeping that EventLoop and TaskLoop share: callbacks by id, ordered
// by deadline and, for equal deadlines, by the order they were set. It holds no clock and no
// thread: its loop says what "now" is, waits its own way for Next, and runs RunDue on its thread.
//
// Threads: none of its own and no lock; one thread at a time, its loop's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "base/clock.h"

namespace corvane::loop {

class TimerQueue {
 public:
  using Callback = std::function<void()>;
  using Id = std::uint64_t;

  // Add sets cb to run once at deadline. Ids start at 1 and are never reused.
  Id Add(Clock::time_point deadline, Callback cb);
  // Cancel drops a timer that has not run; false when it ran, was cancelled, or never was. A
  // timer due in the round RunDue is running and not run yet is still dropped.
  bool Cancel(Id id);
  // Next is the deadline of the earliest live timer; none when there is none.
  std::optional<Clock::time_point> Next();
  // RunDue runs, in order, the timers due by now that were set before it was called: one that
  // a callback sets for now or earlier waits for the next round, so that a timer that sets
  // itself again cannot hold the loop. It returns early once stopped() holds, checked before
  // each callback.
  void RunDue(Clock::time_point now, const std::function<bool()>& stopped = {});
  // Size counts the live timers.
  size_t Size() const { return callbacks.size(); }
  // Clear drops every timer unrun.
  void Clear();

 private:
  struct due {
    Clock::time_point at;
    Id id;
    bool operator>(const due& o) const { return at != o.at ? at > o.at : id > o.id; }
  };

  // A min-heap of deadlines; a cancelled timer leaves its entry behind, skipped when it comes
  // up and swept when such entries outnumber the live ones.
  std::priority_queue<due, std::vector<due>, std::greater<>> heap;
  std::unordered_map<Id, Callback> callbacks;
  Id nextId = 1;
};

}  // namespace corvane::loop
