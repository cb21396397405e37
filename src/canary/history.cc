#include <cassert>

#include "canary/internal.h"
#include "canary/managers.h"

namespace corvane::canary {

std::vector<std::jthread> HistorySearchManager(
    std::stop_token ctx, Config conf, std::shared_ptr<LogProvider> topLog,
    std::shared_ptr<SendHTTPTrapGeneralProvider> histVisTrap,
    std::shared_ptr<CanaryQueue> historySearchCh, std::shared_ptr<Clock> clock) {
  auto poolSize = conf.Pools.HistorySearchPool;
  assert(poolSize >= 1);  // the load refuses 0: nobody would read the queue
  std::vector<std::jthread> workers;
  workers.reserve(poolSize);
  for (std::uint64_t i = 0; i < poolSize; ++i) {
    workers.emplace_back([ctx, conf, topLog, histVisTrap, historySearchCh, clock] {
      while (auto c = historySearchCh->Receive(ctx)) {
        // A failed query has logged its own reason; there is nothing to write.
        if (!c->historySearch(conf, *topLog, *clock)) continue;
        auto doc = HistoryDocument(conf.HistoryHTTPTrap.Label, *c, c->historyVisibility);
        auto err = histVisTrap->SendHTTPTrapGeneral(conf.HistoryHTTPTrap.URL, doc);
        if (err)
          topLog->Printf(Level::Warning, "{} Error ingesting history visibility: {} for: {}",
                         c->traceid, *err, c->String());
        if (c->recorder()) c->recorder()->ReportSent(metrics::ReportKind::History, !err);
      }
    });
  }
  return workers;
}

}  // namespace corvane::canary
