#include <algorithm>
#include <cassert>
#include <chrono>
#include <deque>
#include <iterator>
#include <limits>
#include <vector>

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

// searching is the latency search manager's state, on its loop's thread alone. Canaries handed
// out wait in pending for a place in the pool; each then waits for its jitter and its search on
// the loop, holding no thread. A canary not found yet waits in retry for the next receive tick,
// as one that comes from the latency-search queue does.
struct searching {
  std::shared_ptr<loop::TaskLoop> l;
  std::shared_ptr<LogProvider> log;
  std::shared_ptr<CanaryQueue> latencyCh;
  std::uint64_t poolSize = 1;
  WatchRef watch{};

  std::deque<canary> pending{};
  // pendingDue holds, for each of pending, when the search tick that handed it out fell due.
  std::deque<Clock::time_point> pendingDue{};
  std::vector<canary> retry{};
  // held are canaries searched whose report found the latency queue full, in the order
  // searched; each keeps its place in the pool until the queue takes its report.
  std::deque<canary> held{};
  std::uint64_t inFlight = 0;

  // pump starts what the pool has room for; true when nothing handed out still waits for it.
  bool pump() {
    while (inFlight < poolSize && !pending.empty()) {
      canary c = std::move(pending.front());
      pending.pop_front();
      if (watch) {
        std::chrono::duration<double> waited = l->GetClock().Now() - pendingDue.front();
        watch->SlotWait(waited.count());
      }
      pendingDue.pop_front();
      ++inFlight;
      start(std::move(c));
    }
    busy();
    return pending.empty();
  }

  // busy records how many of the pool's places are taken, held reports included.
  void busy() const {
    if (watch) watch->PoolInProgress(metrics::Pool::LatencySearch, inFlight);
  }

  void start(canary c) {
    searchOn(l, *log, std::move(c), [this](canary c) { searched(std::move(c)); });
  }

  std::function<void()> afterSearch{};  // run when a search ends and the pool has room

  void searched(canary c) {
    if (c.latency == 0) return settle(std::move(c));
    held.push_back(std::move(c));
    if (held.size() == 1) handOverHeld();
  }

  // handOverHeld passes on the reports the latency queue has room for, oldest first. A loop
  // never waits for the queue: its room listener runs this again once its reader has taken some.
  void handOverHeld() {
    while (!held.empty()) {
      canary report = held.front();
      if (!latencyCh->TrySendFrom(report)) return;
      canary c = std::move(held.front());
      held.pop_front();
      settle(std::move(c));
    }
  }

  // settle ends a search: its place in the pool is free, and a canary not found yet waits for
  // the next receive tick.
  void settle(canary c) {
    --inFlight;
    busy();
    if (c.canaryState != stateSearched) retry.push_back(std::move(c));
    afterSearch();
  }
};

// drainInto files what ch holds and returns how many canaries it filed.
std::size_t drainInto(canarySearchMap& m, CanaryQueue& ch) {
  std::size_t filed = 0;
  for (; auto c = ch.TryReceive(); ++filed) fileCanary(m, std::move(*c));
  return filed;
}

}  // namespace

void fileCanary(canarySearchMap& m, canary c) {
  auto key = GetCanaryKey(c.brokerCN(), c.brokerName(), c.signal, c.monitorAccount());
  m.try_emplace(std::move(key)).first->second.push_back(std::move(c));
}

std::size_t handOutCanaries(canarySearchMap& m, const std::function<void(canary)>& put) {
  std::size_t listSize = 0;
  for (auto it = m.begin(); it != m.end();) {
    auto& list = it->second;
    listSize += list.size();
    if (!list.empty()) {
      // The first of equal values is the one filed first.
      auto at = std::min_element(list.begin(), list.end(), [](const canary& a, const canary& b) {
        return a.signalValue < b.signalValue;
      });
      canary oldest = std::move(*at);
      list.erase(at);
      put(std::move(oldest));
    }
    // A key with nothing left goes: at ten thousand targets, keys kept empty would hold a
    // megabyte and cost every tick a walk over all of them.
    it = list.empty() ? m.erase(it) : std::next(it);
  }
  return listSize;
}

