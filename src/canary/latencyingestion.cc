#include <cassert>

#include "canary/internal.h"
#include "canary/managers.h"

namespace corvane::canary {

namespace {

struct latencyIngestionWork {
  std::string trapURL;
  std::shared_ptr<SendHTTPTrapGeneralProvider> provider;
  canary can;
  metrics::ReportKind kind = metrics::ReportKind::Latency;  // or Swimlane
};

using workQueue = Channel<latencyIngestionWork>;

// Every write is preceded by a heartbeat, so the platform hears from us even when the latency
// trap is failing.
void latencyIngestionWorker(std::stop_token ctx, const Config& conf,
                            std::shared_ptr<SendHTTPTrapProvider> absenseTrap,
                            const std::string& hostName, std::shared_ptr<LogProvider> log,
                            std::shared_ptr<workQueue> latencyWork, Clock& clock) {
  while (auto w = latencyWork->Receive(ctx)) {
    const auto& recorder = w->can.recorder();
    auto beat =
        absenseTrap->SendHTTPTrap(conf.AbsenseHTTPTrap.URL, conf.AbsenseHTTPTrap.Label, hostName);
    if (beat) log->Printf(Level::Warning, "Error calling absense trap: {}", *beat);
    if (recorder) recorder->ReportSent(metrics::ReportKind::Heartbeat, !beat);
    if (w->can.jitter) w->can.jitter->jitterSleep(clock);
    auto doc = LatencyDocument(conf.LatencyHTTPTrap.Label, w->can, w->can.latency);
    auto err = w->provider->SendHTTPTrapGeneral(w->trapURL, doc);
    if (err)
      log->Printf(Level::Warning, "{} Error ingesting latency: {} - to: {}", w->can.traceid, *err,
                  w->can.String());
    if (recorder) recorder->ReportSent(w->kind, !err);
  }
}

}  // namespace

void LatencyIngestionManager(std::stop_token ctx, Config conf,
                             std::shared_ptr<SendHTTPTrapGeneralProvider> latencyTrap,
                             std::shared_ptr<SendHTTPTrapProvider> absenseTrap,
                             std::string hostName, std::shared_ptr<LogProvider> topLog,
                             std::shared_ptr<LatencyIngestionBuddy> buddy,
                             std::shared_ptr<CanaryQueue> latencyCh, std::shared_ptr<Clock> clock) {
  auto poolSize = conf.Pools.LatencyIngestion;
  assert(poolSize >= 1);  // the load refuses 0: the first put would wait forever
  auto latencyWork = std::make_shared<workQueue>(poolSize);

  std::vector<std::jthread> workers;
  workers.reserve(poolSize);
  for (std::uint64_t i = 0; i < poolSize; ++i)
    workers.emplace_back([ctx, conf, absenseTrap, hostName, topLog, latencyWork, clock] {
      latencyIngestionWorker(ctx, conf, absenseTrap, hostName, topLog, latencyWork, *clock);
    });

  while (auto c = latencyCh->Receive(ctx)) {
    latencyWork->Send({conf.LatencyHTTPTrap.URL, latencyTrap, *c});
    if (buddy && buddy->BuddyExists(c->monitorAccount())) {
      auto [url, provider] = buddy->GetBuddy(c->monitorAccount());
      latencyWork->Send({url, provider, std::move(*c), metrics::ReportKind::Swimlane});
    }
  }
}

}  // namespace corvane::canary
