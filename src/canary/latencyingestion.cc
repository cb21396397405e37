#include <cassert>
#include <deque>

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

// reporting is the latency ingestion manager's state, on its loop's thread alone. Each canary
// found makes one report, and one more for an account with a swimlane buddy; a report waits in
// pending for a place in the pool, then sends its heartbeat, waits for its jitter and sends
// itself, on the loop, holding no thread. Canaries are taken from the queue only while the
// reports wait for no more than the pool holds, so a full pool holds the queue back.
struct reporting {
  std::shared_ptr<loop::TaskLoop> l;
  Config conf;
  std::shared_ptr<SendHTTPTrapGeneralProvider> latencyTrap;
  std::shared_ptr<SendHTTPTrapProvider> absenseTrap;
  std::string hostName;
  std::shared_ptr<LogProvider> log;
  std::shared_ptr<LatencyIngestionBuddy> buddy;
  std::shared_ptr<CanaryQueue> latencyCh;
  std::uint64_t poolSize = 1;
  WatchRef watch{};

  std::deque<latencyIngestionWork> pending{};
  std::uint64_t inFlight = 0;

  void take() {
    while (pending.size() < poolSize) {
      auto c = latencyCh->TryReceive();
      if (!c) break;
      pending.push_back({conf.LatencyHTTPTrap.URL, latencyTrap, *c});
      if (buddy && buddy->BuddyExists(c->monitorAccount())) {
        auto [url, provider] = buddy->GetBuddy(c->monitorAccount());
        pending.push_back({url, provider, std::move(*c), metrics::ReportKind::Swimlane});
      }
    }
    while (inFlight < poolSize && !pending.empty()) {
      auto w = std::move(pending.front());
      pending.pop_front();
      ++inFlight;
      start(std::move(w));
    }
    if (watch) watch->PoolInProgress(metrics::Pool::LatencyIngestion, inFlight);
  }

  // Every write is preceded by a heartbeat, so the platform hears from us even when the latency
  // trap is failing.
  void start(latencyIngestionWork w) {
    absenseTrap->SendHTTPTrapAsync(
        conf.AbsenseHTTPTrap.URL, conf.AbsenseHTTPTrap.Label, hostName,
        [l = l, this, w = std::move(w)](std::optional<Error> beat) mutable {
          l->Post([this, w = std::move(w), beat = std::move(beat)]() mutable {
            beaten(std::move(w), beat);
          });
        });
  }

  void beaten(latencyIngestionWork w, const std::optional<Error>& beat) {
    const auto& recorder = w.can.recorder();
    if (beat) log->Printf(Level::Warning, "Error calling absense trap: {}", *beat);
    if (recorder) recorder->ReportSent(metrics::ReportKind::Heartbeat, !beat);
    canary jittered = w.can;  // the argument, before the lambda takes w
    afterJitter(*l, jittered, [this, w = std::move(w)]() mutable {
      auto doc = LatencyDocument(conf.LatencyHTTPTrap.Label, w.can, w.can.latency);
      auto provider = w.provider;
      auto url = w.trapURL;
      provider->SendHTTPTrapGeneralAsync(
          url, doc, [l = l, this, w = std::move(w)](std::optional<Error> err) mutable {
            l->Post([this, w = std::move(w), err = std::move(err)]() mutable {
              sent(std::move(w), err);
            });
          });
    });
  }

  void sent(latencyIngestionWork w, const std::optional<Error>& err) {
    --inFlight;
    if (err)
      log->Printf(Level::Warning, "{} Error ingesting latency: {} - to: {}", w.can.traceid, *err,
                  w.can.String());
    if (w.can.recorder()) w.can.recorder()->ReportSent(w.kind, !err);
    take();
  }
};

}  // namespace

std::unique_ptr<Running> StartLatencyIngestionManager(
    std::stop_token ctx, Config conf, std::shared_ptr<SendHTTPTrapGeneralProvider> latencyTrap,
    std::shared_ptr<SendHTTPTrapProvider> absenseTrap, std::string hostName,
    std::shared_ptr<LogProvider> topLog, std::shared_ptr<LatencyIngestionBuddy> buddy,
    std::shared_ptr<CanaryQueue> latencyCh, std::shared_ptr<Clock> clock,
    std::shared_ptr<loop::EventLoop> host, WatchRef watch) {
  assert(conf.Pools.LatencyIngestion >= 1);  // the load refuses 0: nothing would be reported
  auto run = std::make_unique<started>(ctx, clock, host);
  const auto& l = run->task();
  auto poolSize = conf.Pools.LatencyIngestion;
  auto m = std::make_shared<reporting>(reporting{.l = l,
                                                 .conf = std::move(conf),
                                                 .latencyTrap = latencyTrap,
                                                 .absenseTrap = absenseTrap,
                                                 .hostName = std::move(hostName),
                                                 .log = topLog,
                                                 .buddy = buddy,
                                                 .latencyCh = latencyCh,
                                                 .poolSize = poolSize,
                                                 .watch = watch});
  auto* p = m.get();
  if (watch) watch->PoolSize(metrics::Pool::LatencyIngestion, poolSize);
  listenOn(*latencyCh, l, [p] { p->take(); });
  l->Post([p] { p->take(); });  // what came before the listener
  run->Begin(std::move(m), [latencyCh] { latencyCh->SetListener({}); });
  return run;
}

void LatencyIngestionManager(std::stop_token ctx, Config conf,
                             std::shared_ptr<SendHTTPTrapGeneralProvider> latencyTrap,
                             std::shared_ptr<SendHTTPTrapProvider> absenseTrap,
                             std::string hostName, std::shared_ptr<LogProvider> topLog,
                             std::shared_ptr<LatencyIngestionBuddy> buddy,
                             std::shared_ptr<CanaryQueue> latencyCh, std::shared_ptr<Clock> clock,
                             std::shared_ptr<loop::EventLoop> host) {
  auto run = StartLatencyIngestionManager(
      ctx, std::move(conf), std::move(latencyTrap), std::move(absenseTrap), std::move(hostName),
      std::move(topLog), std::move(buddy), std::move(latencyCh), std::move(clock), std::move(host));
  waitForStop(ctx);
}

}  // namespace corvane::canary
