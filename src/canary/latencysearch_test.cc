#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "canary/canary.h"
#include "canary/engine.h"
#include "canary/internal.h"
#include "canary/testing/canaries.h"
#include "canary/testing/fakes.h"
#include "testkit/drivenclock.h"

namespace corvane::canary {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using telvantaapi::FindTagsRequest;
using telvantaapi::FindTagsResult;
using testkit::DrivenClock;
using testkit::FakeAPI;
using testkit::FakeLog;

// waiting is a canary as an injector leaves it, written at clock's reading, without jitter.
canary waiting(const std::string& traceid, const std::string& brokerCN, std::uint64_t value,
               std::shared_ptr<FakeAPI> api = nullptr, Clock& clock = *RealClock()) {
  return testkit::CanaryBuilder()
      .Broker(brokerCN)
      .Trace(traceid)
      .Injected(value, clock)
      .API(api)
      .Jitter(0, 1)
      .Stream("")
      .Build();
}

std::vector<FindTagsResult> latestValue(double v) {
  FindTagsResult r;
  r.Latest.Numeric = {{0, v}};
  return {r};
}

Config searchConf(std::uint64_t pool) {
  Config conf;
  conf.Timers.SearchReceiveTick = 5ms;
  conf.Timers.SearchTick = 10ms;
  conf.Pools.LatencySearchPool = pool;
  return conf;
}

TEST(HandOutTest, OldestOfEveryKeyAndTheCountBeforeRemoval) {
  canarySearchMap m;
  fileCanary(m, waiting("a1", "a", 100));
  fileCanary(m, waiting("b1", "b", 100));  // arrives first, injected later
  fileCanary(m, waiting("b2", "b", 90));
  m["c:east:epoch:ops"];  // a key emptied earlier
  ASSERT_EQ(m.size(), 3u);
  ASSERT_EQ(m["b:east:epoch:ops"].size(), 2u);

  std::vector<std::string> out;
  auto put = [&](canary c) { out.push_back(c.traceid); };
  EXPECT_EQ(handOutCanaries(m, put), 3u);
  EXPECT_EQ(std::multiset<std::string>(out.begin(), out.end()),
            (std::multiset<std::string>{"a1", "b2"}));
  // Emptied keys go; the key still waiting stays.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->first, "b:east:epoch:ops");
  EXPECT_EQ(m.begin()->second.size(), 1u);

  out.clear();
  EXPECT_EQ(handOutCanaries(m, put), 1u);
  EXPECT_EQ(out, std::vector<std::string>{"b1"});
  EXPECT_TRUE(m.empty());

  out.clear();
  EXPECT_EQ(handOutCanaries(m, put), 0u);
  EXPECT_TRUE(out.empty());
}

TEST(HandOutTest, OldestFirstWhateverTheArrivalOrder) {
  for (auto order : {std::vector<std::uint64_t>{100, 90}, std::vector<std::uint64_t>{90, 100},
                     std::vector<std::uint64_t>{100, 95, 90, 99}}) {
    canarySearchMap m;
    for (auto v : order) fileCanary(m, waiting(std::to_string(v), "a", v));
    std::vector<std::uint64_t> got;
    for (std::size_t i = 0; i < order.size(); ++i)
      handOutCanaries(m, [&](canary c) { got.push_back(c.signalValue); });
    auto want = order;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST(HandOutTest, EqualValuesLeaveInTheOrderFiled) {
  canarySearchMap m;
  for (const char* id : {"x", "y", "z"}) fileCanary(m, waiting(id, "a", 100));
  fileCanary(m, waiting("w", "a", 99));
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) handOutCanaries(m, [&](canary c) { got.push_back(c.traceid); });
  EXPECT_EQ(got, (std::vector<std::string>{"w", "x", "y", "z"}));
}

// runManager runs the manager on a task of its own, cancelled and joined when it goes.
std::jthread runManager(Config conf, std::shared_ptr<FakeLog> log,
                        std::shared_ptr<CanaryQueue> searchCh,
                        std::shared_ptr<CanaryQueue> latencyCh, std::shared_ptr<Clock> clock) {
  return std::jthread([=](std::stop_token ctx) {
    LatencySearchManager(ctx, conf, log, searchCh, latencyCh, clock);
  });
}

// nextTick moves the clock to the manager's next tick once the manager is parked on it, and
// returns once it is parked again: the tick's work is done, its list size logged.
void nextTick(DrivenClock& clock) {
  ASSERT_TRUE(clock.WaitForWaiters(1)) << "the manager is not waiting for a tick";
  clock.AdvanceTo(clock.Deadlines().front());
  ASSERT_TRUE(clock.WaitForWaiters(1)) << "the manager did not finish its tick";
}

std::vector<std::string> sizeLines(const FakeLog& log) { return log.Lines("Search List Size: "); }

// Each attempt is reported, with the canary's age when it was handed out, until one finds it;
// then it waits no more. The clock stands still from a hand-out until its report is in, so each
// age is exactly the hand-out's tick. A canary that comes back from an attempt is handed out
// again at the first search tick after the receive tick that finds it back.
TEST(LatencySearchManagerTest, EveryAttemptReportedUntilFound) {
  auto api = std::make_shared<FakeAPI>();
  const std::uint64_t S = 1700000000;
  std::atomic<int> attempts = 0;
  api->find = [&](const FindTagsRequest&) -> Result<std::vector<FindTagsResult>> {
    return latestValue(++attempts < 3 ? S - 1 : S);
  };
  auto clock = std::make_shared<DrivenClock>();
  const auto t0 = clock->Now();
  auto log = std::make_shared<FakeLog>();
  auto searchCh = std::make_shared<CanaryQueue>(100);
  auto latencyCh = std::make_shared<CanaryQueue>(100);
  searchCh->Send(waiting("t1", "a", S, api, *clock));
  auto manager = runManager(searchConf(2), log, searchCh, latencyCh, clock);

  std::vector<canary> reports;
  std::vector<Clock::time_point> handedOut;
  for (int tick = 0; reports.size() < 3 && tick < 100; ++tick) {
    auto logged = sizeLines(*log).size();
    ASSERT_NO_FATAL_FAILURE(nextTick(*clock));
    auto sizes = sizeLines(*log);
    if (sizes.size() == logged || sizes.back() != "INFO Search List Size: 1") continue;
    handedOut.push_back(clock->Now());
    auto c = latencyCh->ReceiveUntil(std::stop_token(), steady_clock::now() + 10s);
    ASSERT_TRUE(c) << "report " << reports.size();
    reports.push_back(*c);
  }
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(handedOut[0], t0 + 10ms) << "not at the first search tick";
  EXPECT_EQ(reports[0].canaryState, stateInjected);
  EXPECT_EQ(reports[1].canaryState, stateInjected);
  EXPECT_EQ(reports[2].canaryState, stateSearched);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    std::chrono::duration<double> age = handedOut[i] - t0;
    EXPECT_DOUBLE_EQ(reports[i].latency, age.count()) << "report " << i;
    EXPECT_EQ(reports[i].signalValue, S) << "report " << i;
  }
  EXPECT_LT(reports[0].latency, reports[1].latency);
  EXPECT_LT(reports[1].latency, reports[2].latency);

  // Once found the canary is gone: ten more search periods find the lists empty and report
  // nothing.
  auto logged = sizeLines(*log).size();
  for (int tick = 0; tick < 20; ++tick) ASSERT_NO_FATAL_FAILURE(nextTick(*clock));
  auto sizes = sizeLines(*log);
  ASSERT_EQ(sizes.size(), logged + 10) << "one list size per search tick";
  for (auto i = logged; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], "INFO Search List Size: 0");
  EXPECT_FALSE(latencyCh->TryReceive());
  EXPECT_EQ(attempts.load(), 3);
}

