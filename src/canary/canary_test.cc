#include "canary/canary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include "canary/engine.h"
#include "canary/internal.h"
#include "canary/testing/canaries.h"
#include "testkit/drivenclock.h"
#include "testkit/recorder.h"

namespace corvane::canary {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The two readings are independent: wall gives the printed date, and the distance of mono from
// processStart() gives the m= figure, so 12345678901ns shows as m=+12.345678901.
ingestMoment momentAt(sys_time<nanoseconds> wall, nanoseconds sinceStart) {
  ingestMoment m;
  m.wall = time_point_cast<system_clock::duration>(wall);
  m.mono = processStart() + duration_cast<steady_clock::duration>(sinceStart);
  m.set = true;
  return m;
}

// Both searches are filled in from the start; a text shows them only once latency or
// historyVisibility is no longer zero.
canary sample() {
  return testkit::CanaryBuilder()
      .FindTags("and(__name:m1,broker-cn:b1)")
      .Visibility("find:count('m1', 'and(broker-cn:b1,monitor-account:ops)')")
      .Build();
}

const std::string head =
    "IngestionType: httptrap - StreamTagName: m1 - BrokerCN: b1 - BrokerName: east - "
    "MonitorAccount: ops - Signal: epoch";

TEST(CanaryString, Table) {
  // Midnight UTC. POSIX zone strings count hours west of Greenwich, so CET-1 is one hour ahead of
  // UTC and EST5 five behind.
  const sys_days march1 = 2024y / March / 1;
  struct {
    const char* name;
    const char* tz;
    std::function<void(canary&)> set;
    std::string want;
  } cases[] = {
      {"fresh canary: zero time, no m=, no searches", "CET-1", [](canary&) {},
       head +
           " - SignalValue: 0 - IngestTime: 0001-01-01 00:00:00 +0000 UTC - canaryState: created"},
      {"local zone, fraction trimmed", "CET-1",
       [&](canary& c) {
         // The same second as the ingest time below: 1709251200 for midnight plus 43205.
         c.signalValue = 1709294405;
         c.ingestTime = momentAt(march1 + 12h + 5s + 250ms, 12345678901ns);
         c.canaryState = stateInjected;
       },
       head + " - SignalValue: 1709294405 - IngestTime: 2024-03-01 13:00:05.25 +0100 CET "
              "m=+12.345678901 - canaryState: injected"},
      {"whole second drops the point; negative offset", "EST5",
       [&](canary& c) {
         c.ingestTime = momentAt(march1 + 12h, 1ns);
         c.canaryState = stateSearched;
         c.latency = 1.5;
       },
       head + " - SignalValue: 0 - IngestTime: 2024-03-01 07:00:00 -0500 EST m=+0.000000001 - "
              "canaryState: searched - FindTagsSearch: and(__name:m1,broker-cn:b1) - "
              "Latency: 1.500000"},
      {"leading zeros of the fraction kept; half-hour offset", "XST-5:30",
       [&](canary& c) {
         c.ingestTime = momentAt(march1 + 100ns, 3s);
         // A number without a state name prints as empty text, which leaves two spaces before the
         // dash.
         c.canaryState = 7;
         c.historyVisibility = 0.5;
       },
       head + " - SignalValue: 0 - IngestTime: 2024-03-01 05:30:00.0000001 +0530 XST "
              "m=+3.000000000 - canaryState:  - CanaryVisibilitySearch: find:count('m1', "
              "'and(broker-cn:b1,monitor-account:ops)') - HistoryVisibility: 0.500000"},
      {"both figures, UTC", "UTC0",
       [&](canary& c) {
         c.ingestTime = momentAt(march1 + 999999999ns, 0ns);
         // The state stays created here, so the searches appear because of the figures alone.
         c.latency = 0.000001;
         c.historyVisibility = 1;
       },
       head + " - SignalValue: 0 - IngestTime: 2024-03-01 00:00:00.999999999 +0000 UTC "
              "m=+0.000000000 - canaryState: created - FindTagsSearch: "
              "and(__name:m1,broker-cn:b1) - Latency: 0.000001 - CanaryVisibilitySearch: "
              "find:count('m1', 'and(broker-cn:b1,monitor-account:ops)') - "
              "HistoryVisibility: 1.000000"},
  };
  for (const auto& tc : cases) {
    setenv("TZ", tc.tz, 1);
    // The C library may keep the zone it read earlier; without tzset a case could print in the
    // zone of the case before it.
    tzset();
    canary c = sample();
    tc.set(c);
    EXPECT_EQ(c.String(), tc.want) << tc.name;
  }
}

TEST(CanaryString, NowShowsMonotonicReadingSinceStart) {
  setenv("TZ", "UTC0", 1);
  tzset();
  canary c = sample();
  c.ingestTime = ingestMoment::Now(*RealClock());
  EXPECT_TRUE(std::regex_search(
      c.String(), std::regex(R"(IngestTime: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])? \+0000 )"
                             R"(UTC m=\+\d+\.\d{9} - )")))
      << c.String();

  // Both readings are the clock's, taken together.
  testkit::DrivenClock clock;
  clock.Advance(1234ms);
  auto m = ingestMoment::Now(clock);
  EXPECT_TRUE(m.set);
  EXPECT_EQ(m.wall, testkit::DrivenClock::StartWall + 1234ms);
  EXPECT_EQ(m.mono, testkit::DrivenClock::StartMono + 1234ms);
}

// A canary's wall time follows the wall clock except across a step back, where it goes on at the
// monotonic pace from the last one until the wall clock is back; a slew under a second is followed.
TEST(WallKeeper, NeverFollowsAStepBack) {
  testkit::DrivenClock clock, other;
  const auto wall0 = testkit::DrivenClock::StartWall;
  const auto mono0 = testkit::DrivenClock::StartMono;
  struct {
    const char* name;
    const Clock* clock;
    milliseconds mono, wall;  // the readings, from the clock's start
    milliseconds want, stepBack;
  } cases[] = {
      {"first reading", &clock, 0ms, 0ms, 0ms, 0ms},
      {"in step", &clock, 1000ms, 1000ms, 1000ms, 0ms},
      {"a slew back under a second is followed", &clock, 1500ms, 700ms, 700ms, 0ms},
      {"a step back: on from the last at the monotonic pace", &clock, 3000ms, -117000ms, 2200ms,
       117700ms},
      {"still behind: no second warning", &clock, 4000ms, -116000ms, 3200ms, 0ms},
      {"less than a second behind is still behind", &clock, 4500ms, 3000ms, 3700ms, 0ms},
      {"caught up: the wall clock again", &clock, 5000ms, 4500ms, 4500ms, 0ms},
      {"in step again", &clock, 6000ms, 5500ms, 5500ms, 0ms},
      {"another clock starts afresh", &other, 100ms, -60000ms, -60000ms, 0ms},
      {"back to the first: afresh", &clock, 7000ms, -90000ms, -90000ms, 0ms},
      {"a monotonic reading that goes back is a new clock", &clock, 10ms, -200000ms, -200000ms,
       0ms},
  };
  wallKeeper keeper;
  for (const auto& c : cases) {
    auto got = keeper.Take(c.clock, wall0 + c.wall, mono0 + c.mono);
    EXPECT_EQ(got.wall, wall0 + c.want) << c.name;
    EXPECT_EQ(got.stepBack, c.stepBack) << c.name;
  }
}

// The signal comes third and the account last. A colon inside a name is kept as it is, and an
// empty name leaves two colons side by side.
TEST(CanaryKey, JoinsWithColonsUnescaped) {
  EXPECT_EQ(GetCanaryKey("b1", "east", "epoch", "ops"), "b1:east:epoch:ops");
  EXPECT_EQ(GetCanaryKey("a:b", "", "epoch", "x y"), "a:b::epoch:x y");
}

TEST(NewUUID, RandomVersion4LowerCase) {
  // The 4 is the version digit. The fourth group starts with the bits 10, which leaves 8, 9, a or
  // b: NewUUID turns a byte 0xFF into 0xBF and 0x00 into 0x80.
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto a = NewUUID();
  auto b = NewUUID();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, v4)) << *a;
  EXPECT_TRUE(std::regex_match(*b, v4)) << *b;
  EXPECT_NE(*a, *b);
}

