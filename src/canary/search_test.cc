#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "canary/canary.h"
#include "canary/engine.h"
#include "canary/internal.h"
#include "canary/testing/canaries.h"
#include "canary/testing/fakes.h"
#include "testkit/drivenclock.h"

namespace corvane::canary {
namespace {

using telvantaapi::FindTagsResult;
using telvantaapi::TRIXAnswer;
using namespace std::chrono_literals;
using testkit::DrivenClock;
using testkit::FakeAPI;
using testkit::FakeLog;

// Serves both as the canary's signal value and as the base of the values the fake platform answers
// with, so S - 1 is the largest whole value that must not count as found.
constexpr std::uint64_t S = 1700000000;

// injected is a canary written at clock's reading, without jitter.
canary injected(std::shared_ptr<FakeAPI> api, Clock& clock) {
  return testkit::CanaryBuilder()
      .Stream("corvane_canary")
      .Trace("5f0c6a4e-1b7d-4c1e-9a52-0d3f2e8b7c61")
      .Injected(S, clock)
      .FindTags("and(__name:corvane_canary)")
      .Visibility("trix count query")
      .API(api)
      .Jitter(0, 1)
      .Build();
}

// searched runs the tag search of c as the latency search manager does, on a loop hosted on
// clock, and returns the canary it hands back.
canary searched(const canary& c, LogProvider& log, Clock& clock) {
  testkit::HostedTask t(clock);
  return t.Run<canary>([&t, &log, c](auto done) { searchOn(t.Task(), log, c, done); });
}

// queried runs the history query of c as the history search does.
std::pair<canary, bool> queried(const canary& c, const Config& conf, LogProvider& log,
                                Clock& clock) {
  testkit::HostedTask t(clock);
  return t.Run<std::pair<canary, bool>>([&t, &conf, &log, c](auto done) {
    historyOn(t.Task(), conf, log, c, [done](canary got, bool ok) { done({std::move(got), ok}); });
  });
}

// Wraps the rows in exactly one result, the only count searchAnswer accepts; even an empty row
// list then gets past the count check.
std::vector<FindTagsResult> oneResult(std::vector<telvantaapi::LatestValue> rows) {
  FindTagsResult r;
  r.Latest.Numeric = std::move(rows);
  return {r};
}

// named is one result with 7 stored, as the answer names its series.
std::vector<FindTagsResult> named(std::string metric, std::vector<std::string> tags) {
  auto r = oneResult({{1, 7}});
  r[0].MetricName = std::move(metric);
  r[0].CheckTags = std::move(tags);
  return r;
}

// The single result passes the count check, so the answer is refused for its BadRow and not for
// its size.
std::vector<FindTagsResult> badRows(const Error& why) {
  FindTagsResult r;
  r.Latest.BadRow = why;
  return {r};
}

// The answer's largest stored value, or 0 with the reason logged.
TEST(SearchAnswerTest, LargestValueOrZeroWithTheReason) {
  struct {
    const char* name;
    Result<std::vector<FindTagsResult>> answer;
    double want;
    const char* warning;  // the line after "<traceid> ", up to the canary text; "" for none
  } cases[] = {
      {"5 and 7", oneResult({{1, 5}, {2, 7}}), 7, ""},
      {"7 then 5", oneResult({{1, 7.5}, {2, 5}}), 7.5, ""},
      {"no rows", oneResult({}), 0, ""},
      {"only negative", oneResult({{1, -3}, {2, -1}}), 0, ""},
      {"zero results", std::vector<FindTagsResult>{}, 0,
       "Unexpected number of results: 0 - Canary: "},
      {"two results", std::vector<FindTagsResult>(2), 0,
       "Unexpected number of results: 2 - Canary: "},
      {"rows of the wrong size", badRows(telvantaapi::RowSizeError), 0,
       "Unexpected row size - Canary: "},
      {"values of the wrong type", badRows(telvantaapi::LatestTypeError), 0,
       "Unexpected type for latest - Canary: "},
      {"api error", Error("error calling api: boom"), 0,
       "error proxing find tags through quorix: error calling api: boom - canary: "},
      // The canary is corvane_canary at b1: an answer naming another series is another
      // request's, however large its values.
      {"its own series", named("corvane_canary|ST[broker-cn:b1,signal:x]", {"broker-cn:b1"}), 7,
       ""},
      {"names left out", named("", {}), 7, ""},
      {"another broker's stream tags", named("corvane_canary|ST[broker-cn:b2,signal:x]", {}), 0,
       "Search answered for another series: corvane_canary|ST[broker-cn:b2,signal:x] - Canary: "},
      {"another broker's check tag", named("", {"signal:x", "broker-cn:b2"}), 0,
       "Search answered for another series: broker-cn:b2 - Canary: "},
      {"another metric", named("other\nmetric", {"broker-cn:b1"}), 0,
       "Search answered for another series: other\\nmetric - Canary: "},
  };
  for (auto& tc : cases) {
    FakeLog log;
    DrivenClock clock;
    auto c = injected(nullptr, clock);
    EXPECT_EQ(c.searchAnswer(log, tc.answer), tc.want) << tc.name;

    std::vector<std::string> want;
    if (*tc.warning) want.push_back("WARNING " + c.traceid + " " + tc.warning + c.String());
    EXPECT_EQ(log.All(), want) << tc.name;
  }
}

TEST(SearchTest, SendsTheTagSearch) {
  auto api = std::make_shared<FakeAPI>();
  FakeLog log;
  DrivenClock clock;
  auto c = injected(api, clock);
  searched(c, log, clock);
  auto calls = api->findCalls.All();
  ASSERT_EQ(calls.size(), 1u);
  const auto& [req, traceid] = calls[0];
  EXPECT_EQ(traceid, c.traceid);
  EXPECT_EQ(req.Query, c.findTagsSearch());
  EXPECT_EQ(req.ActivityStartSecs, 0u);
  EXPECT_EQ(req.ActivityEndSecs, 0u);
  EXPECT_FALSE(req.Activity);
  EXPECT_EQ(req.Latest, 2u);
  EXPECT_FALSE(req.CountOnly);
  EXPECT_FALSE(req.Explain);
  // What the API client needs to tell another search's answer on a kept connection.
  EXPECT_EQ(req.MetricName, "corvane_canary");
  EXPECT_EQ(req.BrokerCN, "b1");
}

TEST(SearchTest, FoundOnceTheLatestValueReachesTheCanary) {
  struct {
    const char* name;
    Result<std::vector<FindTagsResult>> answer;
    bool found;
  } cases[] = {
      {"S", oneResult({{1, S}}), true},
      {"a later second", oneResult({{1, S - 5}, {2, S + 60}}), true},
      {"S - 1", oneResult({{1, S - 1}}), false},
      {"nothing usable", std::vector<FindTagsResult>{}, false},
      {"api error", Error("boom"), false},
  };
  for (auto& tc : cases) {
    auto api = std::make_shared<FakeAPI>();
    api->find = [&](const telvantaapi::FindTagsRequest&) { return tc.answer; };
    FakeLog log;
    DrivenClock clock;
    auto c = injected(api, clock);
    clock.Advance(1500ms + 1234ns);
    c = searched(c, log, clock);

    EXPECT_EQ(c.canaryState, tc.found ? stateSearched : stateInjected) << tc.name;
    // Set found or not, on the monotonic clock, in whole microseconds cut short.
    EXPECT_DOUBLE_EQ(c.latency, 1.500001) << tc.name;
    EXPECT_NEAR(c.latency * 1e6, std::round(c.latency * 1e6), 1e-3) << tc.name;

    auto lines = log.Lines("INFO ");
    ASSERT_EQ(lines.size(), 1u) << tc.name;
    std::string head = "INFO " + c.traceid +
                       (tc.found ? " Found canary ingested " : " Failed to find canary ingested ");
    std::string tail = " ago: " + c.String();
    EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
    ASSERT_GE(lines[0].size(), head.size() + tail.size()) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
    // The text form now carries the search and the latency.
    EXPECT_NE(tail.find(" - FindTagsSearch: " + c.findTagsSearch() + " - Latency: "),
              std::string::npos);
    // The elapsed time is a duration text, to the nanosecond.
    auto ago = lines[0].substr(head.size(), lines[0].size() - head.size() - tail.size());
    EXPECT_EQ(ago, "1.500001234s") << tc.name;
  }
}

// Fills only first.Data, the part of the answer that historyAnswer reads.
TRIXAnswer trixRows(std::vector<std::vector<double>> rows) {
  TRIXAnswer a;
  a.first.Data = std::move(rows);
  return a;
}

TEST(HistorySearchTest, SumOverTheWindowDividedBy2880) {
  std::vector<double> ones(2880, 1.0), half(2880, 0.0);
  std::fill(half.begin(), half.begin() + 1440, 1.0);
  struct {
    const char* name;
    Result<TRIXAnswer> answer;
    bool ok;
    double want;
    const char* warning;
  } cases[] = {
      {"2880 ones", trixRows({ones}), true, 1.0, ""},
      {"half", trixRows({half}), true, 0.5, ""},
      {"empty row", trixRows({{}}), true, 0, ""},
      {"no rows", trixRows({}), false, 0, "unexpected size of trix search result for: "},
      {"two rows", trixRows({ones, ones}), false, 0, "unexpected size of trix search result for: "},
      {"api error", Error("error getting trix: bad value for period"), false, 0,
       "error running trix search for canary history visibility: error getting trix: bad value "
       "for period - canary: "},
  };
  for (auto& tc : cases) {
    auto api = std::make_shared<FakeAPI>();
    api->trix = [&](const telvantaapi::TRIXRequest&) { return tc.answer; };
    FakeLog log;
    Config conf;
    conf.Timers.SearchAPIPeriod = 60;
    DrivenClock clock;
    auto [c, ok] = queried(injected(api, clock), conf, log, clock);
    EXPECT_EQ(ok, tc.ok) << tc.name;
    EXPECT_DOUBLE_EQ(c.historyVisibility, tc.want) << tc.name;
    EXPECT_EQ(c.canaryState, stateInjected) << tc.name;

    std::string want = tc.ok ? "INFO " + c.traceid + " Computed canaryHistoryVisibility for: "
                             : "WARNING " + c.traceid + " " + tc.warning;
    EXPECT_EQ(log.All(), std::vector<std::string>{want + c.String()}) << tc.name;
  }
}

TEST(HistorySearchTest, SendsTheTrixQuery) {
  auto api = std::make_shared<FakeAPI>();
  FakeLog log;
  Config conf;
  conf.Timers.SearchAPIPeriod = 300;
  DrivenClock clock;
  auto c = injected(api, clock);
  queried(c, conf, log, clock);
  auto calls = api->trixCalls.All();
  ASSERT_EQ(calls.size(), 1u);
  const auto& [r, traceid] = calls[0];
  EXPECT_EQ(traceid, c.traceid);
  EXPECT_EQ(r.Query, c.canaryVisibilitySearch());
  EXPECT_EQ(r.Start, S - 259200);
  EXPECT_EQ(r.End, S - 86400);
  EXPECT_EQ(r.Period, 300u);  // the divisor stays 2880 whatever the period
  EXPECT_EQ(r.Format, "DF4");
}

// What a search and a history query record about their target: every attempt, a failure of
// the search itself (not a canary that is not there yet, nor a target whose metric does not
// exist yet), the found latency, the visibility.
TEST(SearchTest, RecordsAttemptsFailuresAndFinds) {
  struct {
    const char* name;
    Result<std::vector<FindTagsResult>> answer;
    std::vector<std::string> want;
  } cases[] = {
      {"found", oneResult({{1, S}}), {"attempt", "found"}},
      {"not yet", oneResult({{1, S - 1}}), {"attempt"}},
      // No metric yet: the target's first canaries, not a failed search.
      {"no match yet", std::vector<FindTagsResult>{}, {"attempt"}},
      {"several matches", std::vector<FindTagsResult>(2), {"attempt", "search failed"}},
      {"bad row", badRows(telvantaapi::RowSizeError), {"attempt", "search failed"}},
      {"api error", Error("boom"), {"attempt", "search failed"}},
  };
  for (auto& tc : cases) {
    auto api = std::make_shared<FakeAPI>();
    api->find = [&](const telvantaapi::FindTagsRequest&) { return tc.answer; };
    FakeLog log;
    auto rec = std::make_shared<testkit::FakeTargetMetrics>();
    DrivenClock clock;
    auto c = injected(api, clock);
    testkit::Target(c).recorder = rec;
    clock.Advance(2500ms);
    searched(c, log, clock);
    auto got = rec->All();
    // The latency is the time from the write to the search.
    if (got.size() == 2 && got[1].starts_with("found ")) {
      EXPECT_EQ(got[1], "found 2.50") << tc.name;
      got[1] = "found";
    }
    EXPECT_EQ(got, tc.want) << tc.name;
    if (rec->Count("found")) {
      std::chrono::duration<double> at = clock.WallNow().time_since_epoch();
      EXPECT_EQ(rec->foundAt.load(), at.count()) << "the wall-clock time of the find";
    }
  }

  struct {
    const char* name;
    Result<TRIXAnswer> answer;
    std::vector<std::string> want;
  } history[] = {
      {"figure", trixRows({std::vector<double>(2880, 0.5)}), {"visibility 0.50"}},
      {"no rows", trixRows({}), {"history failed"}},
      {"api error", Error("x"), {"history failed"}},
  };
  for (auto& tc : history) {
    auto api = std::make_shared<FakeAPI>();
    api->trix = [&](const telvantaapi::TRIXRequest&) { return tc.answer; };
    FakeLog log;
    auto rec = std::make_shared<testkit::FakeTargetMetrics>();
    DrivenClock clock;
    auto c = injected(api, clock);
    testkit::Target(c).recorder = rec;
    queried(c, Config{}, log, clock);
    EXPECT_EQ(rec->All(), tc.want) << tc.name;
  }
}
// A find whose answer (the two latest values) lacks the canary's own value came through a later
// sample: the latency and the find are counted as ever, and the later-sample find on top. The
// answers go through the parts the service's loop runs (searchAnswer, then searchEnd).
TEST(SearchTest, CountsAFindThroughALaterSampleOnly) {
  struct {
    const char* name;
    Result<std::vector<FindTagsResult>> answer;
    std::vector<std::string> want;
  } cases[] = {
      {"its own is the latest", oneResult({{1, S - 60}, {2, S}}), {"found 2.50"}},
      {"its own and a later one", oneResult({{1, S}, {2, S + 60}}), {"found 2.50"}},
      {"its own, rows newest first", oneResult({{2, S + 60}, {1, S}}), {"found 2.50"}},
      {"an earlier and a later one",
       oneResult({{1, S - 60}, {2, S + 60}}),
       {"found 2.50", "later sample find"}},
      {"two later ones",
       oneResult({{1, S + 60}, {2, S + 120}}),
       {"found 2.50", "later sample find"}},
      {"one later one", oneResult({{1, S + 60}}), {"found 2.50", "later sample find"}},
      {"not there yet", oneResult({{1, S - 60}, {2, S - 1}}), {}},
      {"several matches", std::vector<FindTagsResult>(2), {"search failed"}},
      {"api error", Error("boom"), {"search failed"}},
  };
  for (auto& tc : cases) {
    FakeLog log;
    auto rec = std::make_shared<testkit::FakeTargetMetrics>();
    DrivenClock clock;
    auto c = injected(std::make_shared<FakeAPI>(), clock);
    testkit::Target(c).recorder = rec;
    clock.Advance(2500ms);
    // A search before the canary's own value showed, then the one that answers.
    c.searchEnd(log, clock, c.searchAnswer(log, oneResult({{1, S - 60}})));
    c.searchEnd(log, clock, c.searchAnswer(log, tc.answer));
    EXPECT_EQ(rec->All(), tc.want) << tc.name;
  }
}
}  // namespace
}  // namespace corvane::canary
