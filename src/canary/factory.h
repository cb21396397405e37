// factory makes the canaries: once per ingestion cycle, one fresh canary per target, and once,
// the queues that carry canaries between the managers. The run phase makes one factory from the
// targets of canary/targets.h and hands it to the ingestion manager. Safe to share: the targets
// never change, and getCanaryList runs one call at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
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

  // getCanaryList makes one fresh canary per target, in configuration order. A failed UUID draw
  // ends the call with "error getting uuid object for canary: <cause>" and no canaries.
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

}  // namespace corvane::canary
