/*
 * Tests the loop with real threads and socket pairs, and with a hand-driven clock where timer
 * order must not depend on real time. Once a loop has started, the tests reach its state through
 * onLoop, which posts a function and waits for its result. Posting also wakes the loop, which runs
 * due timers before posted work, so even a call that does nothing lets an advanced clock take
 * effect.
 */
#include "loop/eventloop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "testkit/drivenclock.h"
#include "testkit/testkit.h"

namespace corvane::loop {
namespace {

using namespace std::chrono_literals;

// onLoop runs fn on the loop's thread and waits for it.
template <typename Fn>
auto onLoop(EventLoop& loop, Fn fn) {
  // Capturing the task by reference works because get() blocks until it has run. So this must not
  // be called on the loop's own thread, which would wait for itself, nor after Stop, when Post
  // drops the function and get() never returns.
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto got = task.get_future();
  loop.Post([&] { task(); });
  return got.get();
}

TEST(EventLoop, TimersRunInDeadlineOrderAndCancelledOnesNever) {
  // Deadlines in ms from the start, out of order, two alike (run in the order set), two
  // cancelled.
  struct timer {
    int at;
    int name;
    bool cancel;
  } table[] = {{30, 3, false}, {10, 1, false}, {20, 2, false}, {15, 9, true},
               {30, 4, false}, {0, 0, false},  {25, 8, true}};
  auto clock = std::make_shared<testkit::DrivenClock>();
  EventLoop loop(clock);
  std::mutex mu;
  std::vector<int> ran;
  auto start = clock->Now();
  for (const auto& t : table) {
    auto id = loop.At(start + std::chrono::milliseconds(t.at), [&, n = t.name] {
      std::scoped_lock hold(mu);
      ran.push_back(n);
    });
    if (t.cancel) {
      EXPECT_TRUE(loop.Cancel(id));
    }
  }
  EXPECT_FALSE(loop.Cancel(12345));
  loop.Start();
  auto seen = [&] {
    std::scoped_lock hold(mu);
    return ran;
  };
  // Only what is due on the clock runs; the loop notices a moved clock at its next wake-up.
  onLoop(loop, [] { return 0; });
  EXPECT_EQ(seen(), std::vector<int>{0});
  // The clock now stands at 20 ms: names 1 and 2 are due, while 9, at 15 ms, was cancelled.
  clock->Advance(20ms);
  onLoop(loop, [] { return 0; });
  EXPECT_EQ(seen(), (std::vector<int>{0, 1, 2}));
  // At 120 ms everything left is due; the two set for 30 ms run as 3 then 4, and 8 was cancelled.
  clock->Advance(100ms);
  onLoop(loop, [] { return 0; });
  EXPECT_EQ(seen(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(onLoop(loop, [&] { return loop.Timers(); }), 0u);
}

TEST(EventLoop, WaitsOnTheRealClockForTheEarliestTimer) {
  EventLoop loop;
  loop.Start();
  std::promise<std::chrono::steady_clock::time_point> fired;
  auto start = std::chrono::steady_clock::now();
  onLoop(loop, [&] {
    // Set first but due last, so the loop has to wait for the earliest deadline and not for the
    // first one set.
    loop.After(10s, [] {});
    return loop.After(50ms, [&] { fired.set_value(std::chrono::steady_clock::now()); });
  });
  auto at = fired.get_future().get();
  EXPECT_GE(at - start, 50ms);
  EXPECT_LT(at - start, 50ms + testkit::Late);
}

TEST(EventLoop, PostsFromManyThreadsAllRunOnTheLoopInEachThreadsOrder) {
  constexpr int threads = 8, each = 2000;
  EventLoop loop;
  loop.Start();
  std::vector<int> last(threads, -1);  // touched by the loop's thread only
  std::atomic<int> outOfOrder{0}, offLoop{0}, count{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < each; ++i)
        loop.Post([&, t, i] {
          if (!loop.InLoop()) ++offLoop;
          // With last starting at -1, post 0 of a thread fits, and a lost or swapped post breaks
          // the chain.
          if (last[t] != i - 1) ++outOfOrder;
          last[t] = i;
          ++count;
        });
    });
  for (auto& p : posters) p.join();
  // Queued after all posters have been joined, so it runs behind their 16000 posts and the
  // counters are final.
  onLoop(loop, [] { return 0; });
  EXPECT_EQ(count.load(), threads * each);
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_EQ(offLoop.load(), 0);
}

TEST(EventLoop, WatchesSeeTheirEventsAndNothingAfterUnwatch) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  EventLoop loop;
  loop.Start();
  std::promise<std::string> got;
  std::atomic<int> calls{0};
  onLoop(loop, [&] {
    loop.Watch(sv[0], EPOLLIN, [&](std::uint32_t ev) {
      ++calls;
      char buf[16];
      auto n = ::read(sv[0], buf, sizeof buf);
      EXPECT_TRUE(ev & EPOLLIN);
      // run() holds the callback by shared pointer during the call, so the captures used below
      // outlive the erased watch.
      loop.Unwatch(sv[0]);  // from its own callback
      got.set_value(std::string(buf, n > 0 ? n : 0));
    });
    return 0;
  });
  ASSERT_EQ(::write(sv[1], "hi", 2), 2);
  EXPECT_EQ(got.get_future().get(), "hi");
  ASSERT_EQ(::write(sv[1], "again", 5), 5);
  // The first call may run in a round whose wait ended before the write. The second is posted
  // after the first has run, so its round polls epoll with the data already there.
  onLoop(loop, [] { return 0; });
  onLoop(loop, [] { return 0; });
  EXPECT_EQ(calls.load(), 1);
  ::close(sv[0]);
  ::close(sv[1]);
}

// A descriptor unwatched as it closes is gone from epoll with the close: its number, reused at
// once, can be watched again, and only the new watch sees events.
TEST(EventLoop, UnwatchClosingLetsTheNumberBeWatchedAgain) {
  EventLoop loop;
  loop.Start();
  std::atomic<int> oldCalls{0};
  std::promise<std::string> got;
  int peer = -1, reused = -1;
  // All of this is one callback, so the loop cannot poll between the steps and the old watch's
  // pending event is never gathered.
  onLoop(loop, [&] {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    loop.Watch(sv[0], EPOLLIN, [&](std::uint32_t) { ++oldCalls; });
    EXPECT_EQ(::write(sv[1], "x", 1), 1);  // readable, never read
    loop.UnwatchClosing(sv[0]);
    ::close(sv[0]);
    ::close(sv[1]);
    int again[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, again), 0);
    EXPECT_EQ(again[0], sv[0]);  // the lowest free number
    EXPECT_FALSE(loop.Watched(again[0]));
    int fd = again[0];
    loop.Watch(fd, EPOLLIN, [&, fd](std::uint32_t) {
      char buf[16];
      auto n = ::read(fd, buf, sizeof buf);
      loop.Unwatch(fd);
      got.set_value(std::string(buf, n > 0 ? n : 0));
    });
    peer = again[1];
    reused = fd;
    return 0;
  });
  ASSERT_EQ(::write(peer, "new", 3), 3);
  EXPECT_EQ(got.get_future().get(), "new");
  onLoop(loop, [] { return 0; });
  EXPECT_EQ(oldCalls.load(), 0);
  loop.Stop();
  ::close(reused);
  ::close(peer);
}

