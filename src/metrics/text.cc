/*
 * Renders a metrics registry as Prometheus text, one piece at a time. A constant table of families
 * drives the output: the writer walks it in order, writes a family's head and then its rows, and
 * remembers its place as a section index, a row index and a head flag, so a later call goes on
 * where the last one stopped. Pointers to targets and accounts are copied under the registry's
 * lock when the writer is made; the numbers behind them are read later by relaxed atomic loads, so
 * a scrape is not a snapshot of one moment. WriteText and Text are two loops over that same
 * writer.
 */
#include "metrics/text.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <mutex>

#include "metrics/process.h"
#include "metrics/series.h"
#include "metrics/watcher.h"

namespace corvane::metrics {

namespace {

// Next casts a plain index to ReportKind, so the enumerators must number the same way as the first
// index of the send counters. A value outside the four cases gives an empty label value.
const char* kindName(ReportKind k) {
  switch (k) {
    case ReportKind::Latency:
      return "latency";
    case ReportKind::Heartbeat:
      return "heartbeat";
    case ReportKind::Swimlane:
      return "swimlane";
    case ReportKind::History:
      return "history";
  }
  return "";
}

// appendValue writes a sample value as the text format spells it.
void appendValue(std::string& out, double v) {
  // fmt would write nan and inf in lower case and without a plus sign, so the three special values
  // are spelled out before it is reached.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    // The bare format gives the shortest decimal that reads back as the same double: 0.1 stays
    // 0.1.
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// The numbered fields use name on both lines. The help text goes in unescaped, so it must not hold
// a newline or a backslash.
void appendHead(std::string& out, std::string_view name, std::string_view help,
                std::string_view type) {
  fmt::format_to(std::back_inserter(out), "# HELP {0} {1}\n# TYPE {0} {2}\n", name, help, type);
}

using T = Registry::target;

// A section is one metric family, written as its head and then its rows: one per target, one
// per account, or a single row that writes the whole family.
struct section {
  // The kind decides how many rows Next writes and how, and which TYPE word the head gets. Next
  // follows count for a counter and value for a gauge without testing them, so a table entry must
  // set the one its kind needs.
  enum { counter, gauge, waiting, reports, build, histogram, process, watcher } kind;
  const char* name;
  const char* help;
  std::atomic<std::uint64_t> T::*count = nullptr;
  std::atomic<double> T::*value = nullptr;
};

// Families come out in this order. The histogram entry's name is used for the head alone; its rows
// in Next spell the name out again, so the two must be changed together. A null name means that
// the section's own function writes the heads.
const section sections[] = {
    {section::counter, "corvane_canaries_created_total", "Canaries made for the target.",
     &T::created},
    {section::counter, "corvane_canaries_injected_total", "Canaries written to the target.",
     &T::injected},
    {section::counter, "corvane_canary_inject_failures_total",
     "Canaries that could not be written to the target.", &T::injectFailed},
    {section::counter, "corvane_search_attempts_total",
     "Searches for the target's canaries through the platform's API.", &T::attempts},
    {section::counter, "corvane_search_errors_total",
     "Searches that failed: an API error or an unusable answer.", &T::searchErrors},
    {section::counter, "corvane_canaries_found_total", "Canaries found by a search.", &T::found},
    {section::counter, "corvane_canaries_found_through_later_sample_total",
     "Canaries found only through a later sample: their own was lost, or pushed out by two "
     "newer ones before the search looked.",
     &T::foundLater},
    {section::counter, "corvane_history_query_failures_total",
     "History visibility queries that failed.", &T::historyFailures},
    {section::reports, "corvane_report_sends_total",
     "Reports sent to the platform's traps, by kind and outcome."},
    {section::waiting, "corvane_canaries_waiting", "Canaries written and not found yet."},
    {section::gauge, "corvane_oldest_waiting_canary_age_seconds",
     "Age of the oldest canary not found yet, as of the last search tick; 0 when none waits.",
     nullptr, &T::oldest},
    {section::gauge, "corvane_last_found_timestamp_seconds", "Unix time of the last canary found.",
     nullptr, &T::lastFound},
    {section::gauge, "corvane_last_ingestion_latency_seconds",
     "Ingestion latency of the last canary found.", nullptr, &T::lastLatency},
    {section::gauge, "corvane_history_visibility_ratio",
     "Last history visibility figure of the target's canaries.", nullptr, &T::visibility},
    {section::build, "corvane_build_info",
     "Always 1; the labels tell the version and commit of this build."},
    {section::histogram, "corvane_ingestion_latency_seconds",
     "Ingestion latency of found canaries, per monitoring account."},
    {section::process, nullptr, nullptr},  // its own heads
    {section::watcher, nullptr, nullptr},  // likewise
};

// The default covers the waiting and build sections as well as plain gauges. Process and watcher
// sections are not asked about, because Next skips the head when the name is null.
const char* typeOf(const section& s) {
  switch (s.kind) {
    case section::counter:
    case section::reports:
      return "counter";
    case section::histogram:
      return "histogram";
    default:
      return "gauge";
  }
}

}  // namespace

// The lock covers only the copying; Next reads through the pointers without it, so the pointed-to
// objects must stay where they are while the writer is in use. Because the sections share these
// two vectors, a target added later is left out of the whole scrape instead of showing up in some
// families only.
TextWriter::TextWriter(const Registry& r) : reg(r) {
  std::scoped_lock lock(reg.mu);
  targets.reserve(reg.targets.size());
  for (const auto& t : reg.targets) targets.push_back(t.get());
  accounts.reserve(reg.accounts.size());
  for (const auto& a : reg.accounts) accounts.push_back(a.get());
}

// The size is tested between rows, so a piece may overshoot want by one row, and a process,
// watcher or reports section counts as a single row however many lines it has. want must be above
// 0: at 0 neither loop runs and the call returns true with nothing added.
bool TextWriter::Next(std::string& out, std::size_t want) {
  if (section >= std::size(sections)) return false;
  // Growth is measured from here because Text passes a string that already holds the earlier
  // pieces.
  auto start = out.size();
  while (section < std::size(sections) && out.size() - start < want) {
    const auto& s = sections[section];
    // headDone keeps the head from being repeated when a section is split over several calls. With
    // no targets a family still gets its head: rows is 0, and the test after the row loop moves
    // straight on.
    if (!headDone && s.name != nullptr) appendHead(out, s.name, s.help, typeOf(s));
    headDone = true;
    std::size_t rows =
        s.kind == section::counter || s.kind == section::gauge || s.kind == section::waiting
            ? targets.size()
        : s.kind == section::histogram ? accounts.size()
                                       : 1;
    // row is a member, so it stays at the next unwritten row when the piece is full. If a call
    // resumes mid-section with want 100 and rows of 40 bytes, it writes three rows, 120 bytes, and
    // the next call starts three rows further on.
    for (; row < rows && out.size() - start < want; ++row) {
      switch (s.kind) {
        case section::counter: {
          const auto* t = targets[row];
          // A target's labels are pasted right after the name, so they must bring their own
          // braces. An account's labels must come without them, because the histogram rows add le
          // inside the same pair.
          fmt::format_to(std::back_inserter(out), "{}{} {}\n", s.name, t->labels,
                         (t->*s.count).load(std::memory_order_relaxed));
          break;
        }
        case section::gauge: {
          const auto* t = targets[row];
          out += s.name;
          out += t->labels;
          out += ' ';
          appendValue(out, (t->*s.value).load(std::memory_order_relaxed));
          out += '\n';
          break;
        }
        case section::waiting:
          fmt::format_to(std::back_inserter(out), "{}{} {}\n", s.name, targets[row]->labels,
                         targets[row]->waiting.load(std::memory_order_relaxed));
          break;
        case section::reports:
          // Combinations still at 0 are written too, so their series exist before the first send.
          // The second index is the outcome: 0 is failure, 1 is success.
          for (std::size_t k = 0; k < reportKinds; ++k) {
            for (std::size_t o = 0; o < 2; ++o)
              fmt::format_to(std::back_inserter(out), "{}{{kind=\"{}\",outcome=\"{}\"}} {}\n",
                             s.name, kindName(static_cast<ReportKind>(k)),
                             o ? "success" : "failure",
                             reg.sends->n[k][o].load(std::memory_order_relaxed));
          }
          break;
        case section::build:
          fmt::format_to(std::back_inserter(out), "{}{} 1\n", s.name, reg.buildLabels);
          break;
        case section::histogram: {
          const auto* a = accounts[row];
          // Each bucket stores only its own count, while the format wants cumulative ones, so
          // stored counts 2, 0, 3 come out as 2, 2, 5. The slot at bucketCount lies beyond the
          // last bound and becomes +Inf.
          std::uint64_t total = 0;
          for (std::size_t i = 0; i <= bucketCount; ++i) {
            total += a->buckets[i].load(std::memory_order_relaxed);
            out += "corvane_ingestion_latency_seconds_bucket{";
            out += a->labels;
            out += ",le=\"";
            if (i < bucketCount) {
              appendValue(out, LatencyBuckets[i]);
            } else {
              out += "+Inf";
            }
            fmt::format_to(std::back_inserter(out), "\"}} {}\n", total);
          }
          // The count row reuses total instead of loading anything again, so it equals the +Inf
          // row even while recorders add. The sum is a separate load and may differ from it by
          // observations in flight.
          fmt::format_to(std::back_inserter(out), "corvane_ingestion_latency_seconds_sum{{{}}} ",
                         a->labels);
          appendValue(out, a->sum.load(std::memory_order_relaxed));
          fmt::format_to(std::back_inserter(out),
                         "\ncorvane_ingestion_latency_seconds_count{{{}}} {}\n", a->labels, total);
          break;
        }
        case section::process:
          AppendProcessMetrics(out);
          break;
        case section::watcher:
          AppendWatcherMetrics(out, *reg.watch);
          break;
      }
    }
    // When the size limit stopped the row loop early, all three place markers stay as they are for
    // the next call.
    if (row >= rows) {
      ++section;
      row = 0;
      headDone = false;
    }
  }
  return true;
}

// The extra 4096 bytes leave room for the row that overshoots chunk; a longer one makes the buffer
// grow. The buffer is reused for the next piece, so the view given to out holds only until out
// returns. chunk must be above 0, as Next would otherwise make no progress.
bool WriteText(const Registry& reg, const Sink& out, std::size_t chunk) {
  TextWriter w(reg);
  std::string buf;
  buf.reserve(chunk + 4096);
  while (w.Next(buf, chunk)) {
    if (!out(buf)) return false;
    buf.clear();
  }
  return true;
}

// Next appends to the same string each time, so the step of 1 MiB only sets how often the loop
// comes round and does not affect the text.
std::string Text(const Registry& reg) {
  TextWriter w(reg);
  std::string all;
  while (w.Next(all, 1 << 20)) {
  }
  return all;
}

}  // namespace corvane::metrics
