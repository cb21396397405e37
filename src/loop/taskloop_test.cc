#include "loop/taskloop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testkit/drivenclock.h"

namespace corvane::loop {
namespace {

using namespace std::chrono_literals;

// waitForHost returns once the host has run everything posted to it before the call.
void waitForHost(EventLoop& host) {
  std::promise<void> done;
  host.Post([&] { done.set_value(); });
  done.get_future().wait();
}

// The task's timers wake its host on the host's clock: a driven host parks at the task's
// earliest timer. Timers run in deadline order (equal deadlines in the order set), posts from
// other threads in the order posted, and a timer set for "now" on the next round.
TEST(TaskLoop, TimersOnItsClockAndPostsInOrder) {
  auto clock = std::make_shared<testkit::DrivenClock>();
  auto host = std::make_shared<EventLoop>(clock);
  host->Start();
  TaskLoop l(clock, host);
  std::vector<std::string> seen;  // the host's thread only
  auto t0 = clock->Now();
  l.At(t0 + 30ms, [&] { seen.push_back("c@30"); });
  l.At(t0 + 10ms, [&] { seen.push_back("a@10"); });
  l.At(t0 + 10ms, [&] { seen.push_back("b@10"); });
  auto gone = l.At(t0 + 20ms, [&] { seen.push_back("cancelled"); });
  EXPECT_TRUE(l.Cancel(gone));
  EXPECT_FALSE(l.Cancel(gone));

  l.Begin();
  ASSERT_TRUE(clock->WaitForWaiters(1));
  EXPECT_EQ(clock->Deadlines().front(), t0 + 10ms);
  clock->Advance(10ms);
  ASSERT_TRUE(clock->WaitForWaiters(1));
  EXPECT_EQ(clock->Deadlines().front(), t0 + 30ms);  // the cancelled one does not wake it

  for (int i = 0; i < 3; ++i) l.Post([&, i] { seen.push_back("post" + std::to_string(i)); });
  l.Post([&] { l.After(0ms, [&] { seen.push_back("now"); }); });
  waitForHost(*host);
  waitForHost(*host);
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(20ms);
  std::promise<void> last;
  l.At(t0 + 30ms, [&] { last.set_value(); });
  waitForHost(*host);
  ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  l.End();
  EXPECT_EQ(seen,
            (std::vector<std::string>{"a@10", "b@10", "post0", "post1", "post2", "now", "c@30"}));
  host->Stop();
}

// Once ended, what was posted or set is let go unrun, and later posts are dropped.
TEST(TaskLoop, EndsAndDropsTheRest) {
  auto host = std::make_shared<EventLoop>();
  host->Start();
  TaskLoop l(RealClock(), host);
  auto held = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  l.After(1h, [held, &ran] { ++ran; });
  std::promise<void> first;
  l.Post([&] {
    ++ran;
    first.set_value();
  });
  l.Begin();
  first.get_future().wait();
  l.End();
  int before = ran;
  l.Post([held, &ran] { ++ran; });
  waitForHost(*host);
  EXPECT_EQ(ran, before);
  EXPECT_EQ(before, 1);
  EXPECT_EQ(held.use_count(), 1);  // nothing the task kept still holds it
  host->Stop();
}

// The task's callbacks run on the host's thread, none before Begin, in the order a loop of
// its own would run them: due timers before what was posted by then, posts in order, and a timer
// set for "now" on the next round.
TEST(TaskLoop, HostedRunsOnTheHostInOrder) {
  auto clock = std::make_shared<testkit::DrivenClock>();
  auto host = std::make_shared<EventLoop>(clock);
  host->Start();
  TaskLoop l(clock, host);
  std::atomic<bool> running{false};
  std::vector<std::string> seen;  // the host's thread only, once begun
  auto note = [&](std::string what) {
    EXPECT_TRUE(host->InLoop()) << what;
    EXPECT_TRUE(running.load()) << what << " ran before Begin";
    seen.push_back(std::move(what));
  };
  auto t0 = clock->Now();
  l.At(t0 + 40ms, [&] { note("b@40"); });
  l.At(t0 + 20ms, [&] { note("a@20"); });
  auto gone = l.At(t0 + 30ms, [&] { note("cancelled"); });
  EXPECT_TRUE(l.Cancel(gone));
  l.Post([&] { note("post0"); });
  std::promise<void> stop;
  l.At(t0 + 60ms, [&] {
    note("c@60");
    stop.set_value();
  });
  waitForHost(*host);  // nothing may have run yet

  running = true;
  l.Begin();
  std::promise<void> begun;
  l.Post([&] {
    note("post1");
    l.After(0ms, [&] { note("now"); });
    begun.set_value();
  });
  begun.get_future().wait();
  for (int i = 0; i < 3; ++i) {
    waitForHost(*host);  // a post wakes the host, which then sees the clock moved
    waitForHost(*host);
    clock->Advance(20ms);
  }
  ASSERT_EQ(stop.get_future().wait_for(10s), std::future_status::ready);
  l.End();
  EXPECT_EQ(seen, (std::vector<std::string>{"post0", "post1", "now", "a@20", "b@40", "c@60"}));
  host->Stop();
}

// Once End has returned, nothing of the task runs, even with posts and timers of it still queued
// on the host; what it held is let go, and the host outlives the task.
TEST(TaskLoop, NothingRunsOnceEndReturns) {
  auto host = std::make_shared<EventLoop>();
  host->Start();
  auto held = std::make_shared<int>(0);
  std::atomic<bool> returned{false};
  std::atomic<int> late{0}, ran{0};
  {
    TaskLoop l(RealClock(), host);
    std::function<void()> again = [&] {
      ++ran;
      if (returned) ++late;
      l.After(0ms, again);  // a timer that keeps the task busy until the end
    };
    l.After(0ms, again);
    l.After(1h, [held] {});
    l.Begin();
    std::jthread poster([&] {
      for (int i = 0; i < 2000 && !returned; ++i)
        l.Post([&, held] {
          ++ran;
          if (returned) ++late;
        });
    });
    while (ran < 100) std::this_thread::sleep_for(1ms);
    l.End();
    returned = true;
    poster.join();
    waitForHost(*host);
    EXPECT_EQ(held.use_count(), 1);  // nothing the task kept still holds it
  }
  waitForHost(*host);  // the task is gone; its turns still queued find nothing
  EXPECT_EQ(late, 0);
  host->Stop();
}

}  // namespace
}  // namespace corvane::loop