TEST(EventLoop, StopRunsNothingAfterItReturns) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  auto loop = std::make_unique<EventLoop>();
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
  auto mark = [&] {
    if (stopped.load()) ++late;
  };
  // A readable socket that is never drained, timers due now and later, and a stream of posts:
  // the loop is busy when Stop comes.
  loop->Watch(sv[0], EPOLLIN, [&](std::uint32_t) { mark(); });
  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  // Twenty timers for each millisecond from 0 to 49, so a Stop after about 20 ms should find some
  // still pending.
  for (int i = 0; i < 1000; ++i) loop->After(std::chrono::milliseconds(i % 50), mark);
  loop->Start();
  std::jthread poster([&](std::stop_token st) {
    while (!st.stop_requested()) loop->Post(mark);
  });
  std::this_thread::sleep_for(20ms);
  loop->Stop();
  stopped = true;
  // Outlasts the last deadline, 49 ms, while the poster keeps offering work: a callback that still
  // ran would be counted in late.
  std::this_thread::sleep_for(100ms);
  poster.request_stop();
  // The poster uses the loop until it is joined, so this must come before the reset.
  poster.join();
  loop->Post(mark);  // dropped
  loop.reset();
  EXPECT_EQ(late.load(), 0);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(EventLoop, StopFromACallbackEndsTheLoop) {
  EventLoop loop;
  std::atomic<int> after{0};
  // Stop cannot join the thread it is called on, so the join is left to the destructor. The
  // stopping flag has to hold back the second timer.
  loop.After(0ms, [&] { loop.Stop(); });
  loop.After(0ms, [&] { ++after; });
  loop.Start();
  std::this_thread::sleep_for(50ms);
  loop.Post([&] { ++after; });
  EXPECT_EQ(after.load(), 0);
}

TEST(EventLoop, TwentyThousandTimersRunInOrderWithHalfCancelled) {
  constexpr int n = 20000;
  auto clock = std::make_shared<testkit::DrivenClock>();
  EventLoop loop(clock);
  std::mt19937 rng(7);
  std::vector<int> ran;  // deadlines in the order they ran; the loop's thread only
  std::vector<EventLoop::TimerId> ids;
  auto start = clock->Now();
  for (int i = 0; i < n; ++i) {
    int at = static_cast<int>(rng() % 100000);
    ids.push_back(loop.At(start + std::chrono::milliseconds(at), [&, at] { ran.push_back(at); }));
  }
  // Cancels the even indexes, which leaves 10000 timers.
  for (int i = 0; i < n; i += 2) EXPECT_TRUE(loop.Cancel(ids[i]));
  const int kept = n / 2;
  loop.Start();
  // 100 s is 100000 ms, just past the largest possible deadline of 99999 ms, so no kept timer is
  // left waiting.
  clock->Advance(100s);
  EXPECT_EQ(onLoop(loop, [&] { return ran.size(); }), static_cast<size_t>(kept));
  EXPECT_TRUE(onLoop(loop, [&] { return std::is_sorted(ran.begin(), ran.end()); }));
}

}  // namespace
}  // namespace corvane::loop
