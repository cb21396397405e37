// buddy is the swimlane buddy registry: for a monitoring account, the trap that its latency
// reports also go to. The run phase fills it before the managers start; the latency ingestion
// manager reads it. Safe to share: a readers/writer lock guards the map.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "canary/canary.h"

namespace corvane::canary {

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

}  // namespace corvane::canary
