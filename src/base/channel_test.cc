#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/loopthread.h"
#include "base/ticker.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// blockedCall runs a call that should block on a task of its own. Blocked() waits for the task to
// reach the call and then checks it has not returned a moment later, so that what the test does
// next (a cancellation, making room) meets a waiter inside its wait rather than one that has not
// started yet. Returned() waits for the call to end, up to a bound.
class blockedCall {
 public:
  explicit blockedCall(std::function<void()> call)
      : task([this, call = std::move(call)] {
          set(started);
          call();
          set(done);
        }) {}

  // Blocked is false when the call was not entered within 10 s or had returned 50 ms later.
  bool Blocked() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return started; })) return false;
    return !cv.wait_for(lock, 50ms, [&] { return done; });
  }
  bool Returned(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return done; });
  }

 private:
  void set(bool& flag) {
    std::scoped_lock lock(mu);
    flag = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool started = false, done = false;  // guarded by mu
  std::jthread task;                   // last: joined before the members it uses go
};

TEST(Channel, FIFOWithManyProducersAndConsumers) {
  Channel<int> ch(4);
  std::stop_source run;
  constexpr int perProducer = 500;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 3; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < perProducer; ++i) ch.Send(p * perProducer + i);
    });
  std::atomic<long> sum = 0;
  std::atomic<int> count = 0;
  std::vector<std::jthread> consumers;
  for (int c = 0; c < 2; ++c)
    consumers.emplace_back([&] {
      while (auto v = ch.Receive(run.get_token())) {
        sum += *v;
        if (++count == 3 * perProducer) run.request_stop();
      }
    });
  producers.clear();
  consumers.clear();
  EXPECT_EQ(count, 3 * perProducer);
  EXPECT_EQ(sum, long(3 * perProducer) * (3 * perProducer - 1) / 2);
}

TEST(Channel, OrderIsKeptForOneProducer) {
  Channel<int> ch(3);
  ch.Send(1);
  ch.Send(2);
  ch.Send(3);
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(*ch.TryReceive(), 1);
  EXPECT_EQ(*ch.TryReceive(), 2);
  EXPECT_EQ(*ch.TryReceive(), 3);
  EXPECT_FALSE(ch.TryReceive());
}

// The places form a ring that grows on demand: growing while the values wrap around its end must
// keep them in order, and values still queued when the channel goes are destroyed with it (the
// sanitizer builds see a leak otherwise).
TEST(Channel, RingGrowsAndWrapsKeepingOrder) {
  for (std::size_t capacity : {std::size_t{40}, std::numeric_limits<std::size_t>::max()}) {
    Channel<std::unique_ptr<std::string>> ch(capacity);
    int next = 0, want = 0;
    auto put = [&](int n) {
      for (int i = 0; i < n; ++i)
        ASSERT_TRUE(ch.TrySend(std::make_unique<std::string>(std::to_string(next++))));
    };
    auto take = [&](int n) {
      for (int i = 0; i < n; ++i) {
        auto v = ch.TryReceive();
        ASSERT_TRUE(v);
        EXPECT_EQ(**v, std::to_string(want++)) << "capacity " << capacity;
      }
    };
    // Fill the first ring, move its start, then grow twice while the values wrap.
    put(16);
    take(10);
    put(20);
    take(3);
    put(17);
    EXPECT_EQ(ch.Size(), std::size_t{40});
    if (capacity == 40) {
      EXPECT_FALSE(ch.TrySend(std::make_unique<std::string>("over")));
    }
    std::vector<std::unique_ptr<std::string>> batch;
    EXPECT_EQ(ch.TryReceiveUpTo(25, batch), std::size_t{25});
    for (const auto& v : batch) EXPECT_EQ(*v, std::to_string(want++));
    put(20);
    take(30);
    put(5);  // left queued
  }
}

TEST(Channel, SendWaitsWhileFull) {
  Channel<int> ch(1);
  ch.Send(1);
  // The producer cannot finish before room is made; taking one value lets it through.
  blockedCall producer([&] { ch.Send(2); });
  EXPECT_TRUE(producer.Blocked()) << "Send returned while the channel was full";
  EXPECT_EQ(ch.Size(), 1u);
  EXPECT_EQ(*ch.Receive({}), 1);
  EXPECT_TRUE(producer.Returned(10s)) << "Send did not return once room was made";
  EXPECT_EQ(ch.ReceiveUntil({}, std::chrono::steady_clock::now() + 10s), std::optional<int>(2));
}

