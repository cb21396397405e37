#include <cassert>
#include <deque>

#include "canary/internal.h"
#include "canary/managers.h"

namespace corvane::canary {

namespace {

// historian is the history search's state, on its loop's thread alone: at most the pool's size
// of canaries between their query and their report, each waiting on the loop for its jitter,
// its query and its report, holding no thread. A full pool leaves the queue to hold the rest.
struct historian {
  std::shared_ptr<loop::TaskLoop> l;
  Config conf;
  std::shared_ptr<LogProvider> log;
  std::shared_ptr<SendHTTPTrapGeneralProvider> histVisTrap;
  std::shared_ptr<CanaryQueue> historySearchCh;
  WatchRef watch{};
  std::uint64_t inFlight = 0;

  void take() {
    while (inFlight < conf.Pools.HistorySearchPool) {
      auto c = historySearchCh->TryReceive();
      if (!c) break;
      ++inFlight;
      start(std::move(*c));
    }
    if (watch) watch->PoolInProgress(metrics::Pool::HistorySearch, inFlight);
  }

  void start(canary c) {
    historyOn(l, conf, *log, std::move(c),
              [this](canary c, bool ok) { answered(std::move(c), ok); });
  }

  void answered(canary c, bool ok) {
    // A failed query has logged its own reason; there is nothing to write.
    if (!ok) return done();
    auto doc = HistoryDocument(conf.HistoryHTTPTrap.Label, c, c.historyVisibility);
    histVisTrap->SendHTTPTrapGeneralAsync(
        conf.HistoryHTTPTrap.URL, doc,
        [l = l, this, c = std::move(c)](std::optional<Error> err) mutable {
          l->Post([this, c = std::move(c), err = std::move(err)] {
            if (err)
              log->Printf(Level::Warning, "{} Error ingesting history visibility: {} for: {}",
                          c.traceid, *err, c.String());
            if (c.recorder()) c.recorder()->ReportSent(metrics::ReportKind::History, !err);
            done();
          });
        });
  }

  void done() {
    --inFlight;
    take();
  }
};

}  // namespace

std::unique_ptr<Running> StartHistorySearchManager(
    std::stop_token ctx, Config conf, std::shared_ptr<LogProvider> topLog,
    std::shared_ptr<SendHTTPTrapGeneralProvider> histVisTrap,
    std::shared_ptr<CanaryQueue> historySearchCh, std::shared_ptr<Clock> clock,
    std::shared_ptr<loop::EventLoop> host, WatchRef watch) {
  assert(conf.Pools.HistorySearchPool >= 1);  // the load refuses 0: nobody would read the queue
  auto run = std::make_unique<started>(ctx, clock, host);
  const auto& l = run->task();
  auto m = std::make_shared<historian>(historian{.l = l,
                                                 .conf = std::move(conf),
                                                 .log = topLog,
                                                 .histVisTrap = histVisTrap,
                                                 .historySearchCh = historySearchCh,
                                                 .watch = watch});
  auto* p = m.get();
  if (watch) watch->PoolSize(metrics::Pool::HistorySearch, p->conf.Pools.HistorySearchPool);
  listenOn(*historySearchCh, l, [p] { p->take(); });
  l->Post([p] { p->take(); });  // what came before the listener
  run->Begin(std::move(m), [historySearchCh] { historySearchCh->SetListener({}); });
  return run;
}

std::vector<std::jthread> HistorySearchManager(
    std::stop_token ctx, Config conf, std::shared_ptr<LogProvider> topLog,
    std::shared_ptr<SendHTTPTrapGeneralProvider> histVisTrap,
    std::shared_ptr<CanaryQueue> historySearchCh, std::shared_ptr<Clock> clock,
    std::shared_ptr<loop::EventLoop> host) {
  std::vector<std::jthread> workers;
  workers.emplace_back([ctx, conf, topLog, histVisTrap, historySearchCh, clock, host] {
    auto run =
        StartHistorySearchManager(ctx, conf, topLog, histVisTrap, historySearchCh, clock, host);
    waitForStop(ctx);
  });
  return workers;
}

}  // namespace corvane::canary
