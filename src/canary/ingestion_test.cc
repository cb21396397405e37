#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <set>

#include "canary/canary.h"
#include "canary/engine.h"
#include "canary/internal.h"
#include "canary/testing/canaries.h"
#include "canary/testing/fakes.h"
#include "testkit/drivenclock.h"

namespace corvane::canary {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

configfile::IngestionDetail target(std::string type, std::string metric) {
  configfile::IngestionDetail t;
  t.IngestionType = testkit::Kind(type);
  t.BrokerCN = "b-" + metric;
  t.BrokerName = "east";
  t.MonitorAccount = "ops";
  t.StreamTagName = std::move(metric);
  t.IngestionURL = "https://trap.example/" + t.StreamTagName;
  return t;
}

std::string keyOf(const configfile::IngestionDetail& t) { return TargetKey(t); }

// Runs one IngestionManager on its own task with fakes behind every target, on a clock the test
// moves. The output queues are roomy so injectors never block; stop() cancels and drains until
// the manager has returned.
struct ManagerTest : ::testing::Test {
  using deadlines = std::vector<Clock::time_point>;
  std::stop_source run;
  std::shared_ptr<testkit::FakeLog> log = std::make_shared<testkit::FakeLog>();
  std::shared_ptr<testkit::FakeTrap> trap = std::make_shared<testkit::FakeTrap>();
  std::shared_ptr<testkit::FakeCarbon> carbon = std::make_shared<testkit::FakeCarbon>();
  std::shared_ptr<testkit::FakeAPI> api = std::make_shared<testkit::FakeAPI>();
  std::shared_ptr<CanaryQueue> searchCh = std::make_shared<CanaryQueue>(1000);
  std::shared_ptr<CanaryQueue> histCh = std::make_shared<CanaryQueue>(1000);
  Config conf;
  UUIDSource uuid = NewUUID;
  std::shared_ptr<testkit::DrivenClock> clock = std::make_shared<testkit::DrivenClock>();
  std::shared_ptr<testkit::FakeWatcher> watch;  // set before start to record the backlog
  std::future<void> done;
  std::jthread manager;
  const Clock::time_point started = clock->Now();  // the clock moves only once started

  ManagerTest() {
    conf.Timers.IngestionPeriod = 60ms;
    conf.Timers.JitterMin = 0;
    conf.Timers.JitterMax = 1;  // no delay
    conf.Pools.IngestionPool = 1;
  }

  void start() {
    testkit::ClientsByKey fakes;
    for (const auto& t : conf.IngestionList) {
      if (t.IngestionType == configfile::IngestionKind::Carbon) {
        fakes.carbons[keyOf(t)] = carbon;
      } else {
        fakes.traps[keyOf(t)] = trap;
      }
      fakes.apis[keyOf(t)] = api;
    }
    auto targets = NewTargets(conf, fakes.Clients());
    ASSERT_TRUE(targets) << targets.error();
    auto fact = NewCanaryFactory(conf, std::move(*targets), uuid);
    std::packaged_task<void()> task([this, f = fact] {
      if (!watch) return IngestionManager(run.get_token(), f, conf, log, searchCh, histCh, clock);
      auto m = StartIngestionManager(run.get_token(), f, conf, log, searchCh, histCh, clock,
                                     nullptr, watch);
      waitForStop(run.get_token());
    });
    done = task.get_future();
    manager = std::jthread(std::move(task));
  }

  // tick moves the clock by d once the manager is parked on it, waiting for its next cycle.
  void tick(nanoseconds d) {
    ASSERT_TRUE(clock->WaitForWaiters(1)) << "the manager is not waiting for a cycle";
    clock->Advance(d);
  }

  // stop cancels and keeps the output queues empty until the manager and its injectors are done.
  void stop() {
    if (!manager.joinable()) return;
    run.request_stop();
    auto deadline = steady_clock::now() + 10s;
    while (done.wait_for(5ms) != std::future_status::ready && steady_clock::now() < deadline) {
      while (searchCh->TryReceive()) {
      }
      while (histCh->TryReceive()) {
      }
    }
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "manager did not return";
    manager.join();
  }

  void TearDown() override { stop(); }

  std::optional<canary> next(CanaryQueue& q, milliseconds limit = 5s) {
    return q.ReceiveUntil(run.get_token(), steady_clock::now() + limit);
  }
};

// The pool caps the writes in progress, not the threads: with writes answered from elsewhere and
// held back, exactly the pool's two are out at once, and the rest follow as they end.
TEST_F(ManagerTest, ThePoolCapsTheWritesInProgress) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inFlight = 0, most = 0;
  auto gate = [&]() -> std::optional<Error> {
    std::unique_lock lock(mu);
    most = std::max(most, ++inFlight);
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return open; });
    --inFlight;
    return std::nullopt;
  };
  trap->fail = gate;
  carbon->fail = gate;
  trap->aside = true;
  carbon->aside = true;
  conf.Pools.IngestionPool = 2;
  conf.IngestionList = {target("httptrap", "m1"), target("carbon", "m2"), target("httptrap", "m3"),
                        target("carbon", "m4"), target("httptrap", "m5")};
  start();
  tick(60ms);
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return inFlight == 2; }));
    EXPECT_EQ(trap->Count() + carbon->Count(), 2u);
    open = true;
  }
  cv.notify_all();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(next(*searchCh)) << "canary " << i << " not written";
  std::scoped_lock lock(mu);
  EXPECT_EQ(most, 2);
}