TEST(TraceID, KeepsItsTextWhateverItHolds) {
  const char* cases[] = {
      "5f0c6a8e-1d2b-4c3d-9e4f-0a1b2c3d4e5f",   // what the factory draws: kept as 16 bytes
      "00000000-0000-0000-0000-000000000000",   // all zero bytes
      "ffffffff-ffff-4fff-bfff-ffffffffffff",   // all high nibbles
      "5F0C6A8E-1D2B-4C3D-9E4F-0A1B2C3D4E5F",   // upper case stays upper case
      "5f0c6a8e-1d2b-4c3d-9e4f-0a1b2c3d4e5",    // one digit short
      "5f0c6a8e-1d2b-4c3d-9e4f-0a1b2c3d4e5fa",  // one digit long
      "5f0c6a8e+1d2b-4c3d-9e4f-0a1b2c3d4e5f",   // a dash in the wrong place
      "5f0c6a8e1-d2b-4c3d-9e4f-0a1b2c3d4e5f",
      "5f0c6a8e-1d2b-4c3d-9e4g-0a1b2c3d4e5f",  // not hex
      "",
      "a1",
      "sixteen-chars-ok",
      "seventeen-chars-x",
      "a trace id far longer than sixteen chars, with \"quotes\" and a\ttab",
  };
  for (const char* text : cases) {
    traceID id(text);
    EXPECT_EQ(id.String(), text);
    EXPECT_EQ(fmt::format("[{}]", id), fmt::format("[{}]", text));
    EXPECT_EQ("x " + id + " y", fmt::format("x {} y", text));
    EXPECT_TRUE(id == std::string(text));

    traceID copy = id;
    traceID assigned("other");
    assigned = id;
    traceID moved = std::move(copy);
    for (const auto* other : {&assigned, &moved}) EXPECT_EQ(other->String(), text);
    // Overwriting one object with a longer text must leave the others alone; ids that shared
    // storage would change here.
    assigned = traceID("another text, long enough to be kept apart");
    EXPECT_EQ(moved.String(), text) << "a copy is its own";
    EXPECT_EQ(id.String(), text);
  }
  EXPECT_NE(traceID("a1"), traceID("a2"));
  EXPECT_EQ(traceID().String(), "");
}