namespace {

// searchRun is the manager's state with its waiting lists and ticks.
struct searchRun {
  searching st;
  std::shared_ptr<LogProvider> topLog;
  std::shared_ptr<CanaryQueue> searchCh;
  std::shared_ptr<Clock> clock;
  Ticker receiveTick, searchTick;
  canarySearchMap lists{};
  // waiting counts the canaries in the lists: with none, a tick has no key to visit.
  std::size_t waiting = 0;
  // A search tick hands out one canary per key. While the last hand-out still waits for the
  // pool, the tick waits too (as one, however many fell) and hands out once it has all started:
  // a key never has two canaries handed out by one tick's turn.
  bool handOutDue = false;
  Clock::time_point dueAt{};  // when the tick that the waiting hand-out is for fell due
  std::function<void()> onTick{};

  // put takes a key's oldest canary, handed out: its age is how long the target has waited.
  void put(canary c, Clock::time_point due) {
    --waiting;
    if (c.recorder() && c.ingestTime.set) {
      std::chrono::duration<double> age = clock->Now() - c.ingestTime.mono;
      c.recorder()->OldestWaiting(age.count());
    }
    st.pending.push_back(std::move(c));
    st.pendingDue.push_back(due);
  }

  void handOut(Clock::time_point due) {
    auto listSize = waiting == 0
                        ? 0
                        : handOutCanaries(lists, [this, due](canary c) { put(std::move(c), due); });
    topLog->Printf(Level::Info, "Search List Size: {}", listSize);
    st.pump();
  }

  void afterSearch() {
    if (st.pump() && handOutDue) {
      handOutDue = false;
      handOut(dueAt);
    }
  }

  void tick() {
    if (receiveTick.Take()) {
      waiting += drainInto(lists, *searchCh);
      for (auto& c : st.retry) fileCanary(lists, std::move(c));
      waiting += st.retry.size();
      st.retry.clear();
    }
    auto due = searchTick.Next();
    if (searchTick.Take()) {
      if (st.pending.empty()) {
        handOut(due);
      } else {
        if (!handOutDue) dueAt = due;
        handOutDue = true;
      }
    }
    st.l->At(std::min(receiveTick.Next(), searchTick.Next()), onTick);
  }
};

}  // namespace

std::unique_ptr<Running> StartLatencySearchManager(
    std::stop_token ctx, Config conf, std::shared_ptr<LogProvider> topLog,
    std::shared_ptr<CanaryQueue> searchCh, std::shared_ptr<CanaryQueue> latencyCh,
    std::shared_ptr<Clock> clock, std::shared_ptr<loop::EventLoop> host, WatchRef watch) {
  assert(conf.Pools.LatencySearchPool >= 1);  // the load refuses 0: nothing would be searched
  auto run = std::make_unique<started>(ctx, clock, host);
  const auto& l = run->task();
  auto m = std::make_shared<searchRun>(
      searchRun{.st = {.l = l,
                       .log = topLog,
                       .latencyCh = latencyCh,
                       .poolSize = conf.Pools.LatencySearchPool,
                       .watch = watch},
                .topLog = topLog,
                .searchCh = searchCh,
                .clock = clock,
                .receiveTick = Ticker(tickPeriod(conf.Timers.SearchReceiveTick), clock),
                .searchTick = Ticker(tickPeriod(conf.Timers.SearchTick), clock)});
  auto* p = m.get();
  if (watch) watch->PoolSize(metrics::Pool::LatencySearch, conf.Pools.LatencySearchPool);
  p->st.afterSearch = [p] { p->afterSearch(); };
  p->onTick = [p] { p->tick(); };
  onRoom(*latencyCh, l, [p] { p->st.handOverHeld(); });
  l->At(std::min(p->receiveTick.Next(), p->searchTick.Next()), p->onTick);
  run->Begin(std::move(m), [latencyCh] { latencyCh->SetRoomListener({}); });
  return run;
}

void LatencySearchManager(std::stop_token ctx, Config conf, std::shared_ptr<LogProvider> topLog,
                          std::shared_ptr<CanaryQueue> searchCh,
                          std::shared_ptr<CanaryQueue> latencyCh, std::shared_ptr<Clock> clock,
                          std::shared_ptr<loop::EventLoop> host) {
  auto run = StartLatencySearchManager(ctx, std::move(conf), std::move(topLog), std::move(searchCh),
                                       std::move(latencyCh), std::move(clock), std::move(host));
  waitForStop(ctx);
}

}  // namespace corvane::canary
