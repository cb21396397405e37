#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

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

// Name, broker and account are left to the builder's defaults, which the expected tags and
// searches spell out: m1, b1, east and ops. The trap or carbon client is attached by the test.
canary fresh(const std::string& type) {
  return testkit::CanaryBuilder()
      .Type(testkit::Kind(type))
      .URL("https://trap.example/put")
      .Trace("5f0c6a8e-1d2b-4c3d-9e4f-0a1b2c3d4e5f")
      .Jitter(30, 31)  // always 30 ms
      .Build();
}

// Floors just as injectBegin does, so the two agree on a time between seconds.
std::uint64_t unixSeconds(Clock::wall_time t) {
  return static_cast<std::uint64_t>(floor<seconds>(t.time_since_epoch()).count());
}

// injectParked writes c as the ingestion manager does, on a loop hosted on clock, and moves
// clock over the jitter once the loop is parked on it, which must be for 30 ms exactly, from the
// moment the write was asked for. It returns the canary the write hands back.
canary injectParked(const canary& c, LogProvider& log, testkit::DrivenClock& clock) {
  testkit::HostedTask t(clock);
  auto start = clock.Now();
  return t.Run<canary>([&t, &log, c](auto done) { injectOn(t.Task(), log, c, done); },
                       [&] {
                         EXPECT_TRUE(clock.WaitForWaiters(1))
                             << "the write did not wait for its jitter";
                         EXPECT_EQ(clock.Deadlines(), std::vector<Clock::time_point>{start + 30ms});
                         clock.Advance(30ms);
                       });
}

TEST(Inject, WritesTargetAndLogs) {
  struct {
    const char* type;
    bool fail;
  } cases[] = {{"httptrap", false}, {"httptrap", true}, {"carbon", false}, {"carbon", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.type) + (tc.fail ? " failing" : " ok"));
    testkit::FakeLog log;
    auto trap = std::make_shared<testkit::FakeTrap>();
    auto carbon = std::make_shared<testkit::FakeCarbon>();
    auto refuse = []() -> std::optional<Error> { return Error("connection refused"); };
    if (tc.fail) trap->fail = carbon->fail = refuse;

    canary c = fresh(tc.type);
    if (std::string(tc.type) == "carbon") {
      testkit::Target(c).carbon = carbon;
    } else {
      testkit::Target(c).trap = trap;
    }
    // Written half a second past a whole second: the value is that whole second, not rounded.
    testkit::DrivenClock clock(testkit::DrivenClock::StartWall + 1470ms);
    const auto before = clock.Now();
    c = injectParked(c, log, clock);

    // The jitter comes before the clock is read: both readings are the ones after it.
    ASSERT_TRUE(c.ingestTime.set);
    EXPECT_EQ(c.ingestTime.mono, before + 30ms);
    EXPECT_EQ(c.ingestTime.wall, testkit::DrivenClock::StartWall + 1500ms);
    EXPECT_EQ(c.signalValue, unixSeconds(testkit::DrivenClock::StartWall) + 1);

    if (std::string(tc.type) == "carbon") {
      ASSERT_EQ(carbon->Count(), 1u);
      EXPECT_EQ(trap->Count(), 0u);
      auto req = carbon->All()[0];
      EXPECT_EQ(req.Name, "m1");
      ASSERT_TRUE(std::holds_alternative<std::uint64_t>(req.Value));
      EXPECT_EQ(std::get<std::uint64_t>(req.Value), c.signalValue);
      EXPECT_TRUE(req.IncludeEpoch);
      ASSERT_EQ(req.TagList.size(), 4u);
      std::vector<std::pair<std::string, std::string>> tags;
      for (auto& t : req.TagList) tags.emplace_back(t.Tag, t.Value);
      EXPECT_EQ(tags, (std::vector<std::pair<std::string, std::string>>{{"broker-cn", "b1"},
                                                                        {"broker-name", "east"},
                                                                        {"monitor-account", "ops"},
                                                                        {"signal", "epoch"}}));
    } else {
      ASSERT_EQ(trap->Count(), 1u);
      EXPECT_EQ(carbon->Count(), 0u);
      auto call = trap->All()[0];
      EXPECT_EQ(call.url, "https://trap.example/put");
      EXPECT_EQ(call.payload,
                "{\"m1|ST[broker-cn:b1,broker-name:east,monitor-account:ops,signal:epoch]\":" +
                    std::to_string(c.signalValue) + "}");
    }

    EXPECT_EQ(c.canaryState, tc.fail ? stateCreated : stateInjected);
    EXPECT_EQ(c.findTagsSearch(), "and(__name:m1,broker-cn:b1)");
    EXPECT_EQ(c.canaryVisibilitySearch(),
              "find:count('m1', 'and(broker-cn:b1,monitor-account:ops)')");

    auto lines = log.All();
    std::vector<std::string> want;
    if (tc.fail) {
      // Logged before the state or the searches change: the text form still says created.
      canary atFailure = c;
      atFailure.canaryState = stateCreated;
      want.push_back("WARNING " + c.traceid + " Failed to inject: " + atFailure.String() +
                     " - Error: connection refused");
      EXPECT_NE(want.back().find("canaryState: created"), std::string::npos);
    }
    want.push_back("DEBUG " + c.traceid + " Ran injection for: " + c.String());
    EXPECT_EQ(lines, want);
  }
}

