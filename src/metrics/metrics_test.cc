/*
 * Drives the registry through its recorder interfaces and checks the rendered exposition text, not
 * the counters behind it. A typical test makes its own registry, resolves recorders, records
 * events, then takes the text and looks samples up in it by exact series name. As each text is a
 * snapshot, events recorded later show only in a new one. The remaining tests cover escaping, the
 * process metrics and the cutting of the text into pieces.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <string>

#include "metrics/text.h"

namespace corvane::metrics {
namespace {

// The fields are broker CN, broker name, account and ingestion type. east and west share account
// ops while dev has its own, which lets the tests tell series kept per target from those kept per
// account.
const TargetLabels east{"b1", "east", "ops", "httptrap"};
const TargetLabels west{"c1", "west", "ops", "carbon"};
const TargetLabels dev{"b2", "north", "dev", "httptrap"};

// The label order must match the registry's own text, because value compares whole strings.
// Nothing is escaped here, so this suits only labels without backslashes, quotes or newlines.
std::string series(const std::string& name, const TargetLabels& t) {
  return fmt::format(
      "{}{{broker_cn=\"{}\",broker_name=\"{}\",ingestion_type=\"{}\",monitor_account=\"{}\"}}",
      name, t.BrokerCN, t.BrokerName, t.IngestionType, t.MonitorAccount);
}

// value returns the sample of the line that starts with name and its labels, or -1.
double value(const std::string& text, const std::string& seriesName) {
  // The leading newline keeps a name from matching inside a longer one or in a comment line, and
  // the trailing space keeps it from matching a mere prefix. It also means a sample on the very
  // first line would not be found.
  auto at = text.find("\n" + seriesName + " ");
  if (at == std::string::npos) return -1;
  // The 2 skips the newline and the space around the name; stod then stops at the end of the line.
  return std::stod(text.substr(at + seriesName.size() + 2));
}

TEST(Registry, RecordsPerTargetWithoutLookingLabelsUp) {
  auto reg = NewRegistry({"0.1.0", "abc123", "main"});
  auto a = reg->ForTarget(east);
  auto b = reg->ForTarget(west);
  // again is resolved separately, so its Injected below must add to a's count: one from each gives
  // the 2 expected for east.
  auto again = reg->ForTarget(east);  // same labels: the same series
  for (int i = 0; i < 3; ++i) a->Created();
  a->Injected();
  again->Injected();
  a->InjectFailed();
  b->Created();
  b->Injected();
  for (int i = 0; i < 4; ++i) a->SearchAttempted();
  a->SearchFailed();
  a->HistoryVisibility(0.75);
  b->HistoryQueryFailed();
  b->FoundThroughLater();

  // Waiting follows injections less finds, not creations: east has 3 created and 2 injected with
  // none found, so 2 wait. The expected 0 rows also prove that a resolved target shows its
  // untouched counters, since a missing series would read as -1.
  auto text = Text(*reg);
  struct {
    const char* name;
    const TargetLabels& target;
    double want;
  } cases[] = {
      {"corvane_canaries_created_total", east, 3},
      {"corvane_canaries_created_total", west, 1},
      {"corvane_canaries_injected_total", east, 2},
      {"corvane_canary_inject_failures_total", east, 1},
      {"corvane_canary_inject_failures_total", west, 0},
      {"corvane_search_attempts_total", east, 4},
      {"corvane_search_errors_total", east, 1},
      {"corvane_canaries_waiting", east, 2},
      {"corvane_canaries_waiting", west, 1},
      {"corvane_history_visibility_ratio", east, 0.75},
      {"corvane_history_query_failures_total", west, 1},
      {"corvane_canaries_found_through_later_sample_total", west, 1},
      {"corvane_canaries_found_through_later_sample_total", east, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value(text, series(c.name, c.target)), c.want) << series(c.name, c.target);
  EXPECT_NE(
      text.find("\ncorvane_build_info{branch=\"main\",commit=\"abc123\",version=\"0.1.0\"} 1"),
      std::string::npos)
      << text;
  EXPECT_EQ(value(text, series("corvane_canaries_created_total", dev)), -1)
      << "a target never resolved has no series";
}

TEST(Registry, FoundFillsTheAccountHistogramAndClearsTheWait) {
  auto reg = NewRegistry({});
  auto a = reg->ForTarget(east);
  auto b = reg->ForTarget(west);
  auto d = reg->ForTarget(dev);
  a->Injected();
  a->Injected();
  // One of two canaries is found next, so the age of 42 must survive that find; only the second
  // find, which leaves none waiting, brings it to 0.
  a->OldestWaiting(42);
  a->Found(0.2, 1700000000);
  auto text = Text(*reg);
  EXPECT_EQ(value(text, series("corvane_canaries_waiting", east)), 1);
  EXPECT_EQ(value(text, series("corvane_oldest_waiting_canary_age_seconds", east)), 42)
      << "one still waits";
  a->Found(3, 1700000010);
  b->Injected();
  // 1800 equals the last finite bound and must count within it, as bounds are inclusive. dev's
  // 4000 lies beyond it and shows only under +Inf.
  b->Found(1800, 1700000020);
  d->Injected();
  d->Found(4000, 1700000030);

  text = Text(*reg);
  EXPECT_EQ(value(text, series("corvane_canaries_waiting", east)), 0);
  EXPECT_EQ(value(text, series("corvane_oldest_waiting_canary_age_seconds", east)), 0);
  EXPECT_EQ(value(text, series("corvane_canaries_found_total", east)), 2);
  EXPECT_EQ(value(text, series("corvane_last_ingestion_latency_seconds", east)), 3);
  EXPECT_EQ(value(text, series("corvane_last_found_timestamp_seconds", east)), 1700000010);
  // Account ops: 0.2 s, 3 s and 1800 s; dev: 4000 s, beyond the last bound.
  struct {
    const char* account;
    const char* le;
    double want;
  } buckets[] = {{"ops", "0.25", 1}, {"ops", "2", 1},    {"ops", "5", 2},    {"ops", "1200", 2},
                 {"ops", "1800", 3}, {"ops", "+Inf", 3}, {"dev", "1800", 0}, {"dev", "+Inf", 1}};
  // Buckets are cumulative: for ops, 0.2 is in from le 0.25 on, 3 joins at le 5 and 1800 at le
  // 1800, giving 1, 2 and 3.
  for (const auto& c : buckets) {
    auto name =
        fmt::format("corvane_ingestion_latency_seconds_bucket{{monitor_account=\"{}\",le=\"{}\"}}",
                    c.account, c.le);
    EXPECT_EQ(value(text, name), c.want) << name;
  }
  EXPECT_EQ(value(text, "corvane_ingestion_latency_seconds_count{monitor_account=\"ops\"}"), 3);
  // The sum is 0.2 + 3 + 1800 across east and west, compared with a tolerance for floating-point
  // rounding.
  EXPECT_DOUBLE_EQ(value(text, "corvane_ingestion_latency_seconds_sum{monitor_account=\"ops\"}"),
                   1803.2);
}

TEST(Registry, ReportsByKindAndOutcome) {
  auto reg = NewRegistry({});
  auto a = reg->ForTarget(east);
  auto b = reg->ForTarget(dev);
  a->ReportSent(ReportKind::Heartbeat, true);
  // Heartbeats from two targets in different accounts must land in one series, hence the 2 below.
  b->ReportSent(ReportKind::Heartbeat, true);
  a->ReportSent(ReportKind::Latency, false);
  a->ReportSent(ReportKind::Swimlane, true);
  b->ReportSent(ReportKind::History, false);
  auto text = Text(*reg);
  struct {
    const char* kind;
    const char* outcome;
    double want;
  } cases[] = {{"heartbeat", "success", 2}, {"heartbeat", "failure", 0}, {"latency", "failure", 1},
               {"latency", "success", 0},   {"swimlane", "success", 1},  {"history", "failure", 1}};
  // The rows expecting 0 require the series to be present before any such send, because value
  // gives -1 for an absent one.
  for (const auto& c : cases) {
    auto name =
        fmt::format("corvane_report_sends_total{{kind=\"{}\",outcome=\"{}\"}}", c.kind, c.outcome);
    EXPECT_EQ(value(text, name), c.want) << name;
  }
}

TEST(Registry, ProcessMetricsDescribeThisProcess) {
  auto reg = NewRegistry({});
  auto text = Text(*reg);
  double now = static_cast<double>(std::time(nullptr));
  // At least 1 MiB resident, a floor that also rejects the -1 of a missing series.
  EXPECT_GT(value(text, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(value(text, "process_virtual_memory_bytes"),
            value(text, "process_resident_memory_bytes"));
  // Standard input, output and error account for the 3.
  EXPECT_GE(value(text, "process_open_fds"), 3);
  EXPECT_GE(value(text, "process_max_fds"), value(text, "process_open_fds"));
  EXPECT_GE(value(text, "process_threads"), 1);
  EXPECT_GE(value(text, "process_cpu_seconds_total"), 0);
  double start = value(text, "process_start_time_seconds");
  // Both clocks are cut to coarse units, so the start may appear slightly ahead of now; one second
  // of slack absorbs that.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600) << "this test process started within the hour";
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter"), std::string::npos);
}

TEST(Registry, EscapesLabelValuesOnce) {
  struct {
    std::string in, want;
  } cases[] = {{"plain-1.example", "plain-1.example"},
               {"a\"b", "a\\\"b"},
               {"back\\slash", "back\\\\slash"},
               {"two\nlines", "two\\nlines"},
               {"\\\"\n", "\\\\\\\"\\n"},
               {"tab\tand ünï", "tab\tand ünï"}};
  // The fifth case runs all three escapes together: three input characters become six, and no
  // backslash added for one is escaped again for the next. Tabs and non-ASCII bytes pass through
  // unchanged.
  for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.in), c.want) << c.in;

  // A hostile name cannot end its label or its line early.
  auto reg = NewRegistry({"1\n", "\"", "\\"});
  // The third value is the account and the fourth the ingestion type, the reverse of their order
  // in the text.
  reg->ForTarget({"b\"1", "x\ny", "a\\", "httptrap"})->Created();
  auto text = Text(*reg);
  EXPECT_EQ(value(text,
                  "corvane_canaries_created_total{broker_cn=\"b\\\"1\",broker_name=\"x\\ny\","
                  "ingestion_type=\"httptrap\",monitor_account=\"a\\\\\"}"),
            1)
      << text;
  EXPECT_NE(text.find("corvane_build_info{branch=\"\\\\\",commit=\"\\\"\",version=\"1\\n\"} 1\n"),
            std::string::npos);
  // Nothing was found, yet the account's histogram is there with count 0: resolving a target is
  // enough to create it.
  EXPECT_NE(text.find("corvane_ingestion_latency_seconds_count{monitor_account=\"a\\\\\"} 0\n"),
            std::string::npos);
  // Every line is a comment or a sample: name{labels} value.
  std::regex sample(R"(^[a-z_]+(\{([a-z_]+="([^"\\]|\\.)*",?)*\})? \S+$)");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Help and type lines are skipped; every other line, an empty one included, has to match the
    // sample pattern.
    if (line.starts_with("# ")) continue;
    EXPECT_TRUE(std::regex_match(line, sample)) << line;
  }
}

// The text is the same however small the pieces it is pulled in: no head repeated or row lost
// where a piece ends.
TEST(TextWriter, PiecesMakeTheWholeText) {
  auto reg = NewRegistry({"1", "c", "b"});
  // Forty targets spread over three accounts by i % 3: a0 gets 14 of them, a1 and a2 get 13 each,
  // which is the count checked for a2 below.
  for (int i = 0; i < 40; ++i) {
    auto t = reg->ForTarget({fmt::format("b{}", i), "n", fmt::format("a{}", i % 3), "carbon"});
    t->Created();
    t->Found(2.5, 1700000000);
  }
  reg->ForTarget(east)->ReportSent(ReportKind::Latency, true);
  auto whole = Text(*reg);
  // Process metrics change between reads (CPU time, say): compare up to them.
  auto fixed = whole.substr(0, whole.find("# HELP process_"));
  ASSERT_NE(fixed.find("corvane_ingestion_latency_seconds_count{monitor_account=\"a2\"} 13\n"),
            std::string::npos)
      << fixed;
  // The sizes run from a single byte, which forces a cut at every chance, to 1 MiB.
  for (std::size_t want : {1, 50, 333, 4096, 1 << 20}) {
    TextWriter w(*reg);
    std::string all, piece;
    int pieces = 0;
    while (w.Next(piece, want)) {
      // The minimum is 1 for each size tried, so this asks only that a successful call delivers
      // something.
      EXPECT_GE(piece.size(), std::min<std::size_t>(want, 1)) << want;
      all += piece;
      piece.clear();
      ++pieces;
    }
    // piece was cleared in the last round, so the next check also shows that a call after the end
    // writes nothing.
    EXPECT_FALSE(w.Next(piece, want)) << "stays ended";
    EXPECT_TRUE(piece.empty());
    EXPECT_EQ(all.substr(0, fixed.size()), fixed) << "pieces of " << want;
    // The process metrics may differ from the first reading, so only their presence and the final
    // newline are checked.
    EXPECT_TRUE(all.ends_with("\n") && all.find("\nprocess_threads ") != std::string::npos);
    if (want == 1) {
      EXPECT_GT(pieces, 40 * 12) << "a row at a time";
    }
  }

  std::string streamed;
  EXPECT_TRUE(WriteText(*reg, [&](std::string_view p) {
    streamed += p;
    return true;
  }));
  EXPECT_EQ(streamed.substr(0, fixed.size()), fixed);
  int calls = 0;
  // The sink accepts the first call (1 < 2) and refuses the second (2 < 2 is false); a count of
  // exactly 2 shows it is not called again after refusing.
  EXPECT_FALSE(WriteText(
      *reg, [&](std::string_view) { return ++calls < 2; }, 100))
      << "a sink that stops ends the writing";
  EXPECT_EQ(calls, 2);
}

// The watcher's backlog: its delays as histograms without target labels, a loop's lag only once
// it has one, each queue's length read at the scrape, the pools that run.
TEST(Registry, WatcherBacklogSeries) {
  auto reg = NewRegistry({"1", "c", "b"});
  auto w = reg->Watcher();
  EXPECT_EQ(w, reg->Watcher()) << "one per registry";
  // 0.003 falls between the bounds 0.001 and 0.005, and 7 between 5 and 10, so the cumulative
  // counts step from 0 to 1 to 2 and the sum is 7.003.
  w->CycleLate(0.003);
  w->CycleLate(7);
  w->SlotWait(0.2);
  // Only loop 1 reports a lag; loop 0 stays silent so that its absence can be checked.
  w->LoopLag(1, 0.0004);
  w->PoolSize(Pool::LatencySearch, 4);
  w->PoolInProgress(Pool::LatencySearch, 3);
  std::size_t length = 12;
  // The callback captures length by reference, so changing the variable between the two texts
  // shows whether each scrape calls it anew: 12 in the first, 13 in the second.
  reg->WatchQueue("latency_search", 1000, [&] { return length; });
  auto text = Text(*reg);
  length = 13;
  auto again = Text(*reg);
  struct {
    const char* line;
    double want;
  } cases[] = {
      {"corvane_ingestion_cycle_lateness_seconds_bucket{le=\"0.001\"}", 0},
      {"corvane_ingestion_cycle_lateness_seconds_bucket{le=\"0.005\"}", 1},
      {"corvane_ingestion_cycle_lateness_seconds_bucket{le=\"5\"}", 1},
      {"corvane_ingestion_cycle_lateness_seconds_bucket{le=\"10\"}", 2},
      {"corvane_ingestion_cycle_lateness_seconds_bucket{le=\"+Inf\"}", 2},
      {"corvane_ingestion_cycle_lateness_seconds_sum", 7.003},
      {"corvane_ingestion_cycle_lateness_seconds_count", 2},
      {"corvane_search_slot_wait_seconds_bucket{le=\"0.25\"}", 1},
      {"corvane_search_slot_wait_seconds_count", 1},
      {"corvane_loop_lag_seconds_bucket{loop=\"1\",le=\"0.001\"}", 1},
      {"corvane_loop_lag_seconds_count{loop=\"1\"}", 1},
      {"corvane_queue_length{queue=\"latency_search\"}", 12},
      {"corvane_queue_capacity{queue=\"latency_search\"}", 1000},
      {"corvane_pool_in_progress{pool=\"latency_search\"}", 3},
      {"corvane_pool_size{pool=\"latency_search\"}", 4},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(value(text, c.line), c.want) << c.line << text;
  EXPECT_EQ(value(again, "corvane_queue_length{queue=\"latency_search\"}"), 13);
  EXPECT_EQ(text.find("loop=\"0\""), std::string::npos) << "no lag yet: no series";
  // Only the latency search pool was given a size, so no other pool may have a row.
  EXPECT_EQ(text.find("pool=\"ingestion\""), std::string::npos) << "a pool not running";
  EXPECT_NE(text.find("# TYPE corvane_loop_lag_seconds histogram\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE corvane_pool_size gauge\n"), std::string::npos);
}
}  // namespace
}  // namespace corvane::metrics