// The latency queue stays full long enough for the hand-out to stall and for the injectors to
// fill the latency-search queue behind it. Once the latency queue drains, every canary must be
// searched again, oldest of its key first, with one report per attempt and none lost.
TEST(LatencySearchManagerTest, RecoversAfterTheLatencyQueueWasHeldFull) {
  constexpr int keys = 6;
  auto api = std::make_shared<FakeAPI>();
  std::atomic<bool> arrived = false;
  api->find = [&](const FindTagsRequest&) -> Result<std::vector<FindTagsResult>> {
    return latestValue(arrived ? 4e9 : 0);
  };
  auto clock = std::make_shared<DrivenClock>();
  auto log = std::make_shared<FakeLog>();
  auto searchCh = std::make_shared<CanaryQueue>(keys);
  auto latencyCh = std::make_shared<CanaryQueue>(2);
  for (int k = 0; k < keys; ++k)
    searchCh->Send(
        waiting("old" + std::to_string(k), "b" + std::to_string(k), 1000 + k, api, *clock));

  testkit::recorder<canary> reports;
  std::jthread reader;  // outlives the manager, so no searcher is left waiting on a put
  auto manager = runManager(searchConf(1), log, searchCh, latencyCh, clock);

  // The receive tick files every key's canary and the search tick hands them out. Two reports
  // fill the latency queue; the third search leaves its searcher waiting there, the pool queue
  // holds the next canary and the hand-out waits behind it.
  ASSERT_NO_FATAL_FAILURE(nextTick(*clock));
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->AdvanceTo(clock->Deadlines().front());
  ASSERT_TRUE(api->findCalls.WaitFor(3));
  int injected = 0;
  while (injected <= keys && searchCh->TrySend(waiting("new" + std::to_string(injected),
                                                       "b" + std::to_string(injected % keys),
                                                       2000 + injected, api, *clock)))
    ++injected;
  EXPECT_EQ(searchCh->Size(), searchCh->Capacity());
  // Twenty search periods pass with the latency queue full: the manager is held in its
  // hand-out, not waiting for a tick, and no search starts.
  clock->Advance(200ms);
  EXPECT_EQ(clock->Waiters(), 0u);
  EXPECT_EQ(api->findCalls.Count(), 3u);

  reader = std::jthread([&](std::stop_token ctx) {
    while (auto c = latencyCh->Receive(ctx)) reports.add(*c);
  });
  // From here time passes whenever the manager waits for it.
  auto ticking = clock->AdvanceWhenParked(1);
  // Not found yet, the old canaries keep cycling: two more rounds over every key.
  bool recovered = reports.WaitFor(3 + 2 * keys, 30s);
  arrived = true;
  const std::size_t total = keys + injected;
  recovered = recovered && [&] {
    // Every attempt reported; every canary found exactly once.
    for (std::size_t n = reports.Count(); n < 1000; ++n) {
      if (!reports.WaitFor(n + 1, 30s)) return false;
      std::size_t found = 0;
      for (auto& c : reports.All()) found += c.canaryState == stateSearched;
      if (found == total) return true;
    }
    return false;
  }();
  if (!recovered) {
    // The pipeline is stuck for good and its tasks cannot be joined.
    std::fprintf(stderr, "latency search pipeline did not recover: %zu reports\n", reports.Count());
    std::fflush(stderr);
    std::_Exit(1);
  }

  auto all = reports.All();
  EXPECT_EQ(all.size(), api->findCalls.Count());
  std::map<std::string, std::vector<std::string>> foundOrder;  // broker -> traceids found
  for (auto& c : all)
    if (c.canaryState == stateSearched) foundOrder[c.brokerCN()].push_back(c.traceid);
  EXPECT_EQ(foundOrder.size(), std::size_t(keys));
  std::size_t found = 0;
  for (auto& [broker, ids] : foundOrder) found += ids.size();
  // The older canary of every key is searched first. (Which one is found first depends on
  // whether the older one was still on its way back for another attempt when it arrived.)
  std::map<std::string, std::string> firstSearched;  // broker -> traceid
  std::map<std::string, std::string> brokerOf;       // traceid -> broker
  for (auto& c : all) brokerOf[c.traceid] = c.brokerCN();
  for (auto& [req, traceid] : api->findCalls.All())
    firstSearched.emplace(brokerOf[traceid], traceid);
  EXPECT_EQ(firstSearched.size(), std::size_t(keys));
  for (auto& [broker, id] : firstSearched) EXPECT_EQ(id.rfind("old", 0), 0u) << broker;
  EXPECT_EQ(found, total);
  std::set<std::string> distinct;
  for (auto& [broker, ids] : foundOrder) distinct.insert(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), total);
}

