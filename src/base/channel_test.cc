#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/ticker.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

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

TEST(Channel, SendWaitsWhileFull) {
  Channel<int> ch(1);
  ch.Send(1);
  std::atomic<bool> sent = false;
  std::jthread producer([&] {
    ch.Send(2);
    sent = true;
  });
  // The producer cannot finish before room is made; taking one value lets it through.
  EXPECT_FALSE(sent);
  EXPECT_EQ(*ch.Receive({}), 1);
  producer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(*ch.TryReceive(), 2);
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
  std::jthread consumer([&] { EXPECT_FALSE(ch.Receive(run.get_token())); });
  run.request_stop();
  consumer.join();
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

TEST(Ticker, FirstTickOnePeriodAfterStartAndAtMostOnePending) {
  auto t0 = Ticker::Clock::now();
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
  std::stop_source run;
  Ticker slow(1h);
  std::jthread waiter([&] { EXPECT_FALSE(slow.Wait(run.get_token())); });
  run.request_stop();
}

TEST(SleepUntil, ReturnsFalseWhenCancelled) {
  std::stop_source run;
  EXPECT_TRUE(SleepFor(run.get_token(), 1ms));
  std::jthread sleeper([&] { EXPECT_FALSE(SleepFor(run.get_token(), 1h)); });
  run.request_stop();
  sleeper.join();
  EXPECT_FALSE(SleepFor(run.get_token(), 0ms));
}

}  // namespace
}  // namespace corvane
