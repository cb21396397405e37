#include <cassert>

#include "base/ticker.h"
#include "canary/managers.h"

namespace corvane::canary {

namespace {

void injector(std::stop_token ctx, std::shared_ptr<LogProvider> log,
              std::shared_ptr<CanaryQueue> poolCh, std::shared_ptr<CanaryQueue> searchCh,
              std::shared_ptr<CanaryQueue> histSearchCh, bool history,
              std::shared_ptr<Clock> clock) {
  while (auto c = poolCh->Receive(ctx)) {
    c->inject(*log, *clock);
    if (c->canaryState != stateInjected) continue;  // the failure is already logged
    if (history) {
      searchCh->Send(*c);
      histSearchCh->Send(std::move(*c));
    } else {
      searchCh->Send(std::move(*c));
    }
  }
}

}  // namespace

void IngestionManager(std::stop_token ctx, std::shared_ptr<CanaryFactory> fact, Config conf,
                      std::shared_ptr<LogProvider> log, std::shared_ptr<CanaryQueue> searchCh,
                      std::shared_ptr<CanaryQueue> histSearchCh, std::shared_ptr<Clock> clock) {
  auto period = fact->Conf().Timers.IngestionPeriod;
  if (period <= period.zero()) {
    // A timer cannot run without a positive period: no cycle ever falls due.
    SleepUntil(ctx, Clock::time_point::max(), *clock);
    return;
  }
  Ticker tick(std::chrono::duration_cast<Clock::duration>(period), clock);

  std::uint64_t poolSize = conf.Pools.IngestionPool;
  assert(poolSize >= 1);  // the load refuses 0: the first hand-out would wait forever
  auto poolCh = std::make_shared<CanaryQueue>(poolSize);
  bool history = conf.Features.CanaryHistoryVisibility;

  std::vector<std::jthread> injectors;
  injectors.reserve(poolSize);
  for (std::uint64_t i = 0; i < poolSize; ++i) {
    injectors.emplace_back(
        [=] { injector(ctx, log, poolCh, searchCh, histSearchCh, history, clock); });
  }

  while (tick.Wait(ctx)) {
    auto list = fact->getCanaryList();
    if (!list) {
      log->Printf(Level::Warning, "Error getting canary list from canary factory: {}",
                  list.error());
      continue;
    }
    for (auto& c : *list) poolCh->Send(std::move(c));
  }
}

}  // namespace corvane::canary
