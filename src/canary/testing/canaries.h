// Canaries and targets for the engine's tests, beside the engine they build on. CanaryBuilder
// makes canaries. It starts from one plain target (an HTTP trap target, stream "m1", broker "b1"
// named "east", account "ops") in state created; each setter changes one thing, so a test says
// only what matters to it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "canary/canary.h"
#include "canary/internal.h"
#include "canary/kinds.h"
#include "canary/targets.h"
#include "testkit/await.h"

namespace corvane::testkit {

// Kind reads a configuration's IngestionType word; any other word throws, failing the test.
inline configfile::IngestionKind Kind(std::string_view word) {
  return configfile::ParseIngestionKind(word).value();
}

// ClientsByKey hands each target the fakes stored under its canary key, as the service's clients
// would be: the writer of the target's kind and an API client. A key with none gets none.
struct ClientsByKey {
  std::map<std::string, std::shared_ptr<httptrap::SendHTTPTrapGeneralProvider>> traps;
  std::map<std::string, std::shared_ptr<carbonwrap::CarbonSendProvider>> carbons;
  std::map<std::string, std::shared_ptr<telvantaapi::TelvantaAPIProvider>> apis;

  canary::TargetClients Clients() const {
    canary::TargetClients c;
    c.writer = [traps = traps, carbons = carbons](const configfile::IngestionDetail& d,
                                                  canary::targetInfo& t) {
      std::string key = canary::TargetKey(d);
      canary::targetInfo fakes;
      fakes.trap = find(traps, key);
      fakes.carbon = find(carbons, key);
      canary::KindOf(d.IngestionType).shareClient(fakes, t);
    };
    c.api = [apis = apis](const configfile::IngestionDetail& d) {
      return find(apis, canary::TargetKey(d));
    };
    return c;
  }

 private:
  template <typename Map>
  static typename Map::mapped_type find(const Map& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second;
  }
};

// Target gives c a target of its own and returns it, for a test that changes one thing of a
// canary already built. The target's search queries are not made again from changed texts.
inline canary::targetInfo& Target(canary::canary& c) {
  auto own = std::make_shared<canary::targetInfo>(*c.target);
  c.target = own;
  return *own;
}

class CanaryBuilder {
 public:
  CanaryBuilder() {
    t.ingestionType = configfile::IngestionKind::HTTPTrap;
    t.streamTagName = "m1";
    t.brokerCN = "b1";
    t.brokerName = "east";
    t.monitorAccount = "ops";
  }

  CanaryBuilder& Type(configfile::IngestionKind kind) {
    t.ingestionType = kind;
    return *this;
  }
  CanaryBuilder& Stream(std::string name) {
    t.streamTagName = std::move(name);
    return *this;
  }
  CanaryBuilder& Broker(std::string cn) {
    t.brokerCN = std::move(cn);
    return *this;
  }
  CanaryBuilder& BrokerName(std::string name) {
    t.brokerName = std::move(name);
    return *this;
  }
  CanaryBuilder& Account(std::string account) {
    t.monitorAccount = std::move(account);
    return *this;
  }
  CanaryBuilder& URL(std::string url) {
    t.ingestionURL = std::move(url);
    return *this;
  }
  CanaryBuilder& Trace(std::string traceid) {
    c.traceid = traceid;
    return *this;
  }
  // FindTags and Visibility give the canary the queries as an injector would have left them; a
  // query not given is then empty. Without either, the target's queries are made from its texts
  // and show once the canary is injected.
  CanaryBuilder& FindTags(std::string query) {
    findTags = std::move(query);
    queries = true;
    return *this;
  }
  CanaryBuilder& Visibility(std::string query) {
    visibility = std::move(query);
    queries = true;
    return *this;
  }
  CanaryBuilder& API(std::shared_ptr<telvantaapi::TelvantaAPIProvider> api) {
    t.api = std::move(api);
    return *this;
  }
  CanaryBuilder& Trap(std::shared_ptr<httptrap::SendHTTPTrapGeneralProvider> trap) {
    t.trap = std::move(trap);
    return *this;
  }
  CanaryBuilder& Carbon(std::shared_ptr<carbonwrap::CarbonSendProvider> carbon) {
    t.carbon = std::move(carbon);
    return *this;
  }
  CanaryBuilder& Recorder(std::shared_ptr<metrics::TargetMetricsProvider> recorder) {
    t.recorder = std::move(recorder);
    return *this;
  }
  // Jitter gives the canary a random delay of min plus a remainder below max - min ms.
  CanaryBuilder& Jitter(std::uint64_t min, std::uint64_t max) {
    c.jitter = canary::newJitterMaker(min, max);
    return *this;
  }
  // Injected marks it written now on clock with the given value, as an injector leaves it.
  CanaryBuilder& Injected(std::uint64_t value, Clock& clock = *RealClock()) {
    c.signalValue = value;
    c.ingestTime = canary::ingestMoment::Now(clock);
    c.canaryState = canary::stateInjected;
    return *this;
  }
  // Searched marks it found with the given latency, as a searcher leaves it.
  CanaryBuilder& Searched(double latency) {
    c.canaryState = canary::stateSearched;
    c.latency = latency;
    return *this;
  }

  canary::canary Build() const {
    canary::canary out = c;
    if (queries) {
      auto target = std::make_shared<canary::targetInfo>(t);
      target->findTagsSearch = findTags;
      target->canaryVisibilitySearch = visibility;
      out.target = std::move(target);
      out.queriesSet = true;
    } else {
      out.target = canary::NewTargetInfo(t);
    }
    return out;
  }

 private:
  canary::targetInfo t;
  canary::canary c;
  std::string findTags, visibility;
  bool queries = false;
};

// HostedTask is a manager's loop as the engine's tests host it: a TaskLoop begun on an EventLoop
// of its own, on clock, which must outlive it. Run starts a stage on the loop with a completion
// and waits, through testkit::Await, for what the stage hands back; meanwhile runs on the
// caller's thread once the stage is posted (to move a driven clock while the stage waits on it).
class HostedTask {
 public:
  explicit HostedTask(Clock& clock)
      : ml(std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &clock), nullptr) {
    ml.task->Begin();
  }
  ~HostedTask() { ml.task->End(); }
  HostedTask(const HostedTask&) = delete;
  HostedTask& operator=(const HostedTask&) = delete;

  const std::shared_ptr<loop::TaskLoop>& Task() const { return ml.task; }

  template <typename T>
  T Run(std::function<void(std::function<void(T)>)> stage,
        const std::function<void()>& meanwhile = {}) {
    return Await<T>([&](std::function<void(T)> done) {
      ml.task->Post([stage, done = std::move(done)] { stage(done); });
      if (meanwhile) meanwhile();
    });
  }

 private:
  canary::managerLoop ml;
};

}  // namespace corvane::testkit
