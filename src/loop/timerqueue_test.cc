#include "loop/timerqueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvane::loop {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0{};

// Timers due together run in the order they were set, also after the sweep of cancelled
// entries has rebuilt the heap; Next skips what was cancelled.
TEST(TimerQueue, EqualDeadlinesKeepTheirOrderThroughASweep) {
  TimerQueue q;
  std::vector<int> ran;
  std::vector<TimerQueue::Id> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(q.Add(t0 + 10ms, [&ran, i] { ran.push_back(i); }));
  q.Add(t0 + 20ms, [&ran] { ran.push_back(-1); });
  // Cancelling every timer but each seventh leaves far more dead entries than live ones.
  std::vector<int> kept;
  for (int i = 0; i < 200; ++i) {
    if (i % 7 == 0)
      kept.push_back(i);
    else
      EXPECT_TRUE(q.Cancel(ids[i]));
  }
  EXPECT_EQ(q.Size(), kept.size() + 1);
  EXPECT_EQ(q.Next(), t0 + 10ms);
  q.RunDue(t0 + 15ms);
  EXPECT_EQ(ran, kept);
  EXPECT_EQ(q.Next(), t0 + 20ms);
  q.RunDue(t0 + 20ms);
  EXPECT_EQ(ran.back(), -1);
  EXPECT_EQ(q.Next(), std::nullopt);
  EXPECT_EQ(q.Size(), 0u);
}

// What callbacks do to the queue while a round runs: a due timer cancelled by an earlier one
// does not run, a timer cannot cancel itself or one that ran, a cancel that sweeps the heap does
// not disturb the round, a stop ends the round with the rest kept, and a timer set for now waits
// for the next round.
TEST(TimerQueue, CallbacksCancelAndSetDuringARound) {
  TimerQueue q;
  std::vector<std::string> ran;
  std::vector<TimerQueue::Id> later;
  for (int i = 0; i < 100; ++i) later.push_back(q.Add(t0 + 1h, [&] { ran.push_back("later"); }));
  TimerQueue::Id a = 0, c = 0, self = 0;
  bool stop = false;
  a = q.Add(t0 + 5ms, [&] {
    ran.push_back("a");
    EXPECT_TRUE(q.Cancel(c));                         // due in this round, not run yet
    for (auto id : later) EXPECT_TRUE(q.Cancel(id));  // sweeps the heap mid-round
  });
  q.Add(t0 + 5ms, [&] {
    ran.push_back("b");
    EXPECT_FALSE(q.Cancel(a));  // ran already
    q.Add(t0 + 10ms, [&] {
      ran.push_back("set-now");
      q.Add(t0 + 10ms, [&] { ran.push_back("again"); });  // sets itself again: next round
    });
  });
  c = q.Add(t0 + 5ms, [&] { ran.push_back("c"); });
  self = q.Add(t0 + 8ms, [&] {
    ran.push_back("self");
    EXPECT_FALSE(q.Cancel(self));
  });
  q.Add(t0 + 9ms, [&] {
    ran.push_back("stop");
    stop = true;
  });
  q.Add(t0 + 9ms, [&] { ran.push_back("after-stop"); });
  auto stopped = [&] { return stop; };

  q.RunDue(t0 + 10ms, stopped);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "self", "stop"}));
  EXPECT_FALSE(q.Cancel(c));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Next(), t0 + 9ms);

  q.RunDue(t0 + 10ms);
  EXPECT_EQ(ran.size(), 6u);
  EXPECT_EQ(ran[4], "after-stop");
  EXPECT_EQ(ran[5], "set-now");
  q.RunDue(t0 + 10ms);
  EXPECT_EQ(ran.back(), "again");
  EXPECT_EQ(q.Size(), 0u);
}

// A timer set during a round for a deadline earlier than the round's remaining timers waits for
// the next round without holding those back.
TEST(TimerQueue, ATimerSetEarlierDuringARoundHoldsNoneBack) {
  TimerQueue q;
  std::vector<std::string> ran;
  q.Add(t0 + 5ms, [&] {
    ran.push_back("first");
    q.Add(t0 + 1ms, [&] { ran.push_back("set-earlier"); });
  });
  q.Add(t0 + 6ms, [&] { ran.push_back("second"); });
  q.RunDue(t0 + 10ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(q.Next(), t0 + 1ms);
  q.RunDue(t0 + 10ms);
  EXPECT_EQ(ran.back(), "set-earlier");
  EXPECT_EQ(q.Size(), 0u);
}

}  // namespace
}  // namespace corvane::loop