// Each hand-out records the age of the canary handed out, the oldest of its key, at the tick
// that hands it out.
TEST(LatencySearchManagerTest, RecordsTheOldestWaitingAge) {
  auto api = std::make_shared<FakeAPI>();
  const std::uint64_t S = 1700000000;
  api->find = [&](const FindTagsRequest&) -> Result<std::vector<FindTagsResult>> {
    return latestValue(S - 1);  // never found
  };
  auto clock = std::make_shared<DrivenClock>();
  auto rec = std::make_shared<testkit::FakeTargetMetrics>();
  auto old = waiting("t1", "a", S, api, *clock);
  old.ingestTime.mono -= 90s;
  testkit::Target(old).recorder = rec;
  auto young = waiting("t2", "a", S + 1, api, *clock);
  testkit::Target(young).recorder = rec;
  auto searchCh = std::make_shared<CanaryQueue>(100);
  auto latencyCh = std::make_shared<CanaryQueue>(100);
  searchCh->Send(young);
  searchCh->Send(old);
  auto manager = runManager(searchConf(1), std::make_shared<FakeLog>(), searchCh, latencyCh, clock);
  ASSERT_NO_FATAL_FAILURE(nextTick(*clock));  // the receive tick, at 5 ms
  ASSERT_NO_FATAL_FAILURE(nextTick(*clock));  // the search tick, at 10 ms
  ASSERT_TRUE(rec->WaitFor(1));
  EXPECT_EQ(rec->All().front(), "oldest 90.01");
}

