// The canary engine's view of the service's own metrics: what it records about each target's
// canaries and about its reports. The engine holds only these interfaces, so it runs the same
// with the Prometheus endpoint off (nothing is recorded) and its tests can hand it fakes. The
// recording objects are resolved once per target when the service is wired; recording an event
// then touches only that target's own counters. Implementations are safe to share between tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace corvane::metrics {

// ReportKind is what a report send carries and where it goes.
enum class ReportKind { Latency, Heartbeat, Swimlane, History };

// TargetLabels names one ingestion target. The API token is never part of it.
struct TargetLabels {
  std::string BrokerCN;
  std::string BrokerName;
  std::string MonitorAccount;
  std::string IngestionType;  // "httptrap" or "carbon"
};

// TargetMetricsProvider records the events of one target's canaries. Every method is a few
// atomic updates and never blocks.
class TargetMetricsProvider {
 public:
  virtual ~TargetMetricsProvider() = default;
  virtual void Created() = 0;
  virtual void Injected() = 0;
  virtual void InjectFailed() = 0;
  virtual void SearchAttempted() = 0;
  // SearchFailed: the search itself failed (an API error or an unusable answer). A search that
  // matches no metric yet is not one: the target's first canaries are searched before it exists.
  virtual void SearchFailed() = 0;
  // Found: latency is the canary's ingestion latency, when the wall-clock time of the find,
  // both in seconds.
  virtual void Found(double latency, double when) = 0;
  // FoundThroughLater follows a Found whose answer held only later samples than the canary's
  // own: its sample was lost, or pushed out by two newer ones before the search looked.
  virtual void FoundThroughLater() = 0;
  // OldestWaiting is the age in seconds of the target's oldest canary not found yet.
  virtual void OldestWaiting(double age) = 0;
  virtual void HistoryVisibility(double visibility) = 0;
  virtual void HistoryQueryFailed() = 0;
  // ReportSent counts one report send of a canary of this target; reports are counted by kind
  // and outcome only, not per target.
  virtual void ReportSent(ReportKind kind, bool ok) = 0;
};

// Pool names one manager's pool.
enum class Pool { Ingestion, LatencySearch, LatencyIngestion, HistorySearch };

// WatcherMetricsProvider records how far the watcher itself is behind: the waits inside corvane
// that would otherwise read as the platform's latency. Every method is a few atomic updates and
// never blocks.
class WatcherMetricsProvider {
 public:
  virtual ~WatcherMetricsProvider() = default;
  // CycleLate: how long after its tick an ingestion cycle began, in seconds.
  virtual void CycleLate(double seconds) = 0;
  // SlotWait: how long a search, due at a search tick, waited for a place in the pool.
  virtual void SlotWait(double seconds) = 0;
  // LoopLag: how late network loop `loop` ran a timer.
  virtual void LoopLag(std::size_t loop, double seconds) = 0;
  // PoolSize and PoolInProgress: a pool's size, and how many of its places are taken.
  virtual void PoolSize(Pool pool, std::uint64_t size) = 0;
  virtual void PoolInProgress(Pool pool, std::uint64_t taken) = 0;
};

// MetricsProvider hands out one recorder per target.
class MetricsProvider {
 public:
  virtual ~MetricsProvider() = default;
  // ForTarget returns the target's recorder; targets with the same labels share one.
  virtual std::shared_ptr<TargetMetricsProvider> ForTarget(const TargetLabels& target) = 0;
};

}  // namespace corvane::metrics
