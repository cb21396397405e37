// The canary engine as the run phase wires it: the factory that makes one canary per target and
// cycle, the queues between the managers, the four managers and the swimlane buddy registry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "canary/canary.h"
#include "canary/targets.h"

namespace corvane::canary {

using CanaryQueue = Channel<canary>;
// UUIDSource draws a random version-4 UUID in canonical lower-case text.
using UUIDSource = std::function<Result<std::string>()>;
Result<std::string> NewUUID();

class CanaryFactory {
 public:
  CanaryFactory(Config conf, TargetList targets, UUIDSource uuid);
  CanaryFactory(const CanaryFactory&) = delete;
  CanaryFactory& operator=(const CanaryFactory&) = delete;

  // getCanaryList makes one fresh canary per target, in configuration order.
  Result<std::vector<canary>> getCanaryList();
  // GetCanaryChannels makes latencySearchIn, historySearchIn and latencyIn, each of capacity
  // 100 x the number of targets.
  std::tuple<std::shared_ptr<CanaryQueue>, std::shared_ptr<CanaryQueue>,
             std::shared_ptr<CanaryQueue>>
  GetCanaryChannels();
  const Config& Conf() const { return conf; }

 private:
  const Config conf;
  // targets holds what the canaries of each configured target share, in configuration order.
  const TargetList targets;
  UUIDSource uuid;
  std::mutex uuidLock;  // serialises getCanaryList: uuid need not be safe to share
};

// NewCanaryFactory makes the factory of the targets made by NewTargets; uuid defaults to NewUUID.
std::shared_ptr<CanaryFactory> NewCanaryFactory(const Config& conf, TargetList targets,
                                                UUIDSource uuid = NewUUID);

// The managers run on the caller's task until ctx is cancelled and own their worker tasks.
void IngestionManager(std::stop_token ctx, std::shared_ptr<CanaryFactory> fact, Config conf,
                      std::shared_ptr<LogProvider> log, std::shared_ptr<CanaryQueue> searchCh,
                      std::shared_ptr<CanaryQueue> histSearchCh);

void LatencySearchManager(std::stop_token ctx, Config conf, std::shared_ptr<LogProvider> topLog,
                          std::shared_ptr<CanaryQueue> searchCh,
                          std::shared_ptr<CanaryQueue> latencyCh);

// LatencyIngestionBuddy maps a monitoring account to its swimlane trap.
class LatencyIngestionBuddy {
 public:
  void AddBuddy(const std::string& monAcc, const std::string& trapURL,
                std::shared_ptr<SendHTTPTrapGeneralProvider> provider);
  bool BuddyExists(const std::string& monAcc) const;
  // GetBuddy returns the account's URL and client, or "" and null.
  std::pair<std::string, std::shared_ptr<SendHTTPTrapGeneralProvider>> GetBuddy(
      const std::string& monAcc) const;

 private:
  struct buddyConfig {
    std::string trapURL;
    std::shared_ptr<SendHTTPTrapGeneralProvider> provider;
  };
  mutable std::shared_mutex lock;  // guards buddyMap
  std::map<std::string, buddyConfig> buddyMap;
};

std::shared_ptr<LatencyIngestionBuddy> NewLatencyIngestionBuddy();

void LatencyIngestionManager(std::stop_token ctx, Config conf,
                             std::shared_ptr<SendHTTPTrapGeneralProvider> latencyTrap,
                             std::shared_ptr<SendHTTPTrapProvider> absenseTrap,
                             std::string hostName, std::shared_ptr<LogProvider> topLog,
                             std::shared_ptr<LatencyIngestionBuddy> buddy,
                             std::shared_ptr<CanaryQueue> latencyCh);

// HistorySearchManager starts the history workers and returns them at once; the caller keeps
// them for as long as they should run.
std::vector<std::jthread> HistorySearchManager(
    std::stop_token ctx, Config conf, std::shared_ptr<LogProvider> topLog,
    std::shared_ptr<SendHTTPTrapGeneralProvider> histVisTrap,
    std::shared_ptr<CanaryQueue> historySearchCh);

}  // namespace corvane::canary