TEST(Channel, CapacityZeroIsAHandOver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));
  std::atomic<bool> sent = false;
  std::jthread producer([&] {
    ch.Send(7);
    sent = true;
  });
  auto v = ch.Receive({});
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  producer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(Channel, ReceiveEndsOnCancellation) {
  Channel<int> ch(2);
  std::stop_source run;
  blockedCall consumer([&] { EXPECT_FALSE(ch.Receive(run.get_token())); });
  EXPECT_TRUE(consumer.Blocked()) << "Receive returned from an empty channel";
  run.request_stop();
  if (!consumer.Returned(10s)) {
    ADD_FAILURE() << "cancellation did not wake the waiting Receive";
    ch.Send(0);  // lets it go, so that the test ends
  }
  EXPECT_FALSE(ch.Receive(run.get_token()));
}

TEST(Channel, ReceiveUntilTimesOutOrTakes) {
  Channel<int> ch(2);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ch.ReceiveUntil({}, start + 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  ch.Send(3);
  EXPECT_EQ(*ch.ReceiveUntil({}, std::chrono::system_clock::now() + 1h), 3);
}

TEST(Channel, ReceiveUpToTakesInOrderAndAppends) {
  Channel<int> ch(5);
  for (int i = 1; i <= 5; ++i) ch.Send(i);
  std::vector<int> out = {0};
  EXPECT_EQ(ch.TryReceiveUpTo(0, out), 0u);
  EXPECT_EQ(ch.ReceiveUpTo({}, std::chrono::steady_clock::now() + 1h, 0, out), 0u);
  EXPECT_EQ(ch.TryReceiveUpTo(2, out), 2u);
  EXPECT_EQ(ch.ReceiveUpTo({}, std::chrono::steady_clock::now() + 1h, 10, out), 3u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_EQ(ch.TryReceiveUpTo(10, out), 0u);
  // The places are free again: a full channel's worth goes in without waiting.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ch.TrySend(i));
}

TEST(Channel, ReceiveUpToWaitsTimesOutOrIsCancelled) {
  Channel<int> ch(2);
  std::vector<int> out;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.ReceiveUpTo({}, start + 20ms, 4, out), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  // Cancelled well before its deadline, it returns well before it too.
  std::stop_source run;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  blockedCall consumer([&] {
    std::vector<int> got;
    EXPECT_EQ(ch.ReceiveUpTo(run.get_token(), deadline, 4, got), 0u);
  });
  EXPECT_TRUE(consumer.Blocked());
  run.request_stop();
  EXPECT_TRUE(consumer.Returned(30s)) << "cancellation did not wake the waiting ReceiveUpTo";

  std::jthread producer([&] { ch.Send(9); });
  EXPECT_EQ(ch.ReceiveUpTo({}, std::chrono::steady_clock::now() + 1h, 4, out), 1u);
  EXPECT_EQ(out, std::vector<int>{9});
}

// One batch frees several places at once: every sender waiting for one must get through, not
// just the first to be woken.
TEST(Channel, ReceiveUpToWakesEveryWaitingSender) {
  Channel<int> ch(3);
  for (int i = 0; i < 3; ++i) ch.Send(i);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, done = 0;  // guarded by mu
  std::vector<std::jthread> producers;
  for (int p = 0; p < 3; ++p)
    producers.emplace_back([&, p] {
      {
        std::scoped_lock lock(mu);
        ++started;
        cv.notify_all();
      }
      ch.Send(10 + p);
      std::scoped_lock lock(mu);
      ++done;
      cv.notify_all();
    });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started == 3; }));
  }
  std::vector<int> out;
  std::size_t taken = 0;
  // Each producer may not have reached its wait yet; keep taking until all three are through.
  bool allDone = false;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !allDone && std::chrono::steady_clock::now() < until;) {
    if (taken < 3) taken += ch.TryReceiveUpTo(3 - taken, out);
    std::unique_lock lock(mu);
    allDone = cv.wait_for(lock, 10ms, [&] { return done == 3; });
  }
  EXPECT_TRUE(allDone);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));
  while (ch.TryReceive()) {
  }  // lets a stuck producer go on failure
}

TEST(Channel, ReceiveUpToTakesAHandOver) {
  Channel<int> ch(0);
  std::atomic<bool> sent = false;
  std::jthread producer([&] {
    ch.Send(7);
    sent = true;
  });
  std::vector<int> out;
  EXPECT_EQ(ch.ReceiveUpTo({}, std::chrono::steady_clock::now() + 10s, 5, out), 1u);
  producer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(out, std::vector<int>{7});
}

TEST(Channel, ReceiveUpToKeepsEachProducersOrder) {
  Channel<int> ch(8);
  constexpr int producers = 3, perProducer = 2000;
  std::vector<std::jthread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < perProducer; ++i) ch.Send(p * perProducer + i);
    });
  std::vector<int> next(producers, 0);
  std::vector<int> out;
  int got = 0;
  bool inOrder = true;
  // Takes everything even after a fault, so that no producer is left waiting.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (got < producers * perProducer && std::chrono::steady_clock::now() < until) {
    out.clear();
    ch.ReceiveUpTo({}, until, 5, out);
    EXPECT_LE(out.size(), 5u);
    for (int v : out) {
      int p = v / perProducer;
      if (inOrder && v % perProducer != next[p]) {
        ADD_FAILURE() << "producer " << p << ": got " << v % perProducer << ", want " << next[p];
        inOrder = false;
      }
      next[p] = v % perProducer + 1;
      ++got;
    }
  }
  EXPECT_EQ(got, producers * perProducer);
}