// A due search waits for a place in the pool from its search tick until it starts: with one
// place and each search taking 7 ms on the clock, the second key's canary waits 7 ms and the
// third 14 ms. The pool's places taken follow each start and end.
TEST(LatencySearchManagerTest, RecordsTheWaitForAPoolSlot) {
  auto api = std::make_shared<FakeAPI>();
  const std::uint64_t S = 1700000000;
  auto clock = std::make_shared<DrivenClock>();
  api->find = [&](const FindTagsRequest&) -> Result<std::vector<FindTagsResult>> {
    clock->Advance(7ms);  // the search's round trip, on the loop's own clock
    return latestValue(S);
  };
  auto watch = std::make_shared<testkit::FakeWatcher>();
  auto searchCh = std::make_shared<CanaryQueue>(100);
  auto latencyCh = std::make_shared<CanaryQueue>(100);
  for (const char* cn : {"a", "b", "c"}) searchCh->Send(waiting(cn, cn, S, api, *clock));
  std::stop_source stop;
  auto run = StartLatencySearchManager(stop.get_token(), searchConf(1), std::make_shared<FakeLog>(),
                                       searchCh, latencyCh, clock, nullptr, watch);
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->AdvanceTo(clock->Deadlines().front());  // the receive tick, at 5 ms
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->AdvanceTo(clock->Deadlines().front());  // the search tick, at 10 ms
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(latencyCh->ReceiveUntil(std::stop_token(), steady_clock::now() + 10s));
  stop.request_stop();
  run.reset();

  std::vector<std::string> waits = {"slot wait 0.000", "slot wait 0.007", "slot wait 0.014"};
  EXPECT_EQ(watch->With("slot wait"), waits);
  auto pool = std::to_string(static_cast<int>(metrics::Pool::LatencySearch));
  EXPECT_EQ(watch->All().front(), "pool " + pool + " size 1");
  auto taken = watch->With("pool " + pool + " taken");
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back(), "pool " + pool + " taken 0") << "every place free at the end";
  for (const auto& t : taken) EXPECT_NE(t, "pool " + pool + " taken 2") << "never past the pool";
}
}  // namespace
}  // namespace corvane::canary
