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
                             TrapMap traps, CarbonMap carbons, APIMap apis, UUIDSource uuid)
    : ctx(std::move(ctx)),
      conf(std::move(conf)),
      log(std::move(log)),
      trapProviderMap(std::move(traps)),
      carbonProviderMap(std::move(carbons)),
      apiProviderMap(std::move(apis)),
      uuid(std::move(uuid)) {}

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
  recorders.clear();
  recorders.reserve(conf.IngestionList.size());
  for (const auto& t : conf.IngestionList)
    recorders.push_back(m.ForTarget({t.BrokerCN, t.BrokerName, t.MonitorAccount,
                                     std::string(configfile::IngestionTypeName(t.IngestionType))}));
}

Result<std::vector<canary>> CanaryFactory::getCanaryList() {
  std::scoped_lock guard(logLock);
  std::vector<canary> list;
  list.reserve(conf.IngestionList.size());
  for (std::size_t i = 0; i < conf.IngestionList.size(); ++i) {
    const auto& t = conf.IngestionList[i];
    auto jitter = newJitterMaker(conf.Timers.JitterMin, conf.Timers.JitterMax);
    auto id = uuid();
    if (!id) return Errorf("error getting uuid object for canary: {}", id.error());

    canary c;
    c.ingestionType = t.IngestionType;
    c.streamTagName = t.StreamTagName;
    c.brokerCN = t.BrokerCN;
    c.brokerName = t.BrokerName;
    c.monitorAccount = t.MonitorAccount;
    c.ingestionURL = t.IngestionURL;
    c.traceid = std::move(*id);
    c.jitter = std::move(jitter);

    std::string key = TargetKey(t);
    switch (t.IngestionType) {
      case configfile::IngestionKind::Carbon:
        c.carbon = lookup(carbonProviderMap, key);
        break;
      case configfile::IngestionKind::HTTPTrap:
        c.trap = lookup(trapProviderMap, key);
        break;
    }
    c.api = lookup(apiProviderMap, key);
    if (i < recorders.size()) {
      c.recorder = recorders[i];
      c.recorder->Created();
    }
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
