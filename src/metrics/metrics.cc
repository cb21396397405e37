/*
 * Builds the registry's label text and hands out its recorders. ForTarget renders a target's
 * escaped labels before taking mu, then uses that text as the identity under which targets are
 * shared; recorders of one account share its object, and all of them share sends. Queues go into
 * the watcher's list, under the watcher's own mutex rather than mu.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

#include "metrics/series.h"
#include "metrics/watcher.h"

namespace corvane::metrics {

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Registry::Registry(const BuildLabels& build)
    : buildLabels(fmt::format("{{branch=\"{}\",commit=\"{}\",version=\"{}\"}}",
                              EscapeLabelValue(build.Branch), EscapeLabelValue(build.Commit),
                              EscapeLabelValue(build.Version))),
      sends(std::make_shared<reports>()),
      watch(std::make_shared<watcher>()) {}

Registry::~Registry() = default;

std::shared_ptr<TargetMetricsProvider> Registry::ForTarget(const TargetLabels& t) {
  auto labels = fmt::format(
      "{{broker_cn=\"{}\",broker_name=\"{}\",ingestion_type=\"{}\",monitor_account=\"{}\"}}",
      EscapeLabelValue(t.BrokerCN), EscapeLabelValue(t.BrokerName),
      EscapeLabelValue(t.IngestionType), EscapeLabelValue(t.MonitorAccount));
  std::lock_guard lock(mu);
  if (auto it = byLabels.find(labels); it != byLabels.end()) return targets[it->second];
  auto& acct = byAccount[t.MonitorAccount];
  // operator[] has just inserted a null pointer for an account not seen before, so null here means
  // first sight.
  if (!acct) {
    acct = std::make_shared<account>(
        fmt::format("monitor_account=\"{}\"", EscapeLabelValue(t.MonitorAccount)));
    accounts.push_back(acct);
  }
  auto rec = std::make_shared<target>(std::move(labels), acct, sends);
  targets.push_back(rec);
  // The key must view rec->labels, since the local string was moved from; targets keeps the record
  // alive, so the view stays valid.
  byLabels.emplace(rec->labels, targets.size() - 1);
  return rec;
}

std::shared_ptr<WatcherMetricsProvider> Registry::Watcher() const { return watch; }

void Registry::WatchQueue(std::string name, std::size_t capacity,
                          std::function<std::size_t()> length) {
  std::scoped_lock lock(watch->mu);
  watch->queues.push_back({std::move(name), capacity, std::move(length)});
}

std::shared_ptr<Registry> NewRegistry(const BuildLabels& build) {
  return std::make_shared<Registry>(build);
}

}  // namespace corvane::metrics
