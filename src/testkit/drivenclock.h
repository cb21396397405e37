// DrivenClock is a Clock that moves only when a test moves it. A wait on it ends when an Advance
// reaches its deadline (or on cancellation, or when its condition holds), so a test runs the
// periods of what it drives in no real time and sees exactly when each fell due. WaitForWaiters
// lets the test move the clock only once the tasks it drives are parked on it, so that no step
// races them. Safe to share between tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace corvane::testkit {

class DrivenClock final : public Clock {
 public:
  // Where a clock starts unless told: 2024-03-01 12:00:00 UTC on the wall, and a monotonic
  // reading far from zero, so that readings before it stay positive.
  static constexpr wall_time StartWall = std::chrono::time_point_cast<wall_time::duration>(
      std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + std::chrono::hours{12});
  static constexpr time_point StartMono = time_point{} + std::chrono::hours{1000};

  explicit DrivenClock(wall_time wall = StartWall, time_point mono = StartMono);

  // Both readings move together, by what the test advanced.
  wall_time WallNow() override;
  time_point Now() override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token ctx, time_point deadline,
                 const std::function<bool()>& done) override;
  // A parked loop counts as a wait like any other.
  bool Park(LoopPark& p) override;
  void Unpark(LoopPark& p) override;

  // Advance moves both clocks d forward (d is not negative) and wakes the waits whose deadline
  // it reaches. AdvanceTo moves the monotonic clock to t, when t is ahead.
  void Advance(duration d);
  void AdvanceTo(time_point t);
  // StepWall moves the wall reading alone by d, back when d is negative, as a clock step does;
  // the monotonic reading and the waits stay as they are.
  void StepWall(wall_time::duration d);

  // Deadlines lists the deadlines of the waits parked on the clock, earliest first: those still
  // ahead of it, whose task has not been woken by the clock or by its own condition. Waiters
  // counts them.
  std::vector<time_point> Deadlines() const;
  std::size_t Waiters() const;

  // WaitForWaiters waits in real time, up to limit, until at least n waits are parked on the
  // clock; false when limit passes first.
  bool WaitForWaiters(std::size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // AdvanceWhenParked starts a task that, each time at least n waits are parked on the clock,
  // moves it to the earliest of their deadlines (never to time_point::max()); it stops when the
  // returned task goes, which must be before the clock. For a test that needs time to pass,
  // but not at any moment in particular.
  std::jthread AdvanceWhenParked(std::size_t n);

 private:
  struct waiter {
    std::condition_variable_any* cv;  // or, for a parked loop, null
    time_point deadline;
    std::mutex* outer;                            // the waiting task's lock
    const std::function<bool()>* done;            // its condition, read under outer
    const std::function<void()>* wake = nullptr;  // a parked loop's
    const LoopPark* park = nullptr;               // the loop's, to find it again
  };
  // parkedLocked tells whether w's task waits for the clock alone: its condition does not hold
  // (a task woken by its own events is still listed until it runs). Its lock held by another
  // task counts as not parked.
  bool parkedLocked(const waiter& w) const;
  void advanceLocked(time_point to);
  std::vector<time_point> deadlinesLocked() const;

  const wall_time wallStart;
  const time_point monoStart;
  std::atomic<wall_time::rep> wallStep{0};  // what StepWall added up, in wall ticks
  // now changes under mu but is read without it, so that a wait's condition may read the clock.
  std::atomic<time_point> now;
  mutable std::mutex mu;                        // guards waiters; held while now changes
  mutable std::condition_variable_any changed;  // a wait began or ended, or the clock moved
  std::vector<waiter*> waiters;
};

}  // namespace corvane::testkit