TEST(Ticker, FirstTickOnePeriodAfterStartAndAtMostOnePending) {
  auto t0 = RealClock()->Now();
  Ticker t(10s, t0);
  EXPECT_EQ(t.Next(), t0 + 10s);
  EXPECT_FALSE(t.Take(t0 + 9s));
  EXPECT_TRUE(t.Take(t0 + 10s));
  EXPECT_EQ(t.Next(), t0 + 20s);
  // Late by three periods: one tick only, then the next multiple ahead.
  EXPECT_TRUE(t.Take(t0 + 55s));
  EXPECT_FALSE(t.Take(t0 + 55s));
  EXPECT_EQ(t.Next(), t0 + 60s);
}

TEST(Ticker, WaitFiresAndStopsOnCancellation) {
  Ticker t(5ms);
  EXPECT_TRUE(t.Wait({}));
  // The tick is a minute away: cancelled before it, Wait must return well before it.
  std::stop_source run;
  Ticker slow(60s);
  blockedCall waiter([&] { EXPECT_FALSE(slow.Wait(run.get_token())); });
  EXPECT_TRUE(waiter.Blocked());
  run.request_stop();
  EXPECT_TRUE(waiter.Returned(30s)) << "cancellation did not wake the waiting Ticker";
}

TEST(SleepUntil, ReturnsFalseWhenCancelled) {
  std::stop_source run;
  EXPECT_TRUE(SleepFor(run.get_token(), 1ms));
  {
    blockedCall sleeper([&] { EXPECT_FALSE(SleepFor(run.get_token(), 60s)); });
    EXPECT_TRUE(sleeper.Blocked());
    run.request_stop();
    EXPECT_TRUE(sleeper.Returned(30s)) << "cancellation did not wake the sleeper";
  }
  EXPECT_FALSE(SleepFor(run.get_token(), 0ms));
}

// A sender on a loop cannot wait for room: TrySendFrom leaves what found no room with it, and
// the room listener tells it once the reader has made some, once per refusal and never before.
TEST(ChannelTest, RoomListenerRunsOnceRoomIsMadeAfterARefusal) {
  Channel<std::string> ch(2);
  int told = 0;
  ch.SetRoomListener([&] { ++told; });
  std::string v = "a";
  ASSERT_TRUE(ch.TrySendFrom(v));
  ASSERT_TRUE(ch.TrySend("b"));
  ASSERT_TRUE(ch.TryReceive());
  EXPECT_EQ(told, 0) << "no send was refused";
  ASSERT_TRUE(ch.TrySend("c"));
  v = "held";
  EXPECT_FALSE(ch.TrySendFrom(v));
  EXPECT_EQ(v, "held") << "a refused value stays the sender's";
  EXPECT_FALSE(ch.TrySendFrom(v));
  std::vector<std::string> out;
  EXPECT_EQ(ch.TryReceiveUpTo(2, out), 2u);
  EXPECT_EQ(told, 1) << "two refusals before the room: one call";
  ASSERT_TRUE(ch.TrySendFrom(v));
  EXPECT_TRUE(v.empty()) << "moved once put";
  ASSERT_TRUE(ch.TryReceive());
  EXPECT_EQ(told, 1);
  ch.SetRoomListener({});
  ASSERT_TRUE(ch.TrySend("d"));
  ASSERT_TRUE(ch.TrySend("e"));
  EXPECT_FALSE(ch.TrySend("f"));
  ASSERT_TRUE(ch.TryReceive());
  EXPECT_EQ(told, 1) << "a removed listener is not called";
}

#ifdef CORVANE_LOOP_CHECKS
// Every wait that could hold a loop for good ends the process on a loop thread, even when it
// would not have waited this time, so that the tests meet it.
TEST(LoopThreadDeathTest, AWaitOnALoopThreadAborts) {
  Channel<int> ch(4);
  EXPECT_DEATH(
      {
        LoopTurn turn;
        ch.Send(1);
      },
      "Channel::Send would wait on a loop thread");
  EXPECT_DEATH(
      {
        LoopTurn turn;
        SleepFor({}, 1ms);
      },
      "a clock wait would wait on a loop thread");
  ch.Send(1);  // elsewhere it may
  LoopTurn turn;
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_TRUE(ch.TryReceive());
}
#endif

}  // namespace
}  // namespace corvane
