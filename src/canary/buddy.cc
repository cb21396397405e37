#include "canary/buddy.h"

#include <mutex>

namespace corvane::canary {

void LatencyIngestionBuddy::AddBuddy(const std::string& monAcc, const std::string& trapURL,
                                     std::shared_ptr<SendHTTPTrapGeneralProvider> provider) {
  std::unique_lock guard(lock);
  buddyMap[monAcc] = buddyConfig{trapURL, std::move(provider)};
}

bool LatencyIngestionBuddy::BuddyExists(const std::string& monAcc) const {
  std::shared_lock guard(lock);
  return buddyMap.count(monAcc) != 0;
}

std::pair<std::string, std::shared_ptr<SendHTTPTrapGeneralProvider>>
LatencyIngestionBuddy::GetBuddy(const std::string& monAcc) const {
  std::shared_lock guard(lock);
  auto it = buddyMap.find(monAcc);
  if (it == buddyMap.end()) return {"", nullptr};
  return {it->second.trapURL, it->second.provider};
}

std::shared_ptr<LatencyIngestionBuddy> NewLatencyIngestionBuddy() {
  return std::make_shared<LatencyIngestionBuddy>();
}

}  // namespace corvane::canary
