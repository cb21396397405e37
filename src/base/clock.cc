#include "base/clock.h"

#include "base/loopthread.h"

namespace corvane {

namespace {

class realClock final : public Clock {
 public:
  wall_time WallNow() override { return std::chrono::system_clock::now(); }
  time_point Now() override { return std::chrono::steady_clock::now(); }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token ctx, time_point deadline,
                 const std::function<bool()>& done) override {
    MayWait("a clock wait");
    auto pred = [&] { return done(); };
    if (deadline == time_point::max()) {
      cv.wait(lock, ctx, pred);
    } else {
      cv.wait_until(lock, ctx, deadline, pred);
    }
    return done();
  }
};

}  // namespace

const std::shared_ptr<Clock>& RealClock() {
  // Never destroyed: tasks still running at exit may read it.
  static const auto* real = new std::shared_ptr<Clock>(std::make_shared<realClock>());
  return *real;
}

bool SleepUntil(std::stop_token ctx, Clock::time_point deadline, Clock& clock) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  clock.WaitUntil(lock, cv, ctx, deadline, [] { return false; });
  // WaitUntil returns false in either case, so the token decides: a stop requested just as the
  // deadline passes still gives false.
  return !ctx.stop_requested();
}

bool SleepFor(std::stop_token ctx, Clock::duration d, Clock& clock) {
  return SleepUntil(ctx, clock.Now() + d, clock);
}

}  // namespace corvane
