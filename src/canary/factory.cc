#include "canary/canary.h"

namespace corvane::canary {

namespace {

constexpr const char* signalWord = "epoch";

std::string targetKey(const configfile::IngestionDetail& t) {
  return GetCanaryKey(t.BrokerCN, t.BrokerName, signalWord, t.MonitorAccount);
}

template <typename Map>
typename Map::mapped_type lookup(const Map& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace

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
    std::string key = targetKey(t);
    if (t.IngestionType == "carbon") {
      if (!carbonMap.contains(key)) return Errorf("missing carbon provider for: {}", key);
    } else if (t.IngestionType == "httptrap") {
      if (!trapProvMap.contains(key)) return Errorf("missing trap provider for: {}", key);
    } else {
      return Errorf("found unsupported ingestion type: {}", t.IngestionType);
    }
    if (!apiMap.contains(key)) return Errorf("missing api provider for: {}", key);
  }
  if (!uuid) uuid = NewUUID;
  return std::make_shared<CanaryFactory>(std::move(ctx), conf, std::move(log), trapProvMap,
                                         carbonMap, apiMap, std::move(uuid));
}

Result<std::vector<canary>> CanaryFactory::getCanaryList() {
  std::scoped_lock guard(logLock);
  std::vector<canary> list;
  list.reserve(conf.IngestionList.size());
  for (const auto& t : conf.IngestionList) {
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

    std::string key = GetCanaryKey(c.brokerCN, c.brokerName, c.signal, c.monitorAccount);
    if (c.ingestionType == "carbon") {
      c.carbon = lookup(carbonProviderMap, key);
    } else if (c.ingestionType == "httptrap") {
      c.trap = lookup(trapProviderMap, key);
    }
    c.api = lookup(apiProviderMap, key);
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
