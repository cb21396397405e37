#include "canary/factory.h"

#include <uuid/uuid.h>

#include "canary/internal.h"

namespace corvane::canary {

Result<std::string> NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text);
}

namespace {

// The targets stand for the configuration's list, which is not kept: at ten thousand targets it
// is megabytes that nothing reads once they are made.
Config withoutTargets(Config conf) {
  conf.IngestionList.clear();
  return conf;
}

}  // namespace

CanaryFactory::CanaryFactory(Config conf, TargetList targets, UUIDSource uuid)
    : conf(withoutTargets(std::move(conf))), targets(std::move(targets)), uuid(std::move(uuid)) {}

std::shared_ptr<CanaryFactory> NewCanaryFactory(const Config& conf, TargetList targets,
                                                UUIDSource uuid) {
  if (!uuid) uuid = NewUUID;
  return std::make_shared<CanaryFactory>(conf, std::move(targets), std::move(uuid));
}

Result<std::vector<canary>> CanaryFactory::getCanaryList() {
  std::scoped_lock guard(uuidLock);
  std::vector<canary> list;
  list.reserve(targets.size());
  for (const auto& target : targets) {
    auto jitter = newJitterMaker(conf.Timers.JitterMin, conf.Timers.JitterMax);
    auto id = uuid();
    if (!id) return Errorf("error getting uuid object for canary: {}", id.error());

    canary c;
    c.target = target;
    c.traceid = *id;
    c.jitter = std::move(jitter);
    if (target->recorder) target->recorder->Created();
    list.push_back(std::move(c));
  }
  return list;
}

std::tuple<std::shared_ptr<CanaryQueue>, std::shared_ptr<CanaryQueue>, std::shared_ptr<CanaryQueue>>
CanaryFactory::GetCanaryChannels() {
  std::size_t size = 100 * targets.size();
  return {std::make_shared<CanaryQueue>(size), std::make_shared<CanaryQueue>(size),
          std::make_shared<CanaryQueue>(size)};
}

}  // namespace corvane::canary
