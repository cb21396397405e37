#include "canary/engine.h"
#include "canary/internal.h"

namespace corvane::canary {

namespace {

template <typename Map>
typename Map::mapped_type lookup(const Map& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace

std::string TargetKey(const configfile::IngestionDetail& target) {
  return GetCanaryKey(target.BrokerCN, target.BrokerName, std::string(signalEpoch),
                      target.MonitorAccount);
}

CanaryFactory::CanaryFactory(std::stop_token ctx, Config conf, std::shared_ptr<LogProvider> log,
                             const TrapMap& traps, const CarbonMap& carbons, const APIMap& apis,
                             UUIDSource uuid)
    : ctx(std::move(ctx)), conf(std::move(conf)), log(std::move(log)), uuid(std::move(uuid)) {
  targets.reserve(this->conf.IngestionList.size());
  for (const auto& t : this->conf.IngestionList) {
    targetInfo info;
    info.ingestionType = t.IngestionType;
    info.streamTagName = t.StreamTagName;
    info.brokerCN = t.BrokerCN;
    info.brokerName = t.BrokerName;
    info.monitorAccount = t.MonitorAccount;
    info.ingestionURL = t.IngestionURL;
    std::string key = TargetKey(t);
    switch (t.IngestionType) {
      case configfile::IngestionKind::Carbon:
        info.carbon = lookup(carbons, key);
        break;
      case configfile::IngestionKind::HTTPTrap:
        info.trap = lookup(traps, key);
        break;
    }
    info.api = lookup(apis, key);
    targets.push_back(NewTargetInfo(std::move(info)));
  }
}

Result<std::shared_ptr<CanaryFactory>> NewCanaryFactory(std::stop_token ctx, const Config& conf,
                                                        std::shared_ptr<LogProvider> log,
                                                        const TrapMap& trapProvMap,
                                                        const CarbonMap& carbonMap,
                                                        const APIMap& apiMap, UUIDSource uuid) {
  for (const auto& t : conf.IngestionList) {
    std::string key = TargetKey(t);
    switch (t.IngestionType) {
      case configfile::IngestionKind::Carbon:
        if (!carbonMap.contains(key)) return Errorf("missing carbon provider for: {}", key);
        break;
      case configfile::IngestionKind::HTTPTrap:
        if (!trapProvMap.contains(key)) return Errorf("missing trap provider for: {}", key);
        break;
    }
    if (!apiMap.contains(key)) return Errorf("missing api provider for: {}", key);
  }
  if (!uuid) uuid = NewUUID;
  return std::make_shared<CanaryFactory>(std::move(ctx), conf, std::move(log), trapProvMap,
                                         carbonMap, apiMap, std::move(uuid));
}

void CanaryFactory::UseMetrics(metrics::MetricsProvider& m) {
  std::scoped_lock guard(logLock);
  for (auto& target : targets) {
    targetInfo info = *target;
    info.recorder = m.ForTarget({info.brokerCN, info.brokerName, info.monitorAccount,
                                 std::string(configfile::IngestionTypeName(info.ingestionType))});
    target = std::make_shared<const targetInfo>(std::move(info));
  }
}

Result<std::vector<canary>> CanaryFactory::getCanaryList() {
  std::scoped_lock guard(logLock);
  std::vector<canary> list;
  list.reserve(targets.size());
  for (const auto& target : targets) {
    auto jitter = newJitterMaker(conf.Timers.JitterMin, conf.Timers.JitterMax);
    auto id = uuid();
    if (!id) return Errorf("error getting uuid object for canary: {}", id.error());

    canary c;
    c.target = target;
    c.traceid = *id;
    c.jitter = std::move(jitter);
    if (target->recorder) target->recorder->Created();
    list.push_back(std::move(c));
  }
  return list;
}

std::tuple<std::shared_ptr<CanaryQueue>, std::shared_ptr<CanaryQueue>, std::shared_ptr<CanaryQueue>>
CanaryFactory::GetCanaryChannels() {
  std::size_t size = 100 * conf.IngestionList.size();
  return {std::make_shared<CanaryQueue>(size), std::make_shared<CanaryQueue>(size),
          std::make_shared<CanaryQueue>(size)};
}

}  // namespace corvane::canary
