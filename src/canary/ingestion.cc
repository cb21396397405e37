#include <cassert>
#include <chrono>
#include <deque>

#include "base/ticker.h"
#include "canary/internal.h"
#include "canary/kinds.h"
#include "canary/managers.h"

namespace corvane::canary {

namespace {

// ingestion is the ingestion manager's state, on its loop's thread alone. A cycle's canaries wait
// in pending until one of the pool's places is free; each then waits for its jitter and its
// write on the loop, holding no thread.
struct ingestion {
  std::shared_ptr<loop::TaskLoop> l;
  std::shared_ptr<CanaryFactory> fact;
  std::shared_ptr<LogProvider> log;
  std::shared_ptr<CanaryQueue> searchCh, histSearchCh;
  bool history = false;
  std::uint64_t poolSize = 1;
  WatchRef watch{};

  std::deque<canary> pending{};
  // held are canaries written whose next queue had no room, in the order written; each keeps
  // its place in the pool until every queue it goes to has taken it.
  struct handOver {
    canary c;
    bool search = true;
    bool history = false;
  };
  std::deque<handOver> held{};
  std::uint64_t inFlight = 0;
  // cycleDue: a tick fell while the last cycle's canaries were still waiting for the pool; its
  // cycle runs once they have all been started, as one cycle however many ticks fell.
  bool cycleDue = false;
  Clock::time_point dueAt{};  // when the first of those ticks fell

  void tick(Clock::time_point due) {
    if (!pending.empty()) {
      if (!cycleDue) dueAt = due;
      cycleDue = true;
      return;
    }
    cycle(due);
  }

  // busy records how many of the pool's places are taken.
  void busy() const {
    if (watch) watch->PoolInProgress(metrics::Pool::Ingestion, inFlight);
  }

  void cycle(Clock::time_point due) {
    if (watch) {
      std::chrono::duration<double> late = l->GetClock().Now() - due;
      watch->CycleLate(late.count());
    }
    auto list = fact->getCanaryList();
    if (!list) {
      log->Printf(Level::Warning, "Error getting canary list from canary factory: {}",
                  list.error());
      return;
    }
    for (auto& c : *list) pending.push_back(std::move(c));
    pump();
  }

  void pump() {
    while (inFlight < poolSize && !pending.empty()) {
      canary c = std::move(pending.front());
      pending.pop_front();
      ++inFlight;
      start(std::move(c));
    }
    busy();
    if (pending.empty() && cycleDue) {
      cycleDue = false;
      cycle(dueAt);
    }
  }

  void start(canary c) {
    injectOn(l, *log, std::move(c), [this](canary c) { written(std::move(c)); });
  }

  void written(canary c) {
    if (c.canaryState != stateInjected) {  // a failure is already logged
      --inFlight;
      return pump();  // records the pool
    }
    held.push_back({std::move(c), true, history});
    if (held.size() == 1) handOverHeld();
  }

  // handOverHeld passes on what the queues have room for, oldest first. A loop never waits for
  // a queue: the queue's room listener runs this again once its reader has taken something.
  void handOverHeld() {
    bool freed = false;
    while (!held.empty()) {
      auto& h = held.front();
      if (h.search) {
        bool sent = false;
        if (h.history) {
          canary copy = h.c;
          sent = searchCh->TrySendFrom(copy);
        } else {
          sent = searchCh->TrySendFrom(h.c);
        }
        if (!sent) break;
        h.search = false;
      }
      if (h.history && !histSearchCh->TrySendFrom(h.c)) break;
      held.pop_front();
      --inFlight;
      freed = true;
    }
    if (freed) pump();  // records the pool
  }
};

// ingestionRun is the manager's state with its cycle's ticker.
struct ingestionRun {
  ingestion st;
  Ticker tick;
  std::function<void()> onTick{};
};

}  // namespace

std::unique_ptr<Running> StartIngestionManager(
    std::stop_token ctx, std::shared_ptr<CanaryFactory> fact, Config conf,
    std::shared_ptr<LogProvider> log, std::shared_ptr<CanaryQueue> searchCh,
    std::shared_ptr<CanaryQueue> histSearchCh, std::shared_ptr<Clock> clock,
    std::shared_ptr<loop::EventLoop> host, WatchRef watch) {
  auto run = std::make_unique<started>(ctx, clock, host);
  auto period = fact->Conf().Timers.IngestionPeriod;
  if (period <= period.zero()) {
    // A timer cannot run without a positive period: no cycle ever falls due.
    run->Begin(nullptr, {});
    return run;
  }
  assert(conf.Pools.IngestionPool >= 1);  // the load refuses 0: no canary would ever be written

  const auto& l = run->task();
  auto m = std::make_shared<ingestionRun>(
      ingestionRun{.st = {.l = l,
                          .fact = fact,
                          .log = log,
                          .searchCh = searchCh,
                          .histSearchCh = histSearchCh,
                          .history = conf.Features.CanaryHistoryVisibility,
                          .poolSize = conf.Pools.IngestionPool,
                          .watch = watch},
                   .tick = Ticker(std::chrono::duration_cast<Clock::duration>(period), clock)});
  auto* p = m.get();
  onRoom(*searchCh, l, [p] { p->st.handOverHeld(); });
  if (p->st.history) onRoom(*histSearchCh, l, [p] { p->st.handOverHeld(); });
  if (watch) watch->PoolSize(metrics::Pool::Ingestion, conf.Pools.IngestionPool);
  p->onTick = [p] {
    auto due = p->tick.Next();
    if (p->tick.Take()) p->st.tick(due);
    p->st.l->At(p->tick.Next(), p->onTick);
  };
  l->At(p->tick.Next(), p->onTick);
  bool history = p->st.history;
  run->Begin(std::move(m), [searchCh, histSearchCh, history] {
    searchCh->SetRoomListener({});
    if (history) histSearchCh->SetRoomListener({});
  });
  return run;
}

void IngestionManager(std::stop_token ctx, std::shared_ptr<CanaryFactory> fact, Config conf,
                      std::shared_ptr<LogProvider> log, std::shared_ptr<CanaryQueue> searchCh,
                      std::shared_ptr<CanaryQueue> histSearchCh, std::shared_ptr<Clock> clock,
                      std::shared_ptr<loop::EventLoop> host) {
  auto run = StartIngestionManager(ctx, std::move(fact), std::move(conf), std::move(log),
                                   std::move(searchCh), std::move(histSearchCh), std::move(clock),
                                   std::move(host));
  waitForStop(ctx);
}

}  // namespace corvane::canary
