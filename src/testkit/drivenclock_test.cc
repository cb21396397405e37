#include "testkit/drivenclock.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>

#include "base/ticker.h"
#include "testkit/recorder.h"

namespace corvane::testkit {
namespace {

using namespace std::chrono_literals;
using time_point = Clock::time_point;

TEST(DrivenClock, ReadingsMoveTogetherAndOnlyWhenAdvanced) {
  DrivenClock clock;
  const auto t0 = clock.Now();
  EXPECT_EQ(t0, DrivenClock::StartMono);
  EXPECT_EQ(clock.WallNow(), DrivenClock::StartWall);
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now(), t0 + 1500ms);
  EXPECT_EQ(clock.WallNow(), DrivenClock::StartWall + 1500ms);
  clock.AdvanceTo(t0);  // behind: the clock never goes back
  EXPECT_EQ(clock.Now(), t0 + 1500ms);
  clock.AdvanceTo(t0 + 2s);
  EXPECT_EQ(clock.Now(), t0 + 2s);
  EXPECT_EQ(clock.WallNow(), DrivenClock::StartWall + 2s);

  DrivenClock other(DrivenClock::StartWall + 1h, time_point{} + 5s);
  EXPECT_EQ(other.Now(), time_point{} + 5s);
  EXPECT_EQ(other.WallNow(), DrivenClock::StartWall + 1h);
}

// Each wait ends when an Advance reaches its deadline, not before; the ones still ahead stay
// parked and are seen as such at once.
TEST(DrivenClock, WaitsEndWhenAnAdvanceReachesTheirDeadline) {
  DrivenClock clock;
  const auto t0 = clock.Now();
  recorder<std::pair<int, time_point>> woke;  // which sleeper, at what reading
  std::vector<std::jthread> sleepers;
  for (int i = 1; i <= 3; ++i)
    sleepers.emplace_back([&, i] {
      EXPECT_TRUE(SleepUntil({}, t0 + i * 10ms, clock));
      woke.add({i, clock.Now()});
    });
  ASSERT_TRUE(clock.WaitForWaiters(3));
  EXPECT_EQ(clock.Deadlines(), (std::vector<time_point>{t0 + 10ms, t0 + 20ms, t0 + 30ms}));

  clock.Advance(9ms);
  EXPECT_EQ(clock.Waiters(), 3u);
  clock.Advance(6ms);
  EXPECT_EQ(clock.Deadlines(), (std::vector<time_point>{t0 + 20ms, t0 + 30ms}));
  ASSERT_TRUE(woke.WaitFor(1));
  EXPECT_EQ(woke.All()[0], std::make_pair(1, t0 + 15ms));

  clock.Advance(1h);
  EXPECT_EQ(clock.Waiters(), 0u);
  ASSERT_TRUE(woke.WaitFor(3));
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(woke.Count(), 3u);
  for (const auto& [i, at] : woke.All()) {
    if (i != 1) {
      EXPECT_EQ(at, t0 + 15ms + 1h) << "sleeper " << i;
    }
  }
}

TEST(DrivenClock, CancellationEndsAWaitThatNoAdvanceEnds) {
  DrivenClock clock;
  std::stop_source run;
  recorder<bool> returned;
  std::jthread forever(
      [&] { returned.add(SleepUntil(run.get_token(), time_point::max(), clock)); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(clock.Deadlines(), std::vector<time_point>{time_point::max()});
  clock.Advance(24h * 365);
  EXPECT_EQ(clock.Waiters(), 1u);
  EXPECT_EQ(returned.Count(), 0u);
  run.request_stop();
  ASSERT_TRUE(returned.WaitFor(1));
  EXPECT_FALSE(returned.All()[0]);
  forever.join();
  EXPECT_EQ(clock.Waiters(), 0u);

  // A deadline already reached ends the wait at once; a cancelled token too.
  EXPECT_TRUE(SleepUntil({}, clock.Now(), clock));
  EXPECT_TRUE(SleepFor({}, 0ms, clock));
  EXPECT_FALSE(SleepFor(run.get_token(), 1h, clock));
  EXPECT_FALSE(clock.WaitForWaiters(1, 20ms)) << "nobody parked: the real-time limit ends it";
}

// A loop waits on its own condition variable for the first of its events and its next timer:
// both wake it, each at the reading it should.
TEST(DrivenClock, ALoopIsWokenByItsEventsAndByTheClock) {
  DrivenClock clock;
  const auto t0 = clock.Now();
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::string> events;  // guarded by mu
  recorder<std::pair<std::string, time_point>> seen;
  std::stop_source run;
  std::jthread loop([&] {
    auto timer = t0 + 100ms;
    std::unique_lock lock(mu);
    while (!run.get_token().stop_requested()) {
      if (clock.WaitUntil(lock, cv, run.get_token(), timer, [&] { return !events.empty(); })) {
        seen.add({events.front(), clock.Now()});
        events.pop_front();
      } else if (clock.Now() >= timer) {
        seen.add({"timer", clock.Now()});
        timer += 100ms;
      }
    }
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  {
    std::scoped_lock lock(mu);
    events.push_back("first");
  }
  cv.notify_all();
  ASSERT_TRUE(seen.WaitFor(1));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(40ms);
  {
    std::scoped_lock lock(mu);
    events.push_back("second");
  }
  cv.notify_all();
  ASSERT_TRUE(seen.WaitFor(2));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(clock.Deadlines(), std::vector<time_point>{t0 + 100ms});
  clock.Advance(60ms);
  ASSERT_TRUE(seen.WaitFor(3));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(clock.Deadlines(), std::vector<time_point>{t0 + 200ms});
  run.request_stop();
  loop.join();
  EXPECT_EQ(seen.All(), (std::vector<std::pair<std::string, time_point>>{
                            {"first", t0}, {"second", t0 + 40ms}, {"timer", t0 + 100ms}}));
}

// AdvanceWhenParked moves the clock each time the task is parked, to its deadline exactly, and
// leaves a wait without a deadline alone.
TEST(DrivenClock, AdvanceWhenParkedRunsATickerInNoRealTime) {
  auto clock = std::make_shared<DrivenClock>();
  const auto t0 = clock->Now();
  std::stop_source run;
  std::jthread forever([&] { SleepUntil(run.get_token(), time_point::max(), *clock); });
  ASSERT_TRUE(clock->WaitForWaiters(1));
  recorder<time_point> ticks;
  {
    auto pump = clock->AdvanceWhenParked(2);
    std::jthread ticking([&] {
      Ticker tick(1h, clock);
      for (int i = 0; i < 5 && tick.Wait({}); ++i) ticks.add(clock->Now());
    });
    ASSERT_TRUE(ticks.WaitFor(5));
  }
  EXPECT_EQ(ticks.All(), (std::vector<time_point>{t0 + 1h, t0 + 2h, t0 + 3h, t0 + 4h, t0 + 5h}));
  auto pump = clock->AdvanceWhenParked(1);
  EXPECT_FALSE(clock->WaitForWaiters(2, 20ms));
  EXPECT_EQ(clock->Now(), t0 + 5h) << "no deadline to move to";
  run.request_stop();
}

}  // namespace
}  // namespace corvane::testkit
