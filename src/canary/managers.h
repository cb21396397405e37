// managers are the engine's four stages, as the run phase starts them: ingestion, latency
// search, latency ingestion and history search. Each is an object on an EventLoop (the run phase
// hands it a network loop; the engine's tests an EventLoop of its own on their clock), its
// callbacks one at a time on that loop's thread: its pool's size is how many of its canaries may
// be between the start of their work and its end at once, and a canary waiting for the platform
// holds no thread, since the clients' Async forms wait on the network loop. What they share
// (factory, queues, clients, log, buddy registry, clock) is safe to share. Every period, delay,
// timestamp and age of a manager is read from its loop's clock: the real one unless a test hands
// its own.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "canary/buddy.h"
#include "canary/canary.h"
#include "canary/factory.h"
#include "loop/eventloop.h"

namespace corvane::canary {

// WatchRef records the watcher's own backlog; none: nothing is recorded.
using WatchRef = std::shared_ptr<metrics::WatcherMetricsProvider>;

// Running is a manager begun on its loop by a Start function: it runs until ctx is cancelled or
// it goes, whichever comes first; after that none of its callbacks runs. Let go of it on any
// thread but a loop's.
class Running {
 public:
  virtual ~Running() = default;
};

// The Start functions begin a manager on host (a network loop; none: an EventLoop of its own on
// clock) and return at once; no thread waits for it. The others run the same manager and block
// the calling task until ctx is cancelled. watch, when given, records the manager's pool and
// how late it runs (metrics/recorder.h).
std::unique_ptr<Running> StartIngestionManager(
    std::stop_token ctx, std::shared_ptr<CanaryFactory> fact, Config conf,
    std::shared_ptr<LogProvider> log, std::shared_ptr<CanaryQueue> searchCh,
    std::shared_ptr<CanaryQueue> histSearchCh, std::shared_ptr<Clock> clock,
    std::shared_ptr<loop::EventLoop> host, WatchRef watch = nullptr);
std::unique_ptr<Running> StartLatencySearchManager(
    std::stop_token ctx, Config conf, std::shared_ptr<LogProvider> topLog,
    std::shared_ptr<CanaryQueue> searchCh, std::shared_ptr<CanaryQueue> latencyCh,
    std::shared_ptr<Clock> clock, std::shared_ptr<loop::EventLoop> host, WatchRef watch = nullptr);
std::unique_ptr<Running> StartLatencyIngestionManager(
    std::stop_token ctx, Config conf, std::shared_ptr<SendHTTPTrapGeneralProvider> latencyTrap,
    std::shared_ptr<SendHTTPTrapProvider> absenseTrap, std::string hostName,
    std::shared_ptr<LogProvider> topLog, std::shared_ptr<LatencyIngestionBuddy> buddy,
    std::shared_ptr<CanaryQueue> latencyCh, std::shared_ptr<Clock> clock,
    std::shared_ptr<loop::EventLoop> host, WatchRef watch = nullptr);
std::unique_ptr<Running> StartHistorySearchManager(
    std::stop_token ctx, Config conf, std::shared_ptr<LogProvider> topLog,
    std::shared_ptr<SendHTTPTrapGeneralProvider> histVisTrap,
    std::shared_ptr<CanaryQueue> historySearchCh, std::shared_ptr<Clock> clock,
    std::shared_ptr<loop::EventLoop> host, WatchRef watch = nullptr);

void IngestionManager(std::stop_token ctx, std::shared_ptr<CanaryFactory> fact, Config conf,
                      std::shared_ptr<LogProvider> log, std::shared_ptr<CanaryQueue> searchCh,
                      std::shared_ptr<CanaryQueue> histSearchCh,
                      std::shared_ptr<Clock> clock = RealClock(),
                      std::shared_ptr<loop::EventLoop> host = nullptr);

void LatencySearchManager(std::stop_token ctx, Config conf, std::shared_ptr<LogProvider> topLog,
                          std::shared_ptr<CanaryQueue> searchCh,
                          std::shared_ptr<CanaryQueue> latencyCh,
                          std::shared_ptr<Clock> clock = RealClock(),
                          std::shared_ptr<loop::EventLoop> host = nullptr);

void LatencyIngestionManager(std::stop_token ctx, Config conf,
                             std::shared_ptr<SendHTTPTrapGeneralProvider> latencyTrap,
                             std::shared_ptr<SendHTTPTrapProvider> absenseTrap,
                             std::string hostName, std::shared_ptr<LogProvider> topLog,
                             std::shared_ptr<LatencyIngestionBuddy> buddy,
                             std::shared_ptr<CanaryQueue> latencyCh,
                             std::shared_ptr<Clock> clock = RealClock(),
                             std::shared_ptr<loop::EventLoop> host = nullptr);

// HistorySearchManager starts the history search's task and returns it at once; the caller
// keeps it for as long as it should run.
std::vector<std::jthread> HistorySearchManager(
    std::stop_token ctx, Config conf, std::shared_ptr<LogProvider> topLog,
    std::shared_ptr<SendHTTPTrapGeneralProvider> histVisTrap,
    std::shared_ptr<CanaryQueue> historySearchCh, std::shared_ptr<Clock> clock = RealClock(),
    std::shared_ptr<loop::EventLoop> host = nullptr);

}  // namespace corvane::canary
