#include <algorithm>
#include <atomic>

#include "canary/internal.h"

namespace corvane::canary {

// wait can return when another thread has already taken the lock again, so the exchange is
// retried. Its acquire pairs with the release in unlock: the new holder sees the last state and
// busyUntil.
void jitterMaker::smallLock::lock() noexcept {
  while (held.exchange(1, std::memory_order_acquire) != 0) held.wait(1, std::memory_order_relaxed);
}

void jitterMaker::smallLock::unlock() noexcept {
  held.store(0, std::memory_order_release);
  held.notify_one();
}

jitterMaker::jitterMaker(std::uint64_t min, std::uint64_t max, std::uint64_t seed)
    : state(seed), min(min), max(max) {}

std::uint64_t jitterMaker::nextLocked() {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

std::chrono::milliseconds jitterMaker::drawLocked() {
  // A JitterMax below JitterMin wraps to a negative spread; the truncating remainder of a
  // non-negative draw by it is still non-negative and below its magnitude.
  auto spread = static_cast<std::int64_t>(max - min);
  // The shift leaves 63 bits, so the cast cannot go negative. Bounds 40 and 41 give a spread of 1
  // and exactly 40 ms; bounds 100 and 40 give -60 and 100 to 159 ms.
  auto r = static_cast<std::int64_t>(nextLocked() >> 1);
  std::int64_t extra = spread == 0 ? 0 : r % spread;  // equal bounds: exactly JitterMin
  return std::chrono::milliseconds(static_cast<std::int64_t>(min) + extra);
}

Clock::time_point jitterMaker::reserve(Clock& clock) {
  std::scoped_lock guard(lock);
  // Two copies reserving at time 0 with draws of 40 and 50 ms end at 40 and 90. After an idle
  // spell busyUntil lies in the past, and the delay starts now.
  busyUntil = std::max(busyUntil, clock.Now()) + drawLocked();
  return busyUntil;
}

void afterJitter(loop::TaskLoop& l, const canary& c, std::function<void()> next) {
  if (!c.jitter) return next();
  l.At(c.jitter->reserve(l.GetClock()), std::move(next));
}

std::chrono::milliseconds jitterMaker::nextDelay() {
  std::scoped_lock guard(lock);
  return drawLocked();
}

// Every waiting canary has a maker: with its count inside, it takes one 48-byte heap chunk.
static_assert(sizeof(jitterMaker) <= 40);

jitterRef::jitterRef(const jitterRef& o) : p(o.p) {
  if (p) p->refs.fetch_add(1, std::memory_order_relaxed);
}

jitterRef::~jitterRef() {
  if (p && p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p;
}

jitterRef newJitterMaker(std::uint64_t min, std::uint64_t max) {
  auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return jitterRef(new jitterMaker(min, max, static_cast<std::uint64_t>(seed)));
}

managerLoop::managerLoop(std::shared_ptr<Clock> clock, std::shared_ptr<loop::EventLoop> host) {
  if (!host) {
    own = std::make_shared<loop::EventLoop>(clock);
    own->Start();
    host = own;
  }
  task = std::make_shared<loop::TaskLoop>(std::move(clock), std::move(host));
}

managerLoop::~managerLoop() {
  if (own) own->Stop();
}

started::started(std::stop_token c, std::shared_ptr<Clock> clock,
                 std::shared_ptr<loop::EventLoop> host)
    : ml(std::move(clock), std::move(host)), ctx(std::move(c)) {}

void started::Begin(std::shared_ptr<void> keep, std::function<void()> undoFn) {
  state = std::move(keep);
  undo = std::move(undoFn);
  if (!ctx.stop_requested()) ml.task->Begin();  // stopped before it began: nothing runs
  onStop = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx, std::function<void()>([this] { end(); }));
}

void started::end() {
  std::call_once(ended, [this] {
    ml.task->End();
    if (undo) undo();
  });
}

started::~started() {
  onStop.reset();  // waits for an end running on the cancelling thread
  end();
}

void waitForStop(std::stop_token ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, ctx, [] { return false; });
}

namespace {

// postOnce is a queue listener that has l run fn, with at most one run waiting at a time.
std::function<void()> postOnce(const std::shared_ptr<loop::TaskLoop>& l, std::function<void()> fn) {
  auto queued = std::make_shared<std::atomic<bool>>(false);
  auto run = [queued, fn = std::move(fn)] {
    queued->store(false);
    fn();
  };
  return [queued, l, run = std::move(run)] {
    if (!queued->exchange(true)) l->Post(run);
  };
}

}  // namespace

void listenOn(CanaryQueue& ch, const std::shared_ptr<loop::TaskLoop>& l,
              std::function<void()> take) {
  ch.SetListener(postOnce(l, std::move(take)));
}

void onRoom(CanaryQueue& ch, const std::shared_ptr<loop::TaskLoop>& l,
            std::function<void()> retry) {
  ch.SetRoomListener(postOnce(l, std::move(retry)));
}

}  // namespace corvane::canary
