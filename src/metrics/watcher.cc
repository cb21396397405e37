/*
 * Writes the watcher's delay histograms and its queue and pool gauges as Prometheus text, all in
 * one call and in a fixed order, with two helpers for heads and histogram rows. Histogram and pool
 * figures are relaxed atomic loads taken while recording may go on. The queues are copied under
 * the watcher's lock and asked for their length outside it. Loops that have recorded nothing and
 * pools of size 0 get no rows, though the heads of their families are still written.
 */
#include "metrics/watcher.h"

#include <fmt/format.h>

namespace corvane::metrics {

namespace {

void watcherHead(std::string& out, std::string_view name, std::string_view help,
                 std::string_view type) {
  fmt::format_to(std::back_inserter(out), "# HELP {0} {1}\n# TYPE {0} {2}\n", name, help, type);
}

// watcherHistogram writes one histogram's rows; labels is empty or ends with a comma.
void watcherHistogram(std::string& out, std::string_view name, std::string_view labels,
                      const delayHistogram& h) {
  // The running total makes the separate bucket counts cumulative: 1, 0, 4 are written as 1, 1, 5.
  // The slot after the last bound holds the delays above it.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= watcherBucketCount; ++i) {
    total += h.buckets[i].load(std::memory_order_relaxed);
    if (i < watcherBucketCount) {
      fmt::format_to(std::back_inserter(out), "{}_bucket{{{}le=\"{}\"}} {}\n", name, labels,
                     WatcherBuckets[i], total);
    } else {
      fmt::format_to(std::back_inserter(out), "{}_bucket{{{}le=\"+Inf\"}} {}\n", name, labels,
                     total);
    }
  }
  // The trailing comma lets le follow in the bucket rows and has to go here: loop="0", becomes
  // {loop="0"}. Empty labels give no braces at all.
  std::string_view bare = labels.empty() ? labels : labels.substr(0, labels.size() - 1);
  auto braces = bare.empty() ? std::string() : fmt::format("{{{}}}", bare);
  fmt::format_to(std::back_inserter(out), "{}_sum{} {}\n{}_count{} {}\n", name, braces,
                 h.sum.load(std::memory_order_relaxed), name, braces, total);
}

}  // namespace

// The results are label values, so changing one starts a new series. AppendWatcherMetrics casts
// indexes of the pools array to Pool, which works because the recording side indexes that array by
// the same enumerators.
const char* PoolName(Pool p) {
  switch (p) {
    case Pool::Ingestion:
      return "ingestion";
    case Pool::LatencySearch:
      return "latency_search";
    case Pool::LatencyIngestion:
      return "latency_ingestion";
    case Pool::HistorySearch:
      return "history_search";
  }
  return "";
}

// The rows of a family must stand together under its one head, so queues and pools are each walked
// twice, once per family, instead of being written item by item.
void AppendWatcherMetrics(std::string& out, const Registry::watcher& w) {
  constexpr auto r = std::memory_order_relaxed;
  watcherHead(out, "corvane_ingestion_cycle_lateness_seconds",
              "How long after its tick each ingestion cycle began.", "histogram");
  watcherHistogram(out, "corvane_ingestion_cycle_lateness_seconds", "", w.cycle);
  watcherHead(out, "corvane_search_slot_wait_seconds",
              "How long each search due at a search tick waited for a place in the pool.",
              "histogram");
  watcherHistogram(out, "corvane_search_slot_wait_seconds", "", w.slot);
  watcherHead(out, "corvane_loop_lag_seconds",
              "How late each network loop ran a timer set to measure it.", "histogram");
  for (std::size_t i = 0; i < maxLoops; ++i) {
    // The array has room for maxLoops loops. A slot is skipped until its first Observe sets seen,
    // so loops that do not exist get no histogram full of zeros.
    if (!w.loops[i].seen.load(r)) continue;
    watcherHistogram(out, "corvane_loop_lag_seconds", fmt::format("loop=\"{}\",", i), w.loops[i]);
  }
  // One copy serves both queue families, so they list the same queues in the same order. length()
  // is called without the lock, so what it reads must still be alive and readable from this
  // thread.
  auto queues = w.Queues();
  watcherHead(out, "corvane_queue_length", "Canaries in a queue between two managers.", "gauge");
  for (const auto& q : queues)
    fmt::format_to(std::back_inserter(out), "corvane_queue_length{{queue=\"{}\"}} {}\n", q.name,
                   q.length());
  watcherHead(out, "corvane_queue_capacity", "How many canaries a queue holds at most.", "gauge");
  for (const auto& q : queues)
    fmt::format_to(std::back_inserter(out), "corvane_queue_capacity{{queue=\"{}\"}} {}\n", q.name,
                   q.capacity);
  watcherHead(out, "corvane_pool_in_progress",
              "Places of a manager's pool taken by canaries between the start and the end of "
              "their work.",
              "gauge");
  for (std::size_t i = 0; i < poolCount; ++i) {
    // Size is loaded again for the size family below, so a pool that starts between the two loops
    // may show up in that one alone.
    if (w.pools[i].size.load(r) == 0) continue;
    fmt::format_to(std::back_inserter(out), "corvane_pool_in_progress{{pool=\"{}\"}} {}\n",
                   PoolName(static_cast<Pool>(i)), w.pools[i].taken.load(r));
  }
  watcherHead(out, "corvane_pool_size", "The size of a manager's pool.", "gauge");
  for (std::size_t i = 0; i < poolCount; ++i) {
    // Loaded once, so the size tested is the size written.
    auto size = w.pools[i].size.load(r);
    if (size == 0) continue;
    fmt::format_to(std::back_inserter(out), "corvane_pool_size{{pool=\"{}\"}} {}\n",
                   PoolName(static_cast<Pool>(i)), size);
  }
}

}  // namespace corvane::metrics