// A cycle is late by how long after its tick it began: not at all on time, by the wait for the
// pool when the last cycle's canaries still wait for it, by the wake's lateness when the loop
// ran late. The pool's places taken never pass its size.
TEST_F(ManagerTest, RecordsHowLateEachCycleBegan) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, holding = false;
  trap->fail = [&]() -> std::optional<Error> {
    std::unique_lock lock(mu);
    holding = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return open; });
    return std::nullopt;
  };
  trap->aside = true;
  watch = std::make_shared<testkit::FakeWatcher>();
  conf.IngestionList = {target("httptrap", "m1"), target("httptrap", "m2")};
  start();
  tick(60ms);  // the first cycle, on time; m1's write holds the one place
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return holding; }));
  }
  tick(60ms);  // the second falls due while m2 still waits for the place
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(15ms);
  {
    std::scoped_lock lock(mu);
    open = true;
  }
  cv.notify_all();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(next(*searchCh)) << "canary " << i;
  tick(75ms);  // woken 30 ms after the third tick
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(next(*searchCh)) << "canary " << i;
  stop();

  std::vector<std::string> late = {"cycle late 0.000", "cycle late 0.015", "cycle late 0.030"};
  EXPECT_EQ(watch->With("cycle late"), late);
  auto pool = std::to_string(static_cast<int>(metrics::Pool::Ingestion));
  EXPECT_EQ(watch->All().front(), "pool " + pool + " size 1");
  auto taken = watch->With("pool " + pool + " taken");
  ASSERT_FALSE(taken.empty());
  for (const auto& t : taken) EXPECT_NE(t, "pool " + pool + " taken 2");
}

TEST_F(ManagerTest, FirstCycleAfterOnePeriodThenListOrder) {
  conf.IngestionList = {target("httptrap", "m1"), target("carbon", "m2"), target("httptrap", "m3")};
  start();
  ASSERT_TRUE(clock->WaitForWaiters(1));
  EXPECT_EQ(clock->Deadlines(), deadlines{started + 60ms});
  clock->Advance(59ms);
  ASSERT_TRUE(clock->WaitForWaiters(1));
  EXPECT_EQ(trap->Count() + carbon->Count(), 0u) << "a cycle before its period";
  clock->Advance(1ms);
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    auto c = next(*searchCh);
    ASSERT_TRUE(c) << "canary " << i << " never reached the search queue";
    EXPECT_EQ(c->canaryState, stateInjected);
    EXPECT_EQ(c->ingestTime.mono, started + 60ms);
    EXPECT_EQ(c->ingestTime.wall, testkit::DrivenClock::StartWall + 60ms);
    order.push_back(c->streamTagName());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"m1", "m2", "m3"}));
  auto calls = trap->All();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].url, "https://trap.example/m1");
  EXPECT_EQ(calls[1].url, "https://trap.example/m3");
  EXPECT_EQ(histCh->Size(), 0u);  // history off: nothing there
}

// Every period makes exactly one canary per target, in list order, written when the period
// falls due: a target written twice in one cycle, a cycle more than one per period, or a period
// without a cycle shows here. A manager woken late, several periods at once, makes one cycle and
// waits for the next multiple of the period still ahead.
TEST_F(ManagerTest, OneCanaryPerTargetEachPeriod) {
  conf.Timers.IngestionPeriod = 200ms;
  conf.IngestionList = {target("httptrap", "m1"), target("carbon", "m2")};
  const auto period = conf.Timers.IngestionPeriod;
  constexpr int cycles = 8;
  start();
  std::set<std::string> traceids;
  // Each step: how far the clock moves, and when the cycle it brings is written.
  struct step {
    nanoseconds advance;
    Clock::time_point at;
  };
  std::vector<step> steps;
  for (int n = 1; n <= cycles; ++n) steps.push_back({period, started + n * period});
  steps.push_back({5 * period / 2, started + (cycles + 2) * period + period / 2});
  steps.push_back({period / 2, started + (cycles + 3) * period});
  for (std::size_t n = 0; n < steps.size(); ++n) {
    tick(steps[n].advance);
    for (int i = 0; i < 2; ++i) {
      auto c = next(*searchCh);
      ASSERT_TRUE(c) << "cycle " << n << " canary " << i << " never reached the search queue";
      EXPECT_EQ(c->streamTagName(), i == 0 ? "m1" : "m2") << "cycle " << n;
      EXPECT_TRUE(traceids.insert(c->traceid).second) << "cycle " << n << " canary " << i;
      EXPECT_EQ(c->ingestTime.mono, steps[n].at) << "cycle " << n << " canary " << i;
    }
    ASSERT_TRUE(clock->WaitForWaiters(1));
    EXPECT_EQ(searchCh->Size(), 0u) << "more than one canary per target in cycle " << n;
    EXPECT_EQ(trap->Count(), n + 1) << "cycle " << n;
    EXPECT_EQ(carbon->Count(), n + 1) << "cycle " << n;
  }
  // After the late cycle the next falls on the period's multiple, not a period after the wake.
  EXPECT_EQ(clock->Deadlines(), deadlines{started + (cycles + 4) * period});
}

