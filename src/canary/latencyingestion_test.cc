/*
 * Runs the real latency ingestion manager on its own thread against fake traps, a fake log and a
 * clock the test moves by hand. Each manager test sets up a pipeline, starts it, sends canaries
 * into latencyCh, and waits for a number of calls before it compares anything, because the manager
 * works concurrently. Together they check where reports go, that a heartbeat precedes each write,
 * that failures are logged and recorded, and that the write waits for the jitter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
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
using testkit::FakeLog;
using testkit::FakeTrap;
using testkit::TrapCall;

// Jitter bounds 0 and 1 leave a spread of 1, so each draw is 0 ms and a test need not advance the
// clock to see the write.
canary searched(const std::string& traceid, const std::string& account, double latency) {
  return testkit::CanaryBuilder()
      .Account(account)
      .Trace(traceid)
      .Injected(1700000000)
      .Searched(latency)
      .FindTags("and(__name:corvane_canary)")
      .Jitter(0, 1)
      .Stream("")
      .Build();
}

// pool limits both the reports in flight and how many may be pending before the manager stops
// reading the queue. With 1, reports go out strictly one after another.
Config ingestionConf(std::uint64_t pool) {
  Config conf;
  conf.Pools.LatencyIngestion = pool;
  conf.LatencyHTTPTrap.URL = "https://trap.test/latency";
  conf.LatencyHTTPTrap.Label = "corvane_latency";
  conf.AbsenseHTTPTrap.URL = "https://trap.test/absence";
  conf.AbsenseHTTPTrap.Label = "corvane_alive|ST[host:%s]";
  return conf;
}

// pipeline runs the manager on a task of its own, cancelled and joined when it goes.
struct pipeline {
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  std::shared_ptr<FakeTrap> latencyTrap = std::make_shared<FakeTrap>();
  std::shared_ptr<FakeTrap> absenseTrap = std::make_shared<FakeTrap>();
  std::shared_ptr<LatencyIngestionBuddy> buddy = NewLatencyIngestionBuddy();
  std::shared_ptr<CanaryQueue> latencyCh = std::make_shared<CanaryQueue>(100);
  std::shared_ptr<testkit::DrivenClock> clock = std::make_shared<testkit::DrivenClock>();
  // Declared last so that it is destroyed first: the jthread asks for a stop and joins while the
  // members its lambda reads through this still exist.
  std::jthread manager;

  // Anything the manager must see from its first canary, such as a buddy or a trap's fail hook, is
  // set before this call. The pipeline must stay where it is afterwards, since the thread holds
  // this.
  void start(Config conf) {
    manager = std::jthread([=, this](std::stop_token ctx) {
      LatencyIngestionManager(ctx, conf, latencyTrap, absenseTrap, "host1", log, buddy, latencyCh,
                              clock);
    });
  }
};

TEST(LatencyIngestionBuddyTest, LaterEntryWinsAndUnknownIsEmpty) {
  auto buddy = NewLatencyIngestionBuddy();
  auto first = std::make_shared<FakeTrap>(), second = std::make_shared<FakeTrap>();
  buddy->AddBuddy("ops", "https://one.test/", first);
  buddy->AddBuddy("ops", "https://two.test/", second);
  EXPECT_TRUE(buddy->BuddyExists("ops"));
  auto [url, provider] = buddy->GetBuddy("ops");
  EXPECT_EQ(url, "https://two.test/");
  EXPECT_EQ(provider, second);

  // An unknown account yields an empty URL and a null provider, so the manager asks BuddyExists
  // before it queues a swimlane report.
  EXPECT_FALSE(buddy->BuddyExists("dev"));
  auto [noURL, noProvider] = buddy->GetBuddy("dev");
  EXPECT_EQ(noURL, "");
  EXPECT_EQ(noProvider, nullptr);
}

TEST(LatencyIngestionManagerTest, HeartbeatThenTheSameDocumentToEveryTrap) {
  for (bool swimlane : {false, true}) {
    pipeline p;
    auto laneTrap = std::make_shared<FakeTrap>();
    if (swimlane) p.buddy->AddBuddy("ops", "https://lane.test/ops", laneTrap);
    auto conf = ingestionConf(3);
    p.start(conf);

    // One canary searched three times: a report per attempt, with growing latencies.
    auto c = searched("t1", "ops", 0);
    std::vector<std::string> docs;
    for (double latency : {1.5, 2.25, 3.000123}) {
      c.latency = latency;
      p.latencyCh->Send(c);
      // The expected text comes from the same function the manager uses, so this test checks
      // routing and completeness, not the document's format.
      docs.push_back(LatencyDocument(conf.LatencyHTTPTrap.Label, c, latency));
    }
    // Three canaries make three reports, or six with a swimlane buddy. Heartbeats follow the
    // reports, not the canaries, so the absence trap gets three or six calls.
    std::size_t perTrap = docs.size(), writes = swimlane ? 2 * perTrap : perTrap;
    ASSERT_TRUE(p.absenseTrap->WaitFor(writes)) << swimlane;
    ASSERT_TRUE(p.latencyTrap->WaitFor(perTrap)) << swimlane;
    if (swimlane) {
      ASSERT_TRUE(laneTrap->WaitFor(perTrap));
    }

    for (auto& hb : p.absenseTrap->All()) {
      EXPECT_EQ(hb.url, conf.AbsenseHTTPTrap.URL);
      EXPECT_EQ(hb.label, conf.AbsenseHTTPTrap.Label);
      EXPECT_EQ(hb.host, "host1");
    }
    auto check = [&](const FakeTrap& trap, const std::string& url) {
      std::vector<std::string> got;
      for (auto& w : trap.All()) {
        EXPECT_EQ(w.url, url);
        got.push_back(w.payload);
      }
      // With a pool of 3, several reports are in flight together and may reach a trap in any
      // order, so both sides are sorted.
      std::sort(got.begin(), got.end());
      auto want = docs;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << url;
    };
    check(*p.latencyTrap, conf.LatencyHTTPTrap.URL);
    if (swimlane) check(*laneTrap, "https://lane.test/ops");
    EXPECT_TRUE(p.log->All().empty());

    // A canary of an account without a swimlane trap goes to the latency trap only.
    p.latencyCh->Send(searched("t2", "dev", 4));
    ASSERT_TRUE(p.latencyTrap->WaitFor(perTrap + 1));
    // One more report means one more heartbeat: four in all without the swimlane, seven with it.
    ASSERT_TRUE(p.absenseTrap->WaitFor(writes + 1));
    if (swimlane) {
      EXPECT_EQ(laneTrap->Count(), perTrap);
    }
  }
}

TEST(LatencyIngestionManagerTest, FailuresAreLoggedAndTheWriteStillGoesOut) {
  pipeline p;
  p.absenseTrap->fail = [] { return Error("traplabel appears to be malformed"); };
  p.latencyTrap->fail = [] { return Error("non 200 response from httptrap: 503"); };
  auto conf = ingestionConf(1);
  p.start(conf);
  auto c = searched("t1", "ops", 1.5);
  p.latencyCh->Send(c);
  ASSERT_TRUE(p.latencyTrap->WaitFor(1));
  // The trap can count its call before the manager logs the failure, so waiting for the trap alone
  // would be too early. The heartbeat's line comes first, as it is logged before the jitter
  // starts.
  ASSERT_TRUE(p.log->WaitFor(2));

  ASSERT_EQ(p.absenseTrap->Count(), 1u);
  // Equality is allowed because the two calls may carry the same instant.
  EXPECT_LE(p.absenseTrap->All()[0].at, p.latencyTrap->All()[0].at);  // heartbeat first
  EXPECT_EQ(p.log->All(),
            (std::vector<std::string>{
                "WARNING Error calling absense trap: traplabel appears to be malformed",
                "WARNING t1 Error ingesting latency: non 200 response from httptrap: 503 - to: " +
                    c.String()}));
}

// The heartbeat goes out first; the write waits for the canary's jitter, on the manager's clock.
TEST(LatencyIngestionManagerTest, TheWriteWaitsForTheJitterAfterTheHeartbeat) {
  pipeline p;
  auto conf = ingestionConf(1);
  p.start(conf);
  auto c = searched("t1", "ops", 1.5);
  c.jitter = newJitterMaker(40, 41);  // always 40 ms
  p.latencyCh->Send(c);
  // The only timer here is the jitter's, so a waiter on the clock proves the heartbeat has been
  // answered and the write is held back. Without this wait the two counts below would race with
  // the manager.
  ASSERT_TRUE(p.clock->WaitForWaiters(1));
  EXPECT_EQ(p.clock->Deadlines(),
            std::vector<Clock::time_point>{testkit::DrivenClock::StartMono + 40ms});
  EXPECT_EQ(p.absenseTrap->Count(), 1u);
  EXPECT_EQ(p.latencyTrap->Count(), 0u);
  p.clock->Advance(40ms);
  ASSERT_TRUE(p.latencyTrap->WaitFor(1));
  EXPECT_EQ(p.latencyTrap->All()[0].payload, LatencyDocument(conf.LatencyHTTPTrap.Label, c, 1.5));
  // Still one: the end of the jitter sends the write without a second heartbeat.
  EXPECT_EQ(p.absenseTrap->Count(), 1u);
}

TEST(LatencyIngestionManagerTest, RecordsEverySendByKindAndOutcome) {
  pipeline p;
  auto laneTrap = std::make_shared<FakeTrap>();
  laneTrap->fail = []() -> std::optional<Error> { return Error("lane down"); };
  p.buddy->AddBuddy("ops", "https://lane.test/ops", laneTrap);
  p.start(ingestionConf(2));
  auto rec = std::make_shared<testkit::FakeTargetMetrics>();
  auto c = searched("t1", "ops", 1.5);
  testkit::Target(c).recorder = rec;
  p.latencyCh->Send(c);
  // Two work records: each a heartbeat and a write.
  ASSERT_TRUE(rec->WaitFor(4));
  auto got = rec->All();
  std::sort(got.begin(), got.end());
  // Only the lane trap fails, so report 2 is the swimlane write. The two equal lines are the
  // heartbeats, one for each report, and report 0 is the latency write. Sorting removes the order
  // in which the two reports interleave.
  EXPECT_EQ(got, (std::vector<std::string>{"report 0 ok", "report 1 ok", "report 1 ok",
                                           "report 2 failed"}));
}
}  // namespace
}  // namespace corvane::canary
