// targets turns the configuration's ingestion list into the records that the canaries of each
// target share: its texts, its two search queries, its clients and its metrics recorder. The run
// phase calls it once, while wiring, and hands the list to the factory. The records are
// constant once made: safe to share between tasks.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "canary/canary.h"
#include "configfile/config.h"
#include "metrics/recorder.h"

namespace corvane::http {
class Network;
}

namespace corvane::canary {

using TargetList = std::vector<std::shared_ptr<const targetInfo>>;

// TargetClients makes a target's clients: the service's make real ones, tests hand out fakes.
struct TargetClients {
  // writer puts the client that writes d's canaries, for d's kind, into t; left empty, the
  // target is refused.
  std::function<void(const configfile::IngestionDetail& d, targetInfo& t)> writer;
  // api makes d's platform API client; null refuses the target.
  std::function<std::shared_ptr<TelvantaAPIProvider>(const configfile::IngestionDetail& d)> api;
};

// ServiceClients builds the real clients: the writer by the kind's row (canary/kinds.h), the API
// client from the API section with the target's token. Targets with the same token share one API
// client, and targets of one kind with the same writer settings (timeout, certificate check and
// roots, and for an addressed kind the address) share one writer.
TargetClients ServiceClients(std::stop_token ctx, const Config& conf,
                             std::shared_ptr<LogProvider> log, std::shared_ptr<http::Network> net);

// TargetKey is the canary key of a target's canaries, as logs and errors show it.
std::string TargetKey(const configfile::IngestionDetail& target);

// NewTargets makes one record per target, in configuration order. Targets with the same canary
// key share their clients, those of the last such target configured (for the writer, the last
// of the same kind). With m, each record carries m's recorder for the target. The error names the
// first target in list order without a client: "missing trap provider for: <key>", likewise
// carbon, then "missing api provider for: <key>".
Result<TargetList> NewTargets(const Config& conf, const TargetClients& clients,
                              metrics::MetricsProvider* m = nullptr);

}  // namespace corvane::canary