TEST_F(ManagerTest, HistoryCopyFollowsTheSearchQueue) {
  conf.Features.CanaryHistoryVisibility = true;
  conf.IngestionList = {target("httptrap", "m1")};
  searchCh = std::make_shared<CanaryQueue>(1);
  ASSERT_TRUE(searchCh->TrySend(canary{}));  // full: the written canary is held
  start();
  tick(conf.Timers.IngestionPeriod);
  ASSERT_TRUE(trap->WaitFor(1));
  // Until the search queue has taken its copy, no history copy may appear, and the manager
  // still waits on its clock rather than on the queue.
  EXPECT_FALSE(next(*histCh, 150ms));
  ASSERT_TRUE(clock->WaitForWaiters(1));
  ASSERT_TRUE(next(*searchCh));  // the placeholder; its taking makes room
  auto first = next(*searchCh);
  ASSERT_TRUE(first);
  auto copy = next(*histCh);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->traceid, first->traceid);
  EXPECT_EQ(copy->signalValue, first->signalValue);
  EXPECT_EQ(copy->jitter, first->jitter);  // copies share the maker
}

TEST_F(ManagerTest, FailedCanariesReachNoQueue) {
  conf.Features.CanaryHistoryVisibility = true;
  conf.IngestionList = {target("httptrap", "m1"), target("carbon", "m2")};
  trap->fail = [] { return std::optional<Error>(Error("non 200 response from httptrap: 500")); };
  start();
  for (int i = 0; i < 3; ++i) {  // three cycles: m1 fails each time before m2 is written
    tick(conf.Timers.IngestionPeriod);
    auto s = next(*searchCh);
    auto h = next(*histCh);
    ASSERT_TRUE(s && h);
    EXPECT_EQ(s->streamTagName(), "m2");
    EXPECT_EQ(h->streamTagName(), "m2");
  }
  auto warnings = log->Lines("WARNING");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_TRUE(std::regex_match(
      warnings[0], std::regex("WARNING [0-9a-f-]{36} Failed to inject: IngestionType: httptrap - "
                              "StreamTagName: m1 - .* - canaryState: created - Error: non 200 "
                              "response from httptrap: 500")))
      << warnings[0];
}

TEST_F(ManagerTest, FactoryErrorCostsTheCycleOnly) {
  conf.IngestionList = {target("httptrap", "m1")};
  uuid = []() -> Result<std::string> { return Error("no randomness"); };
  start();
  for (std::size_t cycle = 1; cycle <= 2; ++cycle) {  // a second cycle: the manager carried on
    tick(conf.Timers.IngestionPeriod);
    ASSERT_TRUE(log->WaitFor(cycle));
  }
  ASSERT_TRUE(clock->WaitForWaiters(1));
  EXPECT_EQ(log->Count(), 2u) << "one warning per cycle";
  for (const auto& l : log->All()) {
    EXPECT_EQ(l,
              "WARNING Error getting canary list from canary factory: error getting uuid object "
              "for canary: no randomness");
  }
  EXPECT_EQ(trap->Count(), 0u);
}

// Cancelled while it waits for its first cycle, or (without a positive period) for nothing, the
// manager returns at once, having written nothing.
struct CancelTest : ManagerTest, ::testing::WithParamInterface<nanoseconds> {};

TEST_P(CancelTest, CancelWhileWaitingForTickReturnsPromptly) {
  conf.Timers.IngestionPeriod = GetParam();
  conf.Pools.IngestionPool = 3;
  conf.IngestionList = {target("httptrap", "m1")};
  start();
  // Cancelled only once the manager is parked on the clock, so that the wake-up is what ends
  // it, not a check on entry. Without a period no cycle ever falls due: nothing waits on the
  // clock, and a day passing writes nothing.
  if (GetParam() > 0s) {
    ASSERT_TRUE(clock->WaitForWaiters(1));
    EXPECT_EQ(clock->Deadlines(), deadlines{started + GetParam()});
    clock->Advance(GetParam() - 1ms);
    ASSERT_TRUE(clock->WaitForWaiters(1));
  } else {
    clock->Advance(24h);
    EXPECT_EQ(clock->Waiters(), 0u);
  }
  ASSERT_EQ(done.wait_for(0s), std::future_status::timeout) << "returned before cancellation";
  run.request_stop();
  EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(trap->Count(), 0u);
  EXPECT_EQ(log->Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Periods, CancelTest, ::testing::Values(1h, 0s));

}  // namespace
}  // namespace corvane::canary
