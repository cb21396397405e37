#include "canary/factory.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/os.h"
#include "canary/internal.h"

namespace corvane::canary {

Result<std::string> NewUUID() {
  // Random bytes come from the kernel a few thousand at a time: an id takes 16, and the C
  // library's own generator makes five calls for each.
  static std::mutex mu;
  static std::array<unsigned char, 4096> pool;
  static std::size_t used = pool.size();
  uuid_t id;
  {
    std::scoped_lock hold(mu);
    if (used + sizeof id > pool.size()) {
      for (std::size_t got = 0; got < pool.size();) {
        ssize_t n = ::getrandom(pool.data() + got, pool.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Errorf("error reading random bytes: {}", ErrnoText(errno));
        got += static_cast<std::size_t>(n);
      }
      used = 0;
    }
    std::memcpy(id, pool.data() + used, sizeof id);
    used += sizeof id;
  }
  id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);  // version 4: random
  id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);  // the variant of RFC 4122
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
