/*
 * Writes one canary to its target: after the jitter it is stamped with its time and value, written
 * by its kind, then finished on the loop and handed to done. Failed writes reach done too, so the
 * caller must check canaryState.
 */
#include <optional>

#include "base/duration.h"
#include "canary/internal.h"
#include "canary/kinds.h"

namespace corvane::canary {

void injectOn(const std::shared_ptr<loop::TaskLoop>& l, LogProvider& log, canary c,
              std::function<void(canary)> done) {
  afterJitter(*l, c, [l, &log, c, done = std::move(done)]() mutable {
    c.injectBegin(l->GetClock());
    // The callback copies c after injectBegin, so its copy carries the time and value being
    // written.
    KindOf(c.ingestionType())
        .writeAsync(c, [l, &log, c, done = std::move(done)](std::optional<Error> err) mutable {
          // Posted so that done touches its caller's state on the loop's thread alone; log, held
          // by reference, must outlive the write.
          l->Post([&log, c = std::move(c), err = std::move(err), done = std::move(done)]() mutable {
            c.injectEnd(log, err);
            done(std::move(c));
          });
        });
  });
}

void canary::injectBegin(Clock& clock) {
  // One keeper for the process: the service has one clock, and every canary's value counts on it.
  static wallKeeper keeper;
  ingestTime = ingestMoment::Now(clock);
  // With the wall clock set back 120 s and 2.03 s passed since the last canary, wall is the last
  // one's plus 2.03 s and stepBack 117.97 s.
  auto kept = keeper.Take(&clock, ingestTime.wall, ingestTime.mono);
  ingestTime.wall = kept.wall;
  wallStepBack = kept.stepBack;
  signalValue = static_cast<std::uint64_t>(
      std::chrono::floor<std::chrono::seconds>(ingestTime.wall.time_since_epoch()).count());
}

void canary::injectEnd(LogProvider& log, const std::optional<Error>& err) {
  const targetInfo& t = *target;
  if (wallStepBack != wallStepBack.zero()) {
    log.Printf(Level::Warning,
               "The wall clock stepped back {}: canary times go on from the last canary's at the "
               "monotonic clock's pace until the wall clock catches up",
               FormatDuration(wallStepBack));
    wallStepBack = wallStepBack.zero();
  }
  if (err) {
    // canaryState is still unchanged here, so String() shows the state before the write.
    log.Printf(Level::Warning, "{} Failed to inject: {} - Error: {}", traceid, String(), *err);
    if (t.recorder) t.recorder->InjectFailed();
  } else {
    canaryState = stateInjected;
    if (t.recorder) t.recorder->Injected();
  }

  queriesSet = true;

  log.Printf(Level::Debug, "{} Ran injection for: {}", traceid, String());
}

}  // namespace corvane::canary
