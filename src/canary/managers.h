// managers are the engine's four stages, as the run phase starts them: ingestion, latency
// search, latency ingestion and history search. Each runs on the task that calls it until ctx is
// cancelled and owns its worker tasks; what they share (factory, queues, clients, log, buddy
// registry, clock) is safe to share. Every period, delay, timestamp and age of a manager and its
// workers is read from or waited on its clock: the real one unless a test hands its own.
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

namespace corvane::canary {

void IngestionManager(std::stop_token ctx, std::shared_ptr<CanaryFactory> fact, Config conf,
                      std::shared_ptr<LogProvider> log, std::shared_ptr<CanaryQueue> searchCh,
                      std::shared_ptr<CanaryQueue> histSearchCh,
                      std::shared_ptr<Clock> clock = RealClock());

void LatencySearchManager(std::stop_token ctx, Config conf, std::shared_ptr<LogProvider> topLog,
                          std::shared_ptr<CanaryQueue> searchCh,
                          std::shared_ptr<CanaryQueue> latencyCh,
                          std::shared_ptr<Clock> clock = RealClock());

void LatencyIngestionManager(std::stop_token ctx, Config conf,
                             std::shared_ptr<SendHTTPTrapGeneralProvider> latencyTrap,
                             std::shared_ptr<SendHTTPTrapProvider> absenseTrap,
                             std::string hostName, std::shared_ptr<LogProvider> topLog,
                             std::shared_ptr<LatencyIngestionBuddy> buddy,
                             std::shared_ptr<CanaryQueue> latencyCh,
                             std::shared_ptr<Clock> clock = RealClock());

// HistorySearchManager starts the history workers and returns them at once; the caller keeps
// them for as long as they should run.
std::vector<std::jthread> HistorySearchManager(
    std::stop_token ctx, Config conf, std::shared_ptr<LogProvider> topLog,
    std::shared_ptr<SendHTTPTrapGeneralProvider> histVisTrap,
    std::shared_ptr<CanaryQueue> historySearchCh, std::shared_ptr<Clock> clock = RealClock());

}  // namespace corvane::canary
