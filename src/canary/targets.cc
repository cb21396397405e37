#include "canary/targets.h"

#include <cstdint>
#include <map>
#include <string_view>
#include <tuple>

#include "canary/kinds.h"
#include "telvantaapi/telvantaapi.h"

namespace corvane::canary {

TargetClients ServiceClients(std::stop_token ctx, const Config& conf,
                             std::shared_ptr<LogProvider> log, std::shared_ptr<http::Network> net) {
  // A client keeps nothing of one target's own, so targets with the same settings share one:
  // ten thousand targets of a hundred accounts hold a hundred API clients and one trap client.
  // The clients made are remembered for as long as the makers live, while the targets are made.
  using writerSettings = std::tuple<configfile::IngestionKind, std::uint64_t, bool, const CertPool*,
                                    std::string, std::string>;
  struct made {
    std::map<std::string, std::shared_ptr<TelvantaAPIProvider>> apis;  // by token
    std::map<writerSettings, targetInfo> writers;
  };
  auto m = std::make_shared<made>();
  TargetClients c;
  c.writer = [ctx, m, net](const configfile::IngestionDetail& d, targetInfo& t) {
    const auto& kind = KindOf(d.IngestionType);
    writerSettings settings{d.IngestionType,
                            d.IngestionTimeout,
                            d.IngestionCheckCert,
                            d.CACertsPool.get(),
                            kind.addressed ? d.IngestionURL : std::string(),
                            kind.addressed ? d.SubmissionAddress : std::string()};
    auto& writer = m->writers[std::move(settings)];
    if (!kind.hasClient(writer)) kind.newClient(ctx, net, d, writer);
    kind.shareClient(writer, t);
  };
  c.api = [ctx, m, api = conf.TelvantaAPI, log = std::move(log),
           net = std::move(net)](const configfile::IngestionDetail& d) {
    auto& client = m->apis[d.TelvantaApiAuthToken];
    if (!client)
      client = telvantaapi::NewTelvantaAPI(ctx, api.APIURL, d.TelvantaApiAuthToken, api.APIAppName,
                                           api.APITimeout, api.APIDelay, log, api.APIDebug, net);
    return client;
  };
  return c;
}

std::string TargetKey(const configfile::IngestionDetail& target) {
  return GetCanaryKey(target.BrokerCN, target.BrokerName, signalEpoch, target.MonitorAccount);
}

Result<TargetList> NewTargets(const Config& conf, const TargetClients& clients,
                              metrics::MetricsProvider* m) {
  const auto& list = conf.IngestionList;
  std::vector<targetInfo> made(list.size());

  // Clients first, from the last target back, so the last target of a key is the one whose
  // settings its clients are built from. What is shared is found by the key's parts (the signal
  // is the same for every target); the writer also by kind.
  using keyParts = std::tuple<std::string_view, std::string_view, std::string_view>;
  struct shared {
    std::shared_ptr<TelvantaAPIProvider> api;
    targetInfo writers;
  };
  std::map<keyParts, shared> byKey;
  for (std::size_t i = list.size(); i-- > 0;) {
    const auto& d = list[i];
    const auto& kind = KindOf(d.IngestionType);
    auto& s = byKey[{d.BrokerCN, d.BrokerName, d.MonitorAccount}];
    if (!s.api) s.api = clients.api(d);
    made[i].api = s.api;
    if (!kind.hasClient(s.writers)) clients.writer(d, s.writers);
    kind.shareClient(s.writers, made[i]);
  }
  byKey.clear();

  TargetList targets;
  targets.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& d = list[i];
    targetInfo& t = made[i];
    const auto& kind = KindOf(d.IngestionType);
    if (!kind.hasClient(t)) return Errorf("missing {} provider for: {}", kind.client, TargetKey(d));
    if (!t.api) return Errorf("missing api provider for: {}", TargetKey(d));
    t.ingestionType = d.IngestionType;
    t.streamTagName = d.StreamTagName;
    t.brokerCN = d.BrokerCN;
    t.brokerName = d.BrokerName;
    t.monitorAccount = d.MonitorAccount;
    t.ingestionURL = d.IngestionURL;
    if (m) {
      t.recorder = m->ForTarget({t.brokerCN, t.brokerName, t.monitorAccount,
                                 std::string(configfile::IngestionTypeName(t.ingestionType))});
    }
    targets.push_back(NewTargetInfo(std::move(t)));
  }
  return targets;
}

}  // namespace corvane::canary
