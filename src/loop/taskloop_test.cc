#include "loop/taskloop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testkit/drivenclock.h"

namespace corvane::loop {
namespace {

using namespace std::chrono_literals;

// The loop parks on a driven clock at its earliest timer, runs timers in deadline order (equal
// deadlines in the order set), and posts from other threads in the order posted.
TEST(TaskLoop, TimersOnItsClockAndPostsInOrder) {
  auto clock = std::make_shared<testkit::DrivenClock>();
  TaskLoop l(clock);
  std::vector<std::string> seen;  // the loop's thread only
  auto t0 = clock->Now();
  l.At(t0 + 30ms, [&] { seen.push_back("c@30"); });
  l.At(t0 + 10ms, [&] { seen.push_back("a@10"); });
  l.At(t0 + 10ms, [&] { seen.push_back("b@10"); });
  auto gone = l.At(t0 + 20ms, [&] { seen.push_back("cancelled"); });
  EXPECT_TRUE(l.Cancel(gone));
  EXPECT_FALSE(l.Cancel(gone));

  std::stop_source stop;
  std::jthread runner([&] { l.Run(stop.get_token()); });
  ASSERT_TRUE(clock->WaitForWaiters(1));
  EXPECT_EQ(clock->Deadlines().front(), t0 + 10ms);
  clock->Advance(10ms);
  ASSERT_TRUE(clock->WaitForWaiters(1));
  EXPECT_EQ(clock->Deadlines().front(), t0 + 30ms);  // the cancelled one does not wake it

  for (int i = 0; i < 3; ++i) l.Post([&, i] { seen.push_back("post" + std::to_string(i)); });
  // A timer set from the loop for "now" runs on its next round, not inside this one.
  l.Post([&] { l.After(0ms, [&] { seen.push_back("now"); }); });
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(20ms);
  ASSERT_TRUE(clock->WaitForWaiters(1));
  l.Post([&] { stop.request_stop(); });
  runner.join();
  EXPECT_EQ(seen,
            (std::vector<std::string>{"a@10", "b@10", "post0", "post1", "post2", "now", "c@30"}));
}

// Once Run has ended, what was posted or set is let go unrun, and later posts are dropped.
TEST(TaskLoop, EndsOnStopAndDropsTheRest) {
  TaskLoop l;
  auto held = std::make_shared<int>(0);
  int ran = 0;
  l.After(1h, [held, &ran] { ++ran; });
  std::jthread runner([&] { l.Run({}); });
  l.Post([&] {
    ++ran;
    l.Stop();
  });
  l.Post([held, &ran] { ++ran; });  // may be dropped, or run before the stop is seen
  runner.join();
  int before = ran;
  l.Post([held, &ran] { ++ran; });
  EXPECT_EQ(ran, before);
  EXPECT_GE(before, 1);
  EXPECT_EQ(held.use_count(), 1);  // nothing the loop kept still holds it
}

}  // namespace
}  // namespace corvane::loop
