// series lays out the objects a Registry hands out and a scrape reads: one target's counters and
// gauges, one monitoring account's latency histogram and the report sends. Only the registry
// (metrics.cc) and the text writer (text.cc) include it. Every field is an atomic that recorders
// update and scrapes read without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

#include "metrics/metrics.h"

namespace corvane::metrics {

inline constexpr std::size_t reportKinds = 4;
inline constexpr std::size_t bucketCount = std::size(LatencyBuckets);

// recentLatencies are a target's last latencies for the status page's sparkline: a fixed ring
// of single-precision seconds (132 bytes a target). A find claims a place with one atomic add,
// so finds on many threads never wait; a page that reads while one is written may show the
// place's previous value, which a sparkline can afford.
struct recentLatencies {
  static constexpr std::size_t size = 32;
  void Add(double seconds) {
    auto i = count.fetch_add(1, std::memory_order_relaxed);
    at[i % size].store(static_cast<float>(seconds), std::memory_order_relaxed);
  }
  // Copy writes the last ones, oldest first, to out and returns how many there are.
  std::size_t Copy(std::array<float, size>& out) const {
    std::uint32_t n = count.load(std::memory_order_relaxed);
    std::size_t have = n < size ? n : size;
    for (std::size_t k = 0; k < have; ++k)
      out[k] = at[(n - have + k) % size].load(std::memory_order_relaxed);
    return have;
  }
  std::array<std::atomic<float>, size> at{};
  std::atomic<std::uint32_t> count{0};  // finds so far; wraps after 2^32, a multiple of size
};

// reports are corvane_report_sends_total by kind, then by outcome (failure, success).
struct Registry::reports {
  std::array<std::array<std::atomic<std::uint64_t>, 2>, reportKinds> n{};
};

// account is the latency histogram of one monitoring account. The latency histogram is per
// monitoring account; per target it would multiply the series of a scrape by four at ten
// thousand targets, so each target keeps its last latency as a gauge instead. Buckets count
// their own observations; a scrape adds them up.
struct Registry::account {
  explicit account(std::string l) : labels(std::move(l)) {}
  void Observe(double v) {
    std::size_t i = 0;
    while (i < bucketCount && !(v <= LatencyBuckets[i])) ++i;
    buckets[i].fetch_add(1, std::memory_order_relaxed);
    sum.fetch_add(v, std::memory_order_relaxed);
  }
  const std::string labels;  // monitor_account="...", without braces: le follows
  std::array<std::atomic<std::uint64_t>, bucketCount + 1> buckets{};  // the last is +Inf
  std::atomic<double> sum{0};
};

// target is one target's recorder and its series; its label text is rendered once here.
struct Registry::target final : public TargetMetricsProvider {
  target(std::string l, std::shared_ptr<account> a, std::shared_ptr<reports> r)
      : labels(std::move(l)), acct(std::move(a)), sends(std::move(r)) {}

  static void add(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }
  static void set(std::atomic<double>& g, double v) { g.store(v, std::memory_order_relaxed); }

  void Created() override { add(created); }
  void Injected() override {
    add(injected);
    waiting.fetch_add(1, std::memory_order_relaxed);
    if (failStreak.load(std::memory_order_relaxed) != 0)
      failStreak.store(0, std::memory_order_relaxed);
  }
  void InjectFailed() override {
    add(injectFailed);
    failStreak.fetch_add(1, std::memory_order_relaxed);
  }
  void SearchAttempted() override { add(attempts); }
  void SearchFailed() override { add(searchErrors); }
  void Found(double seconds, double when) override {
    add(found);
    acct->Observe(seconds);
    set(lastLatency, seconds);
    set(lastFound, when);
    recent.Add(seconds);
    if (waiting.fetch_sub(1, std::memory_order_relaxed) - 1 <= 0) set(oldest, 0);
  }
  void FoundThroughLater() override { add(foundLater); }
  void OldestWaiting(double age) override { set(oldest, age); }
  void HistoryVisibility(double v) override { set(visibility, v); }
  void HistoryQueryFailed() override { add(historyFailures); }
  void ReportSent(ReportKind kind, bool ok) override {
    add(sends->n[static_cast<std::size_t>(kind)][ok ? 1 : 0]);
  }

  const std::string labels;  // {broker_cn="...",...}, escaped
  const std::shared_ptr<account> acct;
  const std::shared_ptr<reports> sends;
  std::atomic<std::uint64_t> created{0}, injected{0}, injectFailed{0}, attempts{0}, searchErrors{0},
      found{0}, historyFailures{0}, foundLater{0};
  std::atomic<std::int64_t> waiting{0};
  std::atomic<double> oldest{0}, lastFound{0}, lastLatency{0}, visibility{0};
  // For the status page (status.h): writes failed since the last one that went through, and the
  // last latencies.
  std::atomic<std::uint32_t> failStreak{0};
  recentLatencies recent;
};

}  // namespace corvane::metrics
