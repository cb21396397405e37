#include "testkit/drivenclock.h"

#include <algorithm>
#include <cassert>

#include "base/loopthread.h"

namespace corvane::testkit {

namespace {

using namespace std::chrono;

// bothLocks is the caller's lock and the clock's taken as one, so that a condition variable
// gives both up at once, inside its wait.
struct bothLocks {
  std::unique_lock<std::mutex>& outer;
  std::mutex& inner;
  void lock() {
    outer.lock();
    inner.lock();
  }
  void unlock() {
    inner.unlock();
    outer.unlock();
  }
};

}  // namespace

DrivenClock::DrivenClock(wall_time wall, time_point mono)
    : wallStart(wall), monoStart(mono), now(mono) {}

Clock::wall_time DrivenClock::WallNow() {
  return wallStart + wall_time::duration(wallStep.load()) +
         duration_cast<system_clock::duration>(now.load() - monoStart);
}

void DrivenClock::StepWall(wall_time::duration d) { wallStep.fetch_add(d.count()); }

Clock::time_point DrivenClock::Now() { return now.load(); }

bool DrivenClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            std::stop_token ctx, time_point deadline,
                            const std::function<bool()>& done) {
  MayWait("a clock wait");
  assert(lock.owns_lock());
  // The clock's lock is held from the look at the deadline until cv's wait has begun, so an
  // Advance cannot come between them and go unseen.
  bothLocks both{lock, mu};
  mu.lock();
  waiter w{&cv, deadline, lock.mutex(), &done};
  waiters.push_back(&w);
  changed.notify_all();
  cv.wait(both, ctx, [&] { return done() || now.load() >= deadline; });
  waiters.erase(std::find(waiters.begin(), waiters.end(), &w));
  changed.notify_all();
  mu.unlock();
  return done();
}

bool DrivenClock::Park(LoopPark& p) {
  std::scoped_lock lock(mu);
  auto* w = new waiter{nullptr, p.deadline, p.lock, p.busy, p.wake, &p};
  waiters.push_back(w);
  if (p.deadline <= now.load()) (*p.wake)();
  changed.notify_all();
  return true;
}

void DrivenClock::Unpark(LoopPark& p) {
  std::scoped_lock lock(mu);
  auto it = std::find_if(waiters.begin(), waiters.end(), [&](auto* w) { return w->park == &p; });
  if (it == waiters.end()) return;
  delete *it;
  waiters.erase(it);
  changed.notify_all();
}

void DrivenClock::Advance(duration d) {
  assert(d >= duration::zero());
  std::scoped_lock lock(mu);
  advanceLocked(now.load() + d);
}

void DrivenClock::AdvanceTo(time_point t) {
  std::scoped_lock lock(mu);
  if (t > now.load()) advanceLocked(t);
}

void DrivenClock::advanceLocked(time_point to) {
  now.store(to);
  // Each cv is notified under mu: its waiter holds mu until inside cv's wait, so none misses it.
  for (auto* w : waiters) {
    if (w->deadline > to) continue;
    if (w->cv != nullptr)
      w->cv->notify_all();
    else
      (*w->wake)();
  }
  changed.notify_all();
}

bool DrivenClock::parkedLocked(const waiter& w) const {
  std::unique_lock outer(*w.outer, std::try_to_lock);
  return outer.owns_lock() && !(*w.done)();
}

std::vector<Clock::time_point> DrivenClock::deadlinesLocked() const {
  std::vector<time_point> out;
  auto at = now.load();
  for (const auto* w : waiters)
    if (w->deadline > at && parkedLocked(*w)) out.push_back(w->deadline);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Clock::time_point> DrivenClock::Deadlines() const {
  std::scoped_lock lock(mu);
  return deadlinesLocked();
}

std::size_t DrivenClock::Waiters() const { return Deadlines().size(); }

// A task woken by its own events leaves the list without telling the clock, so the waits for
// parked tasks look again every millisecond as well as when the list changes.
constexpr auto lookAgain = milliseconds(1);

bool DrivenClock::WaitForWaiters(std::size_t n, milliseconds limit) const {
  std::unique_lock lock(mu);
  auto until = steady_clock::now() + limit;
  while (deadlinesLocked().size() < n) {
    if (steady_clock::now() >= until) return false;
    changed.wait_for(lock, lookAgain);
  }
  return true;
}

std::jthread DrivenClock::AdvanceWhenParked(std::size_t n) {
  return std::jthread([this, n](std::stop_token stop) {
    std::unique_lock lock(mu);
    time_point to;
    auto parked = [&] {
      auto d = deadlinesLocked();
      if (d.size() < n || d.front() == time_point::max()) return false;
      to = d.front();
      return true;
    };
    while (!stop.stop_requested()) {
      if (parked())
        advanceLocked(to);
      else
        changed.wait_for(lock, stop, lookAgain, [] { return false; });
    }
  });
}

}  // namespace corvane::testkit
