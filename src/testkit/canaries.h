// CanaryBuilder makes canaries for the engine's tests. It starts from one plain target (an HTTP
// trap target, stream "m1", broker "b1" named "east", account "ops") in state created; each
// setter changes one thing, so a test says only what matters to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "canary/canary.h"
#include "canary/internal.h"

namespace corvane::testkit {

// Kind reads a configuration's IngestionType word; anything but "carbon" is a trap target.
inline configfile::IngestionKind Kind(std::string_view word) {
  return word == "carbon" ? configfile::IngestionKind::Carbon : configfile::IngestionKind::HTTPTrap;
}

class CanaryBuilder {
 public:
  CanaryBuilder() {
    c.ingestionType = configfile::IngestionKind::HTTPTrap;
    c.streamTagName = "m1";
    c.brokerCN = "b1";
    c.brokerName = "east";
    c.monitorAccount = "ops";
  }

  CanaryBuilder& Type(configfile::IngestionKind kind) {
    c.ingestionType = kind;
    return *this;
  }
  CanaryBuilder& Stream(std::string name) {
    c.streamTagName = std::move(name);
    return *this;
  }
  CanaryBuilder& Broker(std::string cn) {
    c.brokerCN = std::move(cn);
    return *this;
  }
  CanaryBuilder& Account(std::string account) {
    c.monitorAccount = std::move(account);
    return *this;
  }
  CanaryBuilder& URL(std::string url) {
    c.ingestionURL = std::move(url);
    return *this;
  }
  CanaryBuilder& Trace(std::string traceid) {
    c.traceid = std::move(traceid);
    return *this;
  }
  CanaryBuilder& FindTags(std::string query) {
    c.findTagsSearch = std::move(query);
    return *this;
  }
  CanaryBuilder& Visibility(std::string query) {
    c.canaryVisibilitySearch = std::move(query);
    return *this;
  }
  CanaryBuilder& API(std::shared_ptr<telvantaapi::TelvantaAPIProvider> api) {
    c.api = std::move(api);
    return *this;
  }
  // Jitter gives the canary a random delay of min plus a remainder below max - min ms.
  CanaryBuilder& Jitter(std::uint64_t min, std::uint64_t max) {
    c.jitter = canary::newJitterMaker(min, max);
    return *this;
  }
  // Injected marks it written now with the given value, as an injector leaves it.
  CanaryBuilder& Injected(std::uint64_t value) {
    c.signalValue = value;
    c.ingestTime = canary::ingestMoment::Now();
    c.canaryState = canary::stateInjected;
    return *this;
  }
  // Searched marks it found with the given latency, as a searcher leaves it.
  CanaryBuilder& Searched(double latency) {
    c.canaryState = canary::stateSearched;
    c.latency = latency;
    return *this;
  }

  canary::canary Build() const { return c; }

 private:
  canary::canary c;
};

}  // namespace corvane::testkit
