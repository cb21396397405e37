// canary is the engine of the service: the canary record, its key and text form, the factory
// that makes one canary per target and cycle, injection, the searches, and the four managers
// that move canaries through the queues. Canaries are plain values: each task owns the copy it
// holds; copies share only their jitterMaker (which locks itself) and their clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "carbonwrap/carbonwrap.h"
#include "configfile/config.h"
#include "httptrap/httptrap.h"
#include "logwrap/logprovider.h"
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

// GetCanaryKey joins its texts as "%s:%s:%s:%s", unescaped.
std::string GetCanaryKey(const std::string& brokerCN, const std::string& brokerName,
                         const std::string& signal, const std::string& monAccount);

// jitterMaker is one canary's random delay. Its lock is held across the sleep, so the copies of
// one canary take their delays one after the other.
class jitterMaker {
 public:
  jitterMaker(std::uint64_t min, std::uint64_t max, std::uint64_t seed);
  jitterMaker(const jitterMaker&) = delete;
  jitterMaker& operator=(const jitterMaker&) = delete;

  // jitterSleep blocks for min plus a random remainder modulo (max - min) milliseconds.
  void jitterSleep();
  // nextDelay draws the next delay without sleeping.
  std::chrono::milliseconds nextDelay();

 private:
  std::chrono::milliseconds drawLocked();
  std::mutex lock;     // guards rand; held across the sleep
  std::mt19937_64 rand;
  std::uint64_t min, max;
};

// newJitterMaker seeds a new maker from the clock's nanoseconds since the Unix epoch.
std::shared_ptr<jitterMaker> newJitterMaker(std::uint64_t min, std::uint64_t max);

// ingestMoment is when a canary was written: the wall clock and the monotonic clock read
// together. The zero value (never written) has neither.
struct ingestMoment {
  std::chrono::system_clock::time_point wall{};
  std::chrono::steady_clock::time_point mono{};
  bool set = false;
  static ingestMoment Now();
};

// ingestion side
// processStart is the monotonic reading taken when the process started; the text form of an
// ingestMoment shows its monotonic reading relative to it.
std::chrono::steady_clock::time_point processStart();

struct canary {
  std::string ingestionType;
  std::string streamTagName;
  std::string brokerCN;
  std::string brokerName;
  std::string monitorAccount;
  std::string traceid;
  std::string signal = "epoch";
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

using CanaryQueue = Channel<canary>;
using TrapMap = std::map<std::string, std::shared_ptr<SendHTTPTrapGeneralProvider>>;
using CarbonMap = std::map<std::string, std::shared_ptr<CarbonSendProvider>>;
using APIMap = std::map<std::string, std::shared_ptr<TelvantaAPIProvider>>;

// UUIDSource draws a random version-4 UUID in canonical lower-case text.
using UUIDSource = std::function<Result<std::string>()>;
Result<std::string> NewUUID();

class CanaryFactory {
 public:
  CanaryFactory(std::stop_token ctx, Config conf, std::shared_ptr<LogProvider> log,
                TrapMap traps, CarbonMap carbons, APIMap apis, UUIDSource uuid);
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
  std::stop_token ctx;
  Config conf;
  std::shared_ptr<LogProvider> log;
  TrapMap trapProviderMap;
  CarbonMap carbonProviderMap;
  APIMap apiProviderMap;
  UUIDSource uuid;
  std::mutex logLock;  // serialises getCanaryList
};

// NewCanaryFactory checks that every target has its clients; uuid defaults to NewUUID.
Result<std::shared_ptr<CanaryFactory>> NewCanaryFactory(std::stop_token ctx, const Config& conf,
                                                        std::shared_ptr<LogProvider> log,
                                                        const TrapMap& trapProvMap,
                                                        const CarbonMap& carbonMap,
                                                        const APIMap& apiMap,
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
std::vector<std::jthread> HistorySearchManager(std::stop_token ctx, Config conf,
                                               std::shared_ptr<LogProvider> topLog,
                                               std::shared_ptr<SendHTTPTrapGeneralProvider> histVisTrap,
                                               std::shared_ptr<CanaryQueue> historySearchCh);

// The documents written by template; names are JSON-escaped.
std::string LatencyDocument(const std::string& label, const canary& c, double latency);
std::string HistoryDocument(const std::string& label, const canary& c, double visibility);

// search side
// canarySearchMap is the latency search manager's waiting lists, one per canary key. It belongs
// to the manager's task alone.
using canarySearchMap = std::map<std::string, std::vector<canary>>;

// fileCanary appends c to the list of its canary key, making the list if the key is new.
void fileCanary(canarySearchMap& m, canary c);

// handOutCanaries passes the oldest canary (least signalValue) of every non-empty list to put,
// and returns how many canaries were waiting before it began. Emptied keys stay in the map.
std::size_t handOutCanaries(canarySearchMap& m, const std::function<void(canary)>& put);

}  // namespace corvane::canary
