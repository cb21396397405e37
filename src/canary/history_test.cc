/*
 * Drives the history manager against a fake API, trap and log, following a canary from the queue
 * through jitter and query to its report. The tests fill the queue first, start the manager, wait
 * on a fake for a known count and only then read what it holds, since the work runs on another
 * thread. Where a report or warning is compared whole, the expected text is built from the test's
 * own copy of the canary, which must first be given the visibility.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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
using telvantaapi::TRIXAnswer;
using telvantaapi::TRIXRequest;
using testkit::FakeAPI;
using testkit::FakeLog;
using testkit::FakeTrap;

canary injected(const std::string& traceid, std::shared_ptr<FakeAPI> api) {
  return testkit::CanaryBuilder()
      .Type(configfile::IngestionKind::Carbon)
      .Trace(traceid)
      .Injected(1700000000)
      .Visibility("trix count query")
      .API(api)
      .Jitter(0, 1)
      .Stream("")
      .Build();
}

Config historyConf(std::uint64_t pool) {
  Config conf;
  conf.Pools.HistorySearchPool = pool;
  conf.Timers.SearchAPIPeriod = 60;
  conf.HistoryHTTPTrap.URL = "https://trap.test/history";
  conf.HistoryHTTPTrap.Label = "corvane_history";
  return conf;
}

// The answer is uniform, so the visibility worked out from it is v itself: 0.25 throughout is
// recorded as 0.25. The length matters too, as an answer of the wrong size is refused.
TRIXAnswer visibility(double v) {
  TRIXAnswer a;
  a.first.Data = {std::vector<double>(2880, v)};
  return a;
}

// workers stops and joins the history workers when it goes.
struct workers {
  std::stop_source stop;
  std::vector<std::jthread> threads;
  // The stop must come before the join: the manager's loop watches this source's token, not the
  // one each jthread owns, so clearing the threads first would wait for ever. Tests declare their
  // workers after the fakes and locals that the callbacks use, so the threads are gone before
  // those are.
  ~workers() {
    stop.request_stop();
    threads.clear();
  }
};

TEST(HistorySearchManagerTest, WritesWhatTheQueryYields) {
  auto good = std::make_shared<FakeAPI>(), failing = std::make_shared<FakeAPI>();
  good->trix = [](const TRIXRequest&) -> Result<TRIXAnswer> { return visibility(0.5); };
  // An empty answer is a successful Result, so the failure has to come from the size check and not
  // from an error handed back by the API.
  failing->trix = [](const TRIXRequest&) -> Result<TRIXAnswer> { return TRIXAnswer{}; };
  auto log = std::make_shared<FakeLog>();
  auto trap = std::make_shared<FakeTrap>();
  auto ch = std::make_shared<CanaryQueue>(10);
  auto conf = historyConf(2);

  auto c = injected("good", good);
  ch->Send(injected("bad", failing));
  ch->Send(c);
  workers w;
  w.threads = HistorySearchManager(w.stop.get_token(), conf, log, trap, ch);
  EXPECT_EQ(w.threads.size(), 1u);  // one task, whatever the pool's size

  // With a pool of two the queries finish in either order, so the good canary's report says
  // nothing about the bad one; both are waited for, and their log lines too.
  ASSERT_TRUE(trap->WaitFor(1));
  ASSERT_TRUE(failing->trixCalls.WaitFor(1));
  ASSERT_TRUE(log->WaitFor(2));
  auto sent = trap->All();
  // The manager worked on its own copy from the queue, so the answer never reached this one.
  c.historyVisibility = 0.5;
  EXPECT_EQ(sent[0].url, conf.HistoryHTTPTrap.URL);
  EXPECT_EQ(sent[0].payload, HistoryDocument("corvane_history", c, 0.5));
  EXPECT_NE(sent[0].payload.find("signal:history]"), std::string::npos);
  // The value is written with its trailing zeros, so 0.5 is matched in its full printed form.
  EXPECT_NE(sent[0].payload.find("\"_value\": 0.5000000000000000}"), std::string::npos);
  // The failed query logs its own reason and nothing more.
  EXPECT_EQ(log->Lines("WARNING").size(), 1u);
  EXPECT_EQ(log->Lines("WARNING bad unexpected size of trix search result for: ").size(), 1u);
  EXPECT_EQ(trap->Count(), 1u);
}

TEST(HistorySearchManagerTest, FailedSendIsLogged) {
  auto api = std::make_shared<FakeAPI>();
  api->trix = [](const TRIXRequest&) -> Result<TRIXAnswer> { return visibility(1); };
  auto log = std::make_shared<FakeLog>();
  auto trap = std::make_shared<FakeTrap>();
  trap->fail = [] { return Error("non 200 response from httptrap: 500"); };
  auto ch = std::make_shared<CanaryQueue>(10);
  auto c = injected("t1", api);
  ch->Send(c);
  workers w;
  w.threads = HistorySearchManager(w.stop.get_token(), historyConf(1), log, trap, ch);

  // The wait counts lines of any level, while the comparison below picks out the warnings.
  ASSERT_TRUE(log->WaitFor(2));
  c.historyVisibility = 1;
  EXPECT_EQ(log->Lines("WARNING"),
            std::vector<std::string>{
                "WARNING t1 Error ingesting history visibility: non 200 response from "
                "httptrap: 500 for: " +
                c.String()});
}

TEST(HistorySearchManagerTest, PoolRunsQueriesSideBySide) {
  // Each query waits at a gate; two of three must be in flight together before it opens, and
  // never more than the pool's two.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inFlight = 0, most = 0;
  auto api = std::make_shared<FakeAPI>();
  api->trix = [&](const TRIXRequest&) -> Result<TRIXAnswer> {
    std::unique_lock lock(mu);
    // Counting up and taking the maximum happen under one lock: the first query makes most 1, the
    // second 2, and a third let in too early would make it 3.
    most = std::max(most, ++inFlight);
    cv.notify_all();
    // The limit lets a broken run fail instead of hanging; the wait releases mu, so the other
    // query can enter.
    cv.wait_for(lock, 10s, [&] { return open; });
    --inFlight;
    return visibility(1);
  };
  // The queries must be answered off the manager's loop. It has a single thread, which would
  // otherwise stand at the gate with the first query and never start the second.
  api->aside = true;
  auto trap = std::make_shared<FakeTrap>();
  auto ch = std::make_shared<CanaryQueue>(10);
  for (auto id : {"t1", "t2", "t3"}) ch->Send(injected(id, api));
  workers w;
  w.threads = HistorySearchManager(w.stop.get_token(), historyConf(2), std::make_shared<FakeLog>(),
                                   trap, ch);

  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return inFlight == 2; }));
    // The third canary is still queued: its place comes free only when a report has been sent, and
    // no report can exist while both queries are held.
    EXPECT_EQ(api->trixCalls.Count(), 2u);
    EXPECT_EQ(trap->Count(), 0u);
    // Set under mu, so a query cannot check the flag, miss the notification and then sleep.
    open = true;
  }
  cv.notify_all();
  EXPECT_TRUE(trap->WaitFor(3));
  // Declared after the workers, this lock is released before they are joined.
  std::scoped_lock lock(mu);
  EXPECT_EQ(most, 2);
}

// The query waits for the canary's jitter, on the clock the manager is handed.
TEST(HistorySearchManagerTest, TheQueryWaitsForTheJitter) {
  auto api = std::make_shared<FakeAPI>();
  api->trix = [](const TRIXRequest&) -> Result<TRIXAnswer> { return visibility(1); };
  auto trap = std::make_shared<FakeTrap>();
  auto ch = std::make_shared<CanaryQueue>(10);
  auto c = injected("t1", api);
  c.jitter = newJitterMaker(40, 41);  // always 40 ms
  ch->Send(c);
  auto clock = std::make_shared<testkit::DrivenClock>();
  workers w;
  w.threads = HistorySearchManager(w.stop.get_token(), historyConf(1), std::make_shared<FakeLog>(),
                                   trap, ch, clock);
  ASSERT_TRUE(clock->WaitForWaiters(1));
  EXPECT_EQ(clock->Deadlines(), std::vector<Clock::time_point>{clock->Now() + 40ms});
  // The loop is parked on the jitter and the clock has not moved, so a query seen here would have
  // skipped the wait.
  EXPECT_EQ(api->trixCalls.Count(), 0u);
  clock->Advance(40ms);
  ASSERT_TRUE(trap->WaitFor(1));
  EXPECT_EQ(api->trixCalls.Count(), 1u);
}

TEST(HistorySearchManagerTest, RecordsTheReportAndItsOutcome) {
  for (bool fail : {false, true}) {
    auto api = std::make_shared<FakeAPI>();
    api->trix = [](const TRIXRequest&) -> Result<TRIXAnswer> { return visibility(0.25); };
    auto trap = std::make_shared<FakeTrap>();
    if (fail) trap->fail = [] { return Error("down"); };
    auto ch = std::make_shared<CanaryQueue>(10);
    auto rec = std::make_shared<testkit::FakeTargetMetrics>();
    auto c = injected("t1", api);
    // The recorder is attached before the canary is sent, as the manager may take it as soon as it
    // starts.
    testkit::Target(c).recorder = rec;
    ch->Send(c);
    workers w;
    w.threads = HistorySearchManager(w.stop.get_token(), historyConf(1),
                                     std::make_shared<FakeLog>(), trap, ch);
    ASSERT_TRUE(rec->WaitFor(2));
    // The visibility comes first because it is recorded from the answer, before the trap is
    // called; a failed send therefore changes the second entry alone.
    EXPECT_EQ(rec->All(), (std::vector<std::string>{"visibility 0.25",
                                                    fail ? "report 3 failed" : "report 3 ok"}));
  }
}

}  // namespace
}  // namespace corvane::canary
