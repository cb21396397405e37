// watcher lays out the series of the watcher's own backlog (recorder.h, WatcherMetricsProvider):
// how late the ingestion cycles and the network loops run, how long due searches wait for a pool
// slot, how full the queues and the pools are. Only the registry, the text writer and the status
// page include it. Recording is atomic updates; a queue's length is read at each scrape.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace corvane::metrics {

// WatcherBuckets are the upper bounds, in seconds, of the watcher's delay histograms: a
// millisecond to a minute.
inline constexpr double WatcherBuckets[] = {0.001, 0.005, 0.01, 0.05, 0.1, 0.25, 0.5,
                                            1,     2.5,   5,    10,   30,  60};
inline constexpr std::size_t watcherBucketCount = std::size(WatcherBuckets);
// maxLoops bounds the network loops whose lag is kept (there are at most four).
inline constexpr std::size_t maxLoops = 8;
inline constexpr std::size_t poolCount = 4;

// delayHistogram counts delays in WatcherBuckets, their sum, and keeps the last one.
struct delayHistogram {
  void Observe(double v) {
    std::size_t i = 0;
    while (i < watcherBucketCount && !(v <= WatcherBuckets[i])) ++i;
    buckets[i].fetch_add(1, std::memory_order_relaxed);
    sum.fetch_add(v, std::memory_order_relaxed);
    last.store(v, std::memory_order_relaxed);
    seen.store(true, std::memory_order_relaxed);
  }
  std::array<std::atomic<std::uint64_t>, watcherBucketCount + 1> buckets{};  // the last is +Inf
  std::atomic<double> sum{0}, last{0};
  std::atomic<bool> seen{false};
};

struct Registry::watcher final : public WatcherMetricsProvider {
  void CycleLate(double seconds) override { cycle.Observe(seconds); }
  void SlotWait(double seconds) override { slot.Observe(seconds); }
  void LoopLag(std::size_t loop, double seconds) override {
    if (loop < maxLoops) loops[loop].Observe(seconds);
  }
  void PoolSize(Pool pool, std::uint64_t size) override {
    pools[static_cast<std::size_t>(pool)].size.store(size, std::memory_order_relaxed);
  }
  void PoolInProgress(Pool pool, std::uint64_t taken) override {
    pools[static_cast<std::size_t>(pool)].taken.store(taken, std::memory_order_relaxed);
  }

  struct pool {
    std::atomic<std::uint64_t> size{0}, taken{0};  // size 0: the pool does not run
  };
  struct queue {
    std::string name;
    std::size_t capacity;
    std::function<std::size_t()> length;
  };
  // Queues copies the queues watched, for a scrape or a page to read without the lock.
  std::vector<queue> Queues() const {
    std::scoped_lock lock(mu);
    return queues;
  }

  delayHistogram cycle, slot;
  std::array<delayHistogram, maxLoops> loops;
  std::array<pool, poolCount> pools;
  mutable std::mutex mu;  // guards queues
  std::vector<queue> queues;
};

// PoolName is a pool's label value: ingestion, latency_search, latency_ingestion, history_search.
const char* PoolName(Pool p);

// AppendWatcherMetrics writes w's families in the text format.
void AppendWatcherMetrics(std::string& out, const Registry::watcher& w);

}  // namespace corvane::metrics