TEST(Inject, TrapDocumentIsValidJSONForAnyName) {
  testkit::FakeLog log;
  auto trap = std::make_shared<testkit::FakeTrap>();
  canary c = fresh("httptrap");
  c.jitter = newJitterMaker(0, 1);
  auto& target = testkit::Target(c);
  target.trap = trap;
  target.streamTagName = "m\"1\\x";
  target.brokerName = "tab\there";
  testkit::HostedTask t(*RealClock());
  c = t.Run<canary>([&](auto done) { injectOn(t.Task(), log, c, done); });
  ASSERT_EQ(trap->Count(), 1u);
  auto doc = nlohmann::json::parse(trap->All()[0].payload, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << trap->All()[0].payload;
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc.begin().key(),
            "m\"1\\x|ST[broker-cn:b1,broker-name:tab\there,monitor-account:ops,signal:epoch]");
  EXPECT_EQ(doc.begin().value().get<std::uint64_t>(), c.signalValue);
}

TEST(Inject, RecordsTheOutcome) {
  for (bool fail : {false, true}) {
    testkit::FakeLog log;
    auto trap = std::make_shared<testkit::FakeTrap>();
    if (fail) trap->fail = []() -> std::optional<Error> { return Error("refused"); };
    auto rec = std::make_shared<testkit::FakeTargetMetrics>();
    canary c = fresh("httptrap");
    auto& target = testkit::Target(c);
    target.trap = trap;
    target.recorder = rec;
    testkit::DrivenClock clock;
    injectParked(c, log, clock);
    EXPECT_EQ(rec->All(), std::vector<std::string>{fail ? "inject failed" : "injected"});
  }
}
// After a wall-clock step back the values go on rising with the monotonic clock, so an older,
// higher stored value cannot pass for the new canary; the step is logged once.
TEST(Inject, WallClockStepBackNeverLowersTheValue) {
  testkit::FakeLog log;
  auto trap = std::make_shared<testkit::FakeTrap>();
  testkit::DrivenClock clock;
  auto injectOne = [&] {
    canary c = fresh("httptrap");
    testkit::Target(c).trap = trap;
    return injectParked(c, log, clock);
  };
  canary first = injectOne();
  EXPECT_EQ(first.ingestTime.wall, clock.WallNow());

  clock.StepWall(-120s);
  clock.Advance(2s);
  canary second = injectOne();
  EXPECT_EQ(second.ingestTime.wall, first.ingestTime.wall + 2030ms);
  EXPECT_EQ(second.signalValue, first.signalValue + 2);
  EXPECT_EQ(second.ingestTime.mono, clock.Now());

  clock.Advance(10s);
  canary third = injectOne();
  EXPECT_EQ(third.signalValue, first.signalValue + 12);

  auto lines = log.All();
  auto warned = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("WARNING The wall clock stepped back");
  });
  EXPECT_EQ(warned, 1) << testing::PrintToString(lines);
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "WARNING The wall clock stepped back 1m57.97s: canary times go on from the "
                "last canary's at the monotonic clock's pace until the wall clock catches up"),
      lines.end())
      << testing::PrintToString(lines);

  // Once the wall clock is past the carried time, the value is its second again.
  clock.StepWall(200s);
  canary fourth = injectOne();
  EXPECT_EQ(fourth.ingestTime.wall, clock.WallNow());
}

}  // namespace
}  // namespace corvane::canary
