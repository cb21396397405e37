// metrics keeps the service's own Prometheus metrics: the registry of each target's recorder. The
// run phase makes one Registry, resolves each target's recorder from it while wiring
// (recorder.h), and hands it to the endpoint (endpoint.h), whose scrapes read it through the
// text writer (text.h). Safe to share between tasks: recording is atomic updates on objects made
// at wiring time, and a scrape reads them without stopping the recorders.
//
// The exposition is written here rather than by a general client library: at ten thousand
// targets a library that keeps each series' labels as a map and renders a scrape whole in memory
// cost several hundred megabytes and most of a CPU second per scrape (bench/metrics). Each
// target's label text is rendered once, when its recorder is made.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/recorder.h"

namespace corvane::metrics {

struct StatusOptions;

// BuildLabels are the labels of corvane_build_info.
struct BuildLabels {
  std::string Version;
  std::string Commit;
  std::string Branch;
};

// LatencyBuckets are the upper bounds, in seconds, of the ingestion latency histogram: a
// quarter second to half an hour.
inline constexpr double LatencyBuckets[] = {0.25, 0.5, 1,   2,   5,   10,   15,
                                            30,   60,  120, 300, 600, 1200, 1800};

// EscapeLabelValue escapes a label value for the text format: backslash, double quote and
// newline.
std::string EscapeLabelValue(std::string_view v);

class Registry final : public MetricsProvider {
 public:
  explicit Registry(const BuildLabels& build);
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  std::shared_ptr<TargetMetricsProvider> ForTarget(const TargetLabels& target) override;
  // Watcher is the recorder of the watcher's own backlog: one per registry.
  std::shared_ptr<WatcherMetricsProvider> Watcher() const;
  // WatchQueue has every scrape read the length of queue name (of capacity) through length,
  // which must be safe to call from any thread.
  void WatchQueue(std::string name, std::size_t capacity, std::function<std::size_t()> length);

  struct target;
  struct account;
  struct reports;
  struct watcher;

 private:
  friend class TextWriter;  // text.h reads the tables and the series
  friend std::string StatusPage(const Registry&, const StatusOptions&, double, double);
  friend bool WatcherBehind(const Registry&, const StatusOptions&);
  std::string buildLabels;
  std::shared_ptr<reports> sends;
  mutable std::mutex mu;  // guards the tables below; recording never takes it
  std::vector<std::shared_ptr<target>> targets;
  std::unordered_map<std::string_view, std::size_t> byLabels;  // keys point into each target
  std::vector<std::shared_ptr<account>> accounts;              // in the order first seen
  std::unordered_map<std::string, std::shared_ptr<account>> byAccount;
  std::shared_ptr<watcher> watch;
};

std::shared_ptr<Registry> NewRegistry(const BuildLabels& build);

}  // namespace corvane::metrics
