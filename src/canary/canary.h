// canary is one canary of the engine: the record that travels by value through its queues, the
// record's key and its text form. Copies of one canary share only their jitterMaker (which locks
// itself) and their clients. What the run phase wires (factory, managers, buddy registry) is in
// canary/engine.h; the engine's own helpers are in canary/internal.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "carbonwrap/carbonwrap.h"
#include "configfile/config.h"
#include "httptrap/httptrap.h"
#include "logwrap/logprovider.h"
#include "metrics/recorder.h"
#include "telvantaapi/telvantaapi.h"

namespace corvane::canary {

using carbonwrap::CarbonSendProvider;
using configfile::Config;
using httptrap::SendHTTPTrapGeneralProvider;
using httptrap::SendHTTPTrapProvider;
using logwrap::LogProvider;
using telvantaapi::TelvantaAPIProvider;

// Canary states.
inline constexpr std::uint64_t stateCreated = 0;
inline constexpr std::uint64_t stateInjected = 1;
inline constexpr std::uint64_t stateSearched = 2;

// signalEpoch is the signal of every canary: its value is the moment of writing in Unix seconds.
inline constexpr std::string_view signalEpoch = "epoch";

// GetCanaryKey joins its texts as "%s:%s:%s:%s", unescaped.
std::string GetCanaryKey(const std::string& brokerCN, const std::string& brokerName,
                         const std::string& signal, const std::string& monAccount);

class jitterMaker;  // canary/internal.h

// ingestMoment is when a canary was written: the wall clock and the monotonic clock read
// together. The zero value (never written) has neither.
struct ingestMoment {
  std::chrono::system_clock::time_point wall{};
  std::chrono::steady_clock::time_point mono{};
  bool set = false;
  static ingestMoment Now();
};

// processStart is the monotonic reading taken when the process started; the text form of an
// ingestMoment shows its monotonic reading relative to it.
std::chrono::steady_clock::time_point processStart();

struct canary {
  configfile::IngestionKind ingestionType = configfile::IngestionKind::HTTPTrap;
  std::string streamTagName;
  std::string brokerCN;
  std::string brokerName;
  std::string monitorAccount;
  std::string traceid;
  std::string signal{signalEpoch};
  std::uint64_t signalValue = 0;
  ingestMoment ingestTime;
  std::uint64_t canaryState = stateCreated;
  std::string canaryVisibilitySearch;
  std::string findTagsSearch;
  std::string ingestionURL;
  double historyVisibility = 0;
  double latency = 0;
  std::shared_ptr<TelvantaAPIProvider> api;
  std::shared_ptr<SendHTTPTrapGeneralProvider> trap;
  std::shared_ptr<CarbonSendProvider> carbon;
  std::shared_ptr<jitterMaker> jitter;
  // recorder counts what happens to the target's canaries; none when metrics are off.
  std::shared_ptr<metrics::TargetMetricsProvider> recorder;

  // String is the one-line text form that ends most log lines about the canary.
  std::string String() const;
  // inject writes the canary to its target; success shows as canaryState == stateInjected.
  void inject(LogProvider& log);
  // searchCore returns the largest stored value of the tag search, or 0.
  double searchCore(LogProvider& log);
  // search sets latency, and canaryState = stateSearched when found.
  void search(LogProvider& log);
  // historySearch sets historyVisibility; false when the query failed or was unusable.
  bool historySearch(const Config& conf, LogProvider& log);
};

}  // namespace corvane::canary
