// canary is one canary of the engine: the record that travels by value through its queues, the
// record's key and its text form. A canary holds only what is its own (its numbers and trace id)
// and shares the rest with the other canaries of its target, so thousands may wait for the
// platform at little cost each. What the run phase wires (targets, factory, managers, buddy
// registry) is in canary/engine.h; the engine's own helpers are in canary/internal.h. A canary is
// a value: each task owns its copy. The stages that write, search and wait on a canary read the
// clock they are handed, the one their manager runs on.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "canary/traceid.h"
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
using logwrap::Level;
using logwrap::LogProvider;
using telvantaapi::TelvantaAPIProvider;

// Canary states.
inline constexpr std::uint64_t stateCreated = 0;
inline constexpr std::uint64_t stateInjected = 1;
inline constexpr std::uint64_t stateSearched = 2;

// signalEpoch is the signal of every canary: its value is the moment of writing in Unix seconds.
inline constexpr std::string_view signalEpoch = "epoch";

// GetCanaryKey joins its texts as "%s:%s:%s:%s", unescaped.
std::string GetCanaryKey(std::string_view brokerCN, std::string_view brokerName,
                         std::string_view signal, std::string_view monAccount);

class jitterMaker;  // canary/internal.h

// jitterRef holds a jitterMaker that the copies of one canary share. The count lives in the maker
// itself: a shared_ptr's block beside it would cost every waiting canary 16 bytes more.
class jitterRef {
 public:
  jitterRef() = default;
  jitterRef(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): as a pointer's null
  // Adopts a maker just made, whose count is one.
  explicit jitterRef(jitterMaker* made) : p(made) {}
  jitterRef(const jitterRef& o);
  jitterRef(jitterRef&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  jitterRef& operator=(jitterRef o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~jitterRef();

  jitterMaker* operator->() const { return p; }
  jitterMaker& operator*() const { return *p; }
  jitterMaker* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
  friend bool operator==(const jitterRef& a, const jitterRef& b) { return a.p == b.p; }
  friend bool operator==(const jitterRef& a, std::nullptr_t) { return a.p == nullptr; }

 private:
  jitterMaker* p = nullptr;
};

// ingestMoment is when a canary was written: the wall clock and the monotonic clock read
// together. The zero value (never written) has neither.
struct ingestMoment {
  std::chrono::system_clock::time_point wall{};
  std::chrono::steady_clock::time_point mono{};
  bool set = false;
  static ingestMoment Now(Clock& clock);
};

// canaryWall is the wall time a canary carries, which never goes back. A wall clock more than a
// second behind the last canary's time (a step, not a slew) is not followed: canary times go on
// from the last one at the monotonic pace until the wall clock catches up. stepBack is how far the
// clock was behind when this reading found a step, zero otherwise.
struct canaryWall {
  std::chrono::system_clock::time_point wall{};
  std::chrono::system_clock::duration stepBack{};
};

// wallKeeper turns one clock's readings into canaryWall values. A different clock, or a monotonic
// reading that goes back (only a new clock does that), starts afresh. Safe to share.
class wallKeeper {
 public:
  canaryWall Take(const Clock* clock, std::chrono::system_clock::time_point wall,
                  std::chrono::steady_clock::time_point mono);

 private:
  std::mutex mu;  // guards the members below
  const Clock* owner = nullptr;
  std::chrono::system_clock::time_point last{};
  std::chrono::steady_clock::time_point lastMono{};
  bool behind = false;  // the wall clock has not yet caught up with a step back
};

// processStart is the monotonic reading taken when the process started; the text form of an
// ingestMoment shows its monotonic reading relative to it.
std::chrono::steady_clock::time_point processStart();

// targetInfo is what every canary of one target shares: the target's texts, its two search
// queries and its clients. The factory makes one per target; nothing changes it afterwards.
struct targetInfo {
  configfile::IngestionKind ingestionType = configfile::IngestionKind::HTTPTrap;
  std::string streamTagName;
  std::string brokerCN;
  std::string brokerName;
  std::string monitorAccount;
  std::string ingestionURL;
  std::string findTagsSearch;
  std::string canaryVisibilitySearch;
  std::shared_ptr<TelvantaAPIProvider> api;
  std::shared_ptr<SendHTTPTrapGeneralProvider> trap;
  std::shared_ptr<CarbonSendProvider> carbon;
  // recorder counts what happens to the target's canaries; none when metrics are off.
  std::shared_ptr<metrics::TargetMetricsProvider> recorder;
};

// NewTargetInfo fills in t's two search queries from its texts and shares the result.
std::shared_ptr<const targetInfo> NewTargetInfo(targetInfo t);

// canary is one canary: its target, shared with the target's other canaries, and what is its
// own. Copies of one canary share their jitterMaker (which locks itself) and their target.
struct canary {
  std::shared_ptr<const targetInfo> target = emptyTarget();
  jitterRef jitter;
  std::uint64_t signalValue = 0;
  ingestMoment ingestTime;
  // wallStepBack: this canary's stamp found the wall clock stepped back by this much.
  std::chrono::system_clock::duration wallStepBack{};
  double historyVisibility = 0;
  double latency = 0;
  traceID traceid;
  std::uint8_t canaryState = stateCreated;
  // queriesSet: the target's search queries are the canary's own once it has been injected.
  bool queriesSet = false;
  // ownShown: the last search's answer held the canary's own value, not only later ones.
  bool ownShown = false;
  static constexpr std::string_view signal = signalEpoch;

  configfile::IngestionKind ingestionType() const { return target->ingestionType; }
  const std::string& streamTagName() const { return target->streamTagName; }
  const std::string& brokerCN() const { return target->brokerCN; }
  const std::string& brokerName() const { return target->brokerName; }
  const std::string& monitorAccount() const { return target->monitorAccount; }
  const std::string& ingestionURL() const { return target->ingestionURL; }
  // The queries are empty until the canary is injected.
  const std::string& findTagsSearch() const;
  const std::string& canaryVisibilitySearch() const;
  const std::shared_ptr<TelvantaAPIProvider>& api() const { return target->api; }
  const std::shared_ptr<SendHTTPTrapGeneralProvider>& trap() const { return target->trap; }
  const std::shared_ptr<CarbonSendProvider>& carbon() const { return target->carbon; }
  const std::shared_ptr<metrics::TargetMetricsProvider>& recorder() const {
    return target->recorder;
  }

  // String is the one-line text form that ends most log lines about the canary.
  std::string String() const;
  // A canary is written, searched and queried on its manager's loop (injectOn, searchOn and
  // historyOn in canary/internal.h); these are the steps around the client's Async call.
  // injectBegin stamps the canary with clock's readings, the jitter passed; its wall time is the
  // process's canaryWall, so it never goes back.
  void injectBegin(Clock& clock);
  // injectEnd takes the write's outcome; it logs the warning of a wall clock step the stamp found.
  void injectEnd(LogProvider& log, const std::optional<Error>& err);
  // searchBegin counts the attempt; findRequest is the tag search to run.
  void searchBegin() const;
  telvantaapi::FindTagsRequest findRequest() const;
  // searchAnswer returns the largest stored value of the search's answer, or 0, and sets
  // ownShown.
  double searchAnswer(LogProvider& log,
                      const Result<std::vector<telvantaapi::FindTagsResult>>& results);
  // searchEnd sets latency, the canary's age on clock, and, when max shows the canary, canaryState
  // = stateSearched; a find whose answer lacked the canary's own value is counted as found through
  // a later sample.
  void searchEnd(LogProvider& log, Clock& clock, double max);
  // historyRequest is the history query; historyAnswer reads its answer into historyVisibility,
  // false when the query failed or was unusable.
  telvantaapi::TRIXRequest historyRequest(const Config& conf) const;
  bool historyAnswer(LogProvider& log, const Result<telvantaapi::TRIXAnswer>& answer);

  // emptyTarget is the target of a canary made without one: no texts, no clients.
  static std::shared_ptr<const targetInfo> emptyTarget();
};

}  // namespace corvane::canary
