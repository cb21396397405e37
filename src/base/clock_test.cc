/*
 * Runs the real clock in real time: one test lets a different event end the wait in each block,
 * the other compares the readings with the standard clocks.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The real clock's wait ends on the first of its three events: the condition, cancellation, the
// deadline; and never before the deadline for want of the others.
TEST(RealClock, WaitUntilEndsOnTheFirstOfItsEvents) {
  Clock& clock = *RealClock();
  constexpr auto never = Clock::time_point::max();
  std::mutex mu;
  std::condition_variable_any cv;
  bool flag = false;  // guarded by mu
  auto done = [&] { return flag; };

  {
    std::unique_lock lock(mu);
    // Set before the wait, which has no deadline and no notifier here: the call can return only
    // because done() is tested before blocking.
    flag = true;
    EXPECT_TRUE(clock.WaitUntil(lock, cv, {}, never, done)) << "holds already: no wait";
    EXPECT_TRUE(lock.owns_lock());
    flag = false;
  }
  {
    auto start = clock.Now();
    std::unique_lock lock(mu);
    EXPECT_FALSE(clock.WaitUntil(lock, cv, {}, start + 20ms, done));
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_GE(clock.Now() - start, 20ms) << "not before the deadline";
  }
  {
    // The thread may run before or after the wait begins. Since flag changes under mu, the waiter
    // either finds it true or is already waiting when the notification comes.
    std::jthread event([&] {
      {
        std::scoped_lock lock(mu);
        flag = true;
      }
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    EXPECT_TRUE(clock.WaitUntil(lock, cv, {}, never, done)) << "the task's own event";
    // The next block needs done() to be false, or its wait would end without the cancellation.
    flag = false;
  }
  {
    std::stop_source run;
    // A stop requested before the wait starts is not lost, because the token keeps it.
    std::jthread cancel([&] { run.request_stop(); });
    std::unique_lock lock(mu);
    EXPECT_FALSE(clock.WaitUntil(lock, cv, run.get_token(), never, done)) << "cancelled";
    EXPECT_TRUE(lock.owns_lock());
  }
}

TEST(RealClock, IsTheSystemsClocks) {
  auto before = std::chrono::system_clock::now();
  auto monoBefore = std::chrono::steady_clock::now();
  auto wall = RealClock()->WallNow();
  auto mono = RealClock()->Now();
  EXPECT_GE(wall, before);
  EXPECT_LE(wall, std::chrono::system_clock::now());
  EXPECT_GE(mono, monoBefore);
  EXPECT_LE(mono, std::chrono::steady_clock::now());
  EXPECT_EQ(RealClock(), RealClock()) << "one for the process";
}

}  // namespace
}  // namespace corvane
