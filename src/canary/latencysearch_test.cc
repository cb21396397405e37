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

namespace corvane::canary {
namespace {

using namespace std::chrono_literals;
using telvantaapi::FindTagsRequest;
using telvantaapi::FindTagsResult;
using testkit::FakeAPI;
using testkit::FakeLog;

canary waiting(const std::string& traceid, const std::string& brokerCN, std::uint64_t value,
               std::shared_ptr<FakeAPI> api = nullptr) {
  return testkit::CanaryBuilder()
      .Broker(brokerCN)
      .Trace(traceid)
      .Injected(value)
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
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["a:east:epoch:ops"].size(), 0u);
  EXPECT_EQ(m["b:east:epoch:ops"].size(), 1u);
  EXPECT_EQ(m["c:east:epoch:ops"].size(), 0u);

  out.clear();
  EXPECT_EQ(handOutCanaries(m, put), 1u);
  EXPECT_EQ(out, std::vector<std::string>{"b1"});
  EXPECT_EQ(m.size(), 3u);  // emptied keys stay and count 0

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
                        std::shared_ptr<CanaryQueue> latencyCh) {
  return std::jthread(
      [=](std::stop_token ctx) { LatencySearchManager(ctx, conf, log, searchCh, latencyCh); });
}

TEST(LatencySearchManagerTest, EveryAttemptReportedUntilFound) {
  auto api = std::make_shared<FakeAPI>();
  const std::uint64_t S = 1700000000;
  std::atomic<int> attempts = 0;
  api->find = [&](const FindTagsRequest&) -> Result<std::vector<FindTagsResult>> {
    return latestValue(++attempts < 3 ? S - 1 : S);
  };
  auto log = std::make_shared<FakeLog>();
  auto searchCh = std::make_shared<CanaryQueue>(100);
  auto latencyCh = std::make_shared<CanaryQueue>(100);
  searchCh->Send(waiting("t1", "a", S, api));
  auto manager = runManager(searchConf(2), log, searchCh, latencyCh);

  std::vector<canary> reports;
  for (int i = 0; i < 3; ++i) {
    auto c = latencyCh->ReceiveUntil(std::stop_token(), std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(c) << "report " << i;
    reports.push_back(*c);
  }
  EXPECT_EQ(reports[0].canaryState, stateInjected);
  EXPECT_EQ(reports[1].canaryState, stateInjected);
  EXPECT_EQ(reports[2].canaryState, stateSearched);
  EXPECT_GT(reports[0].latency, 0);
  EXPECT_LT(reports[0].latency, reports[1].latency);
  EXPECT_LT(reports[1].latency, reports[2].latency);
  for (auto& r : reports) EXPECT_EQ(r.signalValue, S);

  // Once found the canary is gone: the waiting lists empty and nothing more is reported.
  EXPECT_FALSE(
      latencyCh->ReceiveUntil(std::stop_token(), std::chrono::steady_clock::now() + 100ms));
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_FALSE(log->Lines("INFO Search List Size: 1").empty());
  EXPECT_FALSE(log->Lines("INFO Search List Size: 0").empty());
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
  auto log = std::make_shared<FakeLog>();
  auto searchCh = std::make_shared<CanaryQueue>(keys);
  auto latencyCh = std::make_shared<CanaryQueue>(2);
  for (int k = 0; k < keys; ++k)
    searchCh->Send(waiting("old" + std::to_string(k), "b" + std::to_string(k), 1000 + k, api));

  testkit::recorder<canary> reports;
  std::jthread reader;  // outlives the manager, so no searcher is left waiting on a put
  auto manager = runManager(searchConf(1), log, searchCh, latencyCh);

  // Two reports fill the latency queue; the third search leaves its searcher waiting there, the
  // pool queue holds the next canary and the hand-out waits behind it.
  ASSERT_TRUE(api->findCalls.WaitFor(3));
  int injected = 0;
  while (injected <= keys &&
         searchCh->TrySend(waiting("new" + std::to_string(injected),
                                   "b" + std::to_string(injected % keys), 2000 + injected, api)))
    ++injected;
  EXPECT_EQ(searchCh->Size(), searchCh->Capacity());
  std::this_thread::sleep_for(200ms);  // twenty search periods with the latency queue full
  EXPECT_EQ(api->findCalls.Count(), 3u);

  reader = std::jthread([&](std::stop_token ctx) {
    while (auto c = latencyCh->Receive(ctx)) reports.add(*c);
  });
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

// Each hand-out records the age of the canary handed out, the oldest of its key.
TEST(LatencySearchManagerTest, RecordsTheOldestWaitingAge) {
  auto api = std::make_shared<FakeAPI>();
  const std::uint64_t S = 1700000000;
  api->find = [&](const FindTagsRequest&) -> Result<std::vector<FindTagsResult>> {
    return latestValue(S - 1);  // never found
  };
  auto rec = std::make_shared<testkit::FakeTargetMetrics>();
  auto old = waiting("t1", "a", S, api);
  old.ingestTime.mono -= 90s;
  testkit::Target(old).recorder = rec;
  auto young = waiting("t2", "a", S + 1, api);
  testkit::Target(young).recorder = rec;
  auto searchCh = std::make_shared<CanaryQueue>(100);
  auto latencyCh = std::make_shared<CanaryQueue>(100);
  searchCh->Send(young);
  searchCh->Send(old);
  auto manager = runManager(searchConf(1), std::make_shared<FakeLog>(), searchCh, latencyCh);
  ASSERT_TRUE(rec->WaitFor(1));
  auto first = rec->All().front();
  ASSERT_EQ(first.rfind("oldest ", 0), 0u) << first;
  EXPECT_GE(std::stod(first.substr(7)), 90);
  EXPECT_LT(std::stod(first.substr(7)), 100);
}

}  // namespace
}  // namespace corvane::canary
