#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>

#include "canary/canary.h"
#include "canary/engine.h"
#include "canary/internal.h"
#include "canary/testing/canaries.h"
#include "canary/testing/fakes.h"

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

// Runs one IngestionManager on its own task with fakes behind every target. The output queues
// are roomy so injectors never block; stop() cancels and drains until the manager has returned.
struct ManagerTest : ::testing::Test {
  std::stop_source run;
  std::shared_ptr<testkit::FakeLog> log = std::make_shared<testkit::FakeLog>();
  std::shared_ptr<testkit::FakeTrap> trap = std::make_shared<testkit::FakeTrap>();
  std::shared_ptr<testkit::FakeCarbon> carbon = std::make_shared<testkit::FakeCarbon>();
  std::shared_ptr<testkit::FakeAPI> api = std::make_shared<testkit::FakeAPI>();
  std::shared_ptr<CanaryQueue> searchCh = std::make_shared<CanaryQueue>(1000);
  std::shared_ptr<CanaryQueue> histCh = std::make_shared<CanaryQueue>(1000);
  Config conf;
  UUIDSource uuid = NewUUID;
  std::future<void> done;
  std::jthread manager;
  steady_clock::time_point started;
  std::promise<void> entering;  // set by the manager's task just before it calls the manager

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
      entering.set_value();
      IngestionManager(run.get_token(), f, conf, log, searchCh, histCh);
    });
    done = task.get_future();
    started = steady_clock::now();
    manager = std::jthread(std::move(task));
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

TEST_F(ManagerTest, FirstCycleAfterOnePeriodThenListOrder) {
  conf.IngestionList = {target("httptrap", "m1"), target("carbon", "m2"), target("httptrap", "m3")};
  start();
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    auto c = next(*searchCh);
    ASSERT_TRUE(c) << "canary " << i << " never reached the search queue";
    EXPECT_EQ(c->canaryState, stateInjected);
    EXPECT_GE(c->ingestTime.mono - started, 60ms);
    order.push_back(c->streamTagName());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"m1", "m2", "m3"}));
  auto calls = trap->All();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].url, "https://trap.example/m1");
  EXPECT_EQ(calls[1].url, "https://trap.example/m3");
  EXPECT_EQ(histCh->Size(), 0u);  // history off: nothing there
}

// Every period makes exactly one canary per target, in list order: a target written twice in one
// cycle, a cycle more than one per period, or a period without a cycle shows here.
TEST_F(ManagerTest, OneCanaryPerTargetEachPeriod) {
  conf.Timers.IngestionPeriod = 200ms;
  conf.IngestionList = {target("httptrap", "m1"), target("carbon", "m2")};
  const auto period = conf.Timers.IngestionPeriod;
  constexpr int cycles = 8;
  start();
  std::vector<canary> got;
  for (int i = 0; i < 2 * cycles; ++i) {
    auto c = next(*searchCh);
    ASSERT_TRUE(c) << "canary " << i << " never reached the search queue";
    got.push_back(*c);
  }
  auto elapsed = steady_clock::now() - started;
  std::set<std::string> traceids;
  for (int i = 0; i < 2 * cycles; ++i) {
    const auto& c = got[i];
    int cycle = i / 2 + 1;
    EXPECT_EQ(c.streamTagName(), i % 2 == 0 ? "m1" : "m2") << "canary " << i;
    EXPECT_TRUE(traceids.insert(c.traceid).second) << "canary " << i << " came twice";
    // A cycle never comes early: the n-th is written no sooner than n periods after the start.
    EXPECT_GE(c.ingestTime.mono - started, cycle * period) << "canary " << i;
  }
  // Nor late by more than a period: a tick delayed past the next one on a busy machine is taken
  // once, so one period may be lost; a manager that skips periods loses one every time.
  EXPECT_LT(elapsed, (cycles + 2) * period)
      << "only " << cycles << " cycles in " << duration_cast<milliseconds>(elapsed).count()
      << " ms";
}

TEST_F(ManagerTest, HistoryCopyFollowsTheSearchQueue) {
  conf.Features.CanaryHistoryVisibility = true;
  conf.IngestionList = {target("httptrap", "m1")};
  searchCh = std::make_shared<CanaryQueue>(0);  // the injector waits here until taken
  start();
  ASSERT_TRUE(trap->WaitFor(1));
  // Until the search queue's copy is taken, no history copy may appear.
  EXPECT_FALSE(next(*histCh, 150ms));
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
    auto s = next(*searchCh);
    auto h = next(*histCh);
    ASSERT_TRUE(s && h);
    EXPECT_EQ(s->streamTagName(), "m2");
    EXPECT_EQ(h->streamTagName(), "m2");
  }
  auto warnings = log->Lines("WARNING");
  ASSERT_GE(warnings.size(), 3u);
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
  ASSERT_TRUE(log->WaitFor(2));  // a second cycle: the manager carried on
  for (const auto& l : log->All()) {
    EXPECT_EQ(l,
              "WARNING Error getting canary list from canary factory: error getting uuid object "
              "for canary: no randomness");
  }
  EXPECT_EQ(trap->Count(), 0u);
}

TEST_F(ManagerTest, CancelWhileWaitingForTickReturnsPromptly) {
  conf.Timers.IngestionPeriod = 1h;
  conf.Pools.IngestionPool = 3;
  conf.IngestionList = {target("httptrap", "m1")};
  auto entered = entering.get_future();
  start();
  // Cancelled only once the manager has had a moment to reach its wait for the first tick, so
  // that the wake-up is what ends it, not a check on entry.
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(done.wait_for(50ms), std::future_status::timeout) << "returned before cancellation";
  run.request_stop();
  EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(trap->Count(), 0u);
  EXPECT_EQ(log->Count(), 0u);
}

}  // namespace
}  // namespace corvane::canary
