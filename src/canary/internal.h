// The engine's own helpers: the per-canary random delay, the documents it writes, and the
// latency search manager's waiting lists. Nothing outside src/canary uses them; the engine's
// tests do.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "canary/canary.h"
#include "canary/factory.h"
#include "canary/managers.h"
#include "loop/taskloop.h"

namespace corvane::canary {

// jitterMaker is one canary's random delay. The copies of one canary take their delays one after
// the other, on the clock they are handed: each starts when the one before it ends. Every waiting
// canary has one, so its generator is a single word (splitmix64) rather than a Mersenne
// twister's 2.5 KB.
class jitterMaker {
 public:
  jitterMaker(std::uint64_t min, std::uint64_t max, std::uint64_t seed);
  jitterMaker(const jitterMaker&) = delete;
  jitterMaker& operator=(const jitterMaker&) = delete;

  // A delay is min plus a random remainder modulo (max - min) milliseconds.
  // reserve draws the next delay and returns when it ends: it starts now or, when a copy's
  // delay is still running, once that one ends. A task on a loop waits for it with a timer.
  Clock::time_point reserve(Clock& clock);
  // nextDelay draws the next delay without sleeping. For testing.
  std::chrono::milliseconds nextDelay();

 private:
  std::chrono::milliseconds drawLocked();
  std::uint64_t nextLocked();
  // A word, not a std::mutex's 40 bytes: every waiting canary has a maker, and the copies of one
  // canary seldom draw at the same moment.
  class smallLock {
   public:
    void lock() noexcept;
    void unlock() noexcept;

   private:
    std::atomic<std::uint32_t> held{0};
  };
  smallLock lock;  // guards state and busyUntil
  friend class jitterRef;
  std::atomic<std::uint32_t> refs{1};  // the jitterRefs that hold it; beside lock, in its padding
  std::uint64_t state;
  Clock::time_point busyUntil{};  // when the last delay handed out ends
  std::uint64_t min, max;
};

// newJitterMaker seeds a new maker from the system clock's nanoseconds since the Unix epoch: a
// seed, not a time the engine reasons about, so never a test's clock.
jitterRef newJitterMaker(std::uint64_t min, std::uint64_t max);

// StreamTagName is the name of a stream-tagged metric about a canary's target:
// "name|ST[broker-cn:%s,broker-name:%s,monitor-account:%s,signal:%s]", unescaped.
std::string StreamTagName(std::string_view name, const canary& c, std::string_view signal);

// The documents written by template; names are JSON-escaped.
std::string LatencyDocument(const std::string& label, const canary& c, double latency);
std::string HistoryDocument(const std::string& label, const canary& c, double visibility);

// canarySearchMap is the latency search manager's waiting lists, one per canary key. It belongs
// to the manager's task alone. A list costs each waiting canary one node, where a vector would
// keep up to twice what waits, and a target with nothing waiting has no entry.
using canarySearchMap = std::map<std::string, std::list<canary>>;

// afterJitter runs next on l once c's delay has passed; at once, within the call, when c has
// none.
void afterJitter(loop::TaskLoop& l, const canary& c, std::function<void()> next);

// The stages of one canary as its manager runs them on l: each waits there for the canary's
// jitter (a timer), starts the client's Async call, takes its outcome back on l and hands the
// canary to done there. None holds a thread while it waits. log is the manager's and outlives
// l's callbacks.
//
// injectOn reads the clock once the jitter has passed (the value is never early), writes c
// through its kind's row and takes the outcome (injectBegin, the write, injectEnd).
void injectOn(const std::shared_ptr<loop::TaskLoop>& l, LogProvider& log, canary c,
              std::function<void(canary)> done);
// searchOn counts the attempt, runs the tag search and sets the latency and, when found, the
// state (searchBegin, the jitter, the search, searchAnswer, searchEnd).
void searchOn(const std::shared_ptr<loop::TaskLoop>& l, LogProvider& log, canary c,
              std::function<void(canary)> done);
// historyOn runs the history query and sets historyVisibility; done also gets whether the
// query was usable (historyAnswer).
void historyOn(const std::shared_ptr<loop::TaskLoop>& l, const Config& conf, LogProvider& log,
               canary c, std::function<void(canary, bool)> done);

// managerLoop is a manager's loop, always hosted on an EventLoop as the service hosts it on a
// network loop: on host when one is given, else (the engine's tests) on an EventLoop of its own
// on clock, which it stops once the manager is done with it.
struct managerLoop {
  std::shared_ptr<loop::EventLoop> own;
  std::shared_ptr<loop::TaskLoop> task;
  managerLoop(std::shared_ptr<Clock> clock, std::shared_ptr<loop::EventLoop> host);
  managerLoop(const managerLoop&) = delete;
  managerLoop& operator=(const managerLoop&) = delete;
  // The loop's thread is gone before the task and the loop are let go, here and not on it.
  ~managerLoop();
};

// listenOn has l run take whenever ch receives, at most one run waiting at a time. take must run
// on l and empty what it can. Remove the listener (ch.SetListener({})) before take's state goes.
void listenOn(CanaryQueue& ch, const std::shared_ptr<loop::TaskLoop>& l,
              std::function<void()> take);

// started is a manager begun on its loop, a Running: the state its callbacks reach lives while
// it does. Its task ends when ctx is cancelled or when it goes, whichever comes first, on the
// thread that cancels or lets go (never a loop's); then undo runs (the queues' listeners go),
// and the state goes only with it.
class started : public Running {
 public:
  started(std::stop_token ctx, std::shared_ptr<Clock> clock, std::shared_ptr<loop::EventLoop> host);
  ~started() override;
  const std::shared_ptr<loop::TaskLoop>& task() const { return ml.task; }
  // Begin starts the task's turns once its timers and listeners are set.
  void Begin(std::shared_ptr<void> keep, std::function<void()> undoFn);

 private:
  void end();
  managerLoop ml;
  std::stop_token ctx;
  std::shared_ptr<void> state;
  std::function<void()> undo;
  std::once_flag ended;
  std::unique_ptr<std::stop_callback<std::function<void()>>> onStop;
};

// waitForStop blocks the calling task (never a loop) until ctx is cancelled.
void waitForStop(std::stop_token ctx);

// onRoom has l run retry whenever ch makes room after a send to it found it full, at most one
// run waiting at a time. retry must run on l. Remove it (ch.SetRoomListener({})) before retry's
// state goes.
void onRoom(CanaryQueue& ch, const std::shared_ptr<loop::TaskLoop>& l, std::function<void()> retry);

// fileCanary appends c to the list of its canary key, making the list if the key is new.
void fileCanary(canarySearchMap& m, canary c);

// handOutCanaries passes the oldest canary (least signalValue) of every non-empty list to put,
// and returns how many canaries were waiting before it began. Emptied keys stay in the map.
std::size_t handOutCanaries(canarySearchMap& m, const std::function<void(canary)>& put);

}  // namespace corvane::canary
