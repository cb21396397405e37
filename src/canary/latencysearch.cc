#include <algorithm>
#include <cassert>
#include <chrono>
#include <limits>

#include "base/ticker.h"
#include "canary/internal.h"
#include "canary/managers.h"

namespace corvane::canary {

namespace {

// The loader refuses ticks under a millisecond; a period the ticker cannot use (zero or negative,
// from a configuration built without the loader) runs at that pace instead.
Clock::duration tickPeriod(std::chrono::nanoseconds configured) {
  constexpr Clock::duration shortest = std::chrono::milliseconds(1);
  return configured > shortest ? std::chrono::duration_cast<Clock::duration>(configured) : shortest;
}

// searcher runs one search attempt per canary it takes from the pool. A canary not found yet
// goes to the manager's retry queue, which never makes it wait: if it waited on the
// latency-search queue while the manager waits on the pool, neither would move again.
void searcher(std::stop_token ctx, std::shared_ptr<LogProvider> log,
              std::shared_ptr<CanaryQueue> poolCh, std::shared_ptr<CanaryQueue> retryCh,
              std::shared_ptr<CanaryQueue> latencyCh, std::shared_ptr<Clock> clock) {
  while (auto c = poolCh->Receive(ctx)) {
    c->search(*log, *clock);
    if (c->latency != 0) latencyCh->Send(*c);
    if (c->canaryState != stateSearched) retryCh->Send(std::move(*c));
  }
}

// drainInto files what ch holds and returns how many canaries it filed.
std::size_t drainInto(canarySearchMap& m, CanaryQueue& ch) {
  std::size_t filed = 0;
  for (; auto c = ch.TryReceive(); ++filed) fileCanary(m, std::move(*c));
  return filed;
}

}  // namespace

void fileCanary(canarySearchMap& m, canary c) {
  auto key = GetCanaryKey(c.brokerCN(), c.brokerName(), c.signal, c.monitorAccount());
  m[key].push_back(std::move(c));
}

std::size_t handOutCanaries(canarySearchMap& m, const std::function<void(canary)>& put) {
  std::size_t listSize = 0;
  for (auto& [key, list] : m) {
    listSize += list.size();
    if (list.empty()) continue;
    // The first of equal values is the one filed first.
    auto at = std::min_element(list.begin(), list.end(), [](const canary& a, const canary& b) {
      return a.signalValue < b.signalValue;
    });
    canary oldest = std::move(*at);
    list.erase(at);
    put(std::move(oldest));
  }
  return listSize;
}

void LatencySearchManager(std::stop_token ctx, Config conf, std::shared_ptr<LogProvider> topLog,
                          std::shared_ptr<CanaryQueue> searchCh,
                          std::shared_ptr<CanaryQueue> latencyCh, std::shared_ptr<Clock> clock) {
  Ticker receiveTick(tickPeriod(conf.Timers.SearchReceiveTick), clock);
  canarySearchMap canarySearchMap;
  Ticker searchTick(tickPeriod(conf.Timers.SearchTick), clock);
  auto poolSize = conf.Pools.LatencySearchPool;
  assert(poolSize >= 1);  // the load refuses 0: nobody would take the first hand-out
  auto poolCh = std::make_shared<CanaryQueue>(poolSize);
  // Unbounded, like the waiting lists it feeds.
  auto retryCh = std::make_shared<CanaryQueue>(std::numeric_limits<std::size_t>::max());

  std::vector<std::jthread> searchers;
  searchers.reserve(poolSize);
  for (std::uint64_t i = 0; i < poolSize; ++i)
    searchers.emplace_back(searcher, ctx, topLog, poolCh, retryCh, latencyCh, clock);

  // waiting counts the canaries in the map: with none, a tick has no key to visit.
  std::size_t waiting = 0;
  // The canary handed out is its key's oldest: its age is how long the target has waited.
  auto put = [&](canary c) {
    --waiting;
    if (c.recorder() && c.ingestTime.set) {
      std::chrono::duration<double> age = clock->Now() - c.ingestTime.mono;
      c.recorder()->OldestWaiting(age.count());
    }
    poolCh->Send(std::move(c));
  };
  while (SleepUntil(ctx, std::min(receiveTick.Next(), searchTick.Next()), *clock)) {
    if (receiveTick.Take()) {
      waiting += drainInto(canarySearchMap, *searchCh);
      waiting += drainInto(canarySearchMap, *retryCh);
    }
    if (searchTick.Take()) {
      auto listSize = waiting == 0 ? 0 : handOutCanaries(canarySearchMap, put);
      topLog->Printf(Level::Info, "Search List Size: {}", listSize);
    }
  }
}

}  // namespace corvane::canary