TEST(Jitter, DelaysStayWithinBounds) {
  // lo and hi are inclusive, but max itself is not drawn: 100 and 200 give at most 199. When max
  // is below min the size of the difference counts, so 100 and 50 give a spread of 50 and delays
  // of 100 to 149.
  struct {
    std::uint64_t min, max;
    milliseconds lo, hi;
  } cases[] = {
      {100, 200, 100ms, 199ms}, {100, 50, 100ms, 149ms},  // wrapped spread of -50
      {100, 99, 100ms, 100ms},                            // spread -1
      {100, 100, 100ms, 100ms},                           // no spread: exactly the minimum
      {0, 1, 0ms, 0ms},         {0, 3, 0ms, 2ms},
  };
  for (const auto& tc : cases) {
    jitterMaker j(tc.min, tc.max, 12345);
    milliseconds seenLo = milliseconds::max(), seenHi = milliseconds::min();
    // With an even draw, a given value out of 100 is missed 5000 times in a row with a chance of
    // 0.99^5000, about 1e-22.
    for (int i = 0; i < 5000; ++i) {
      auto d = j.nextDelay();
      seenLo = std::min(seenLo, d);
      seenHi = std::max(seenHi, d);
    }
    // 5000 draws over at most 100 values reach both ends.
    EXPECT_EQ(seenLo, tc.lo) << tc.min << ".." << tc.max;
    EXPECT_EQ(seenHi, tc.hi) << tc.min << ".." << tc.max;
  }
}

TEST(Jitter, MakersSeededApartDrawDifferently) {
  auto a = newJitterMaker(0, 1000000);
  auto b = newJitterMaker(0, 1000000);
  std::vector<milliseconds> da, db;
  // Eight even draws from a million values would agree by chance once in 10^48, so equal lists
  // mean equal seeds.
  for (int i = 0; i < 8; ++i) {
    da.push_back(a->nextDelay());
    db.push_back(b->nextDelay());
  }
  EXPECT_NE(da, db);
}

// A canary waits for its jitter on its manager's loop, as a timer on the loop's clock. The copies
// of one canary take turns on their maker: the second's delay starts only when the first one's
// ends.
TEST(Jitter, WaitsOnTheLoopAndTakesTurnsOnOneMaker) {
  testkit::DrivenClock clock;
  const auto t0 = clock.Now();
  using deadlines = std::vector<Clock::time_point>;
  testkit::recorder<Clock::time_point> woke;
  canary c;
  c.jitter = newJitterMaker(40, 41);  // always 40 ms
  testkit::HostedTask t(clock);
  auto wait = [&](int copies) {
    t.Task()->Post([&, copies] {
      for (int i = 0; i < copies; ++i) afterJitter(*t.Task(), c, [&] { woke.add(clock.Now()); });
    });
  };
  wait(1);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(clock.Deadlines(), deadlines{t0 + 40ms});
  clock.Advance(39ms);
  EXPECT_EQ(clock.Waiters(), 1u) << "woke before its delay";
  EXPECT_EQ(woke.Count(), 0u) << "woke before its delay";
  clock.Advance(1ms);
  ASSERT_TRUE(woke.WaitFor(1));

  wait(2);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(clock.Deadlines(), deadlines{t0 + 80ms});
  clock.Advance(40ms);
  ASSERT_TRUE(woke.WaitFor(2));
  ASSERT_TRUE(clock.WaitForWaiters(1)) << "the second woke with the first";
  EXPECT_EQ(clock.Deadlines(), deadlines{t0 + 120ms});
  EXPECT_EQ(woke.Count(), 2u);
  clock.Advance(40ms);
  ASSERT_TRUE(woke.WaitFor(3));
  EXPECT_EQ(woke.All(), (deadlines{t0 + 40ms, t0 + 80ms, t0 + 120ms}));
}

}  // namespace
}  // namespace corvane::canary
