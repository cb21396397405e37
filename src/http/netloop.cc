#include "http/netloop.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace corvane::http {

namespace {

constexpr std::size_t mostLoops = 4;
// How many more connections the asking loop may carry than the least busy one and still keep
// an exchange: a few, so that a lightly loaded service never hands one over.
constexpr std::size_t busierBy = 16;
std::mutex holderMu;  // guards holders and loopClock
std::weak_ptr<NetLoop> holders[mostLoops];
std::shared_ptr<Clock> loopClock;  // the clock of the loops started next, null for the real one

}  // namespace

struct NetLoop::release {
  void operator()(NetLoop* l) const {
    // The last holder may let go inside one of the loop's own callbacks; the loop cannot join
    // itself, so another thread ends it.
    if (l->loop.InLoop()) {
      std::thread([l] { delete l; }).detach();
      return;
    }
    delete l;
  }
};

NetLoop::NetLoop(std::shared_ptr<Clock> clock)
    : loop(std::move(clock)),
      transfers(std::make_unique<AsyncTransfer>(loop, &lookUps)),
      puts(std::make_unique<FreshPuts>(loop, lookUps)) {
  loop.Start();
}

NetLoop::~NetLoop() {
  loop.Stop();
  // The loop has stopped: exchanges still running end unanswered.
  transfers.reset();
  puts.reset();
}

namespace {

// loopsWanted is CORVANE_NETWORK_LOOPS when it holds a count from 1 to mostLoops, so that the
// tests can run the service as a machine with that many cores does; else 0.
std::size_t loopsWanted() {
  const char* v = std::getenv("CORVANE_NETWORK_LOOPS");
  if (v == nullptr) return 0;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
  if (ec != std::errc() || *end != '\0' || n < 1 || n > mostLoops) return 0;
  return n;
}

}  // namespace

std::size_t NetLoop::Count() {
  static const std::size_t count = [] {
    if (auto n = loopsWanted()) return n;
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, mostLoops);
  }();
  return count;
}

std::shared_ptr<NetLoop> NetLoop::Get(std::size_t which) {
  auto& holder = holders[which % Count()];
  std::scoped_lock hold(holderMu);
  if (auto l = holder.lock()) return l;
  std::shared_ptr<NetLoop> l(new NetLoop(loopClock ? loopClock : RealClock()), release{});
  holder = l;
  return l;
}

void NetLoop::UseClockForTesting(std::shared_ptr<Clock> clock) {
  std::scoped_lock hold(holderMu);
  loopClock = std::move(clock);
}

NetLoop& NetLoops::Next() {
  std::call_once(taken, [this] {
    for (std::size_t i = 0; i < NetLoop::Count(); ++i) loops.push_back(NetLoop::Get(i));
  });
  // Asked from a loop's own thread, by what runs there, the exchange stays on it, so nothing is
  // handed to another thread and back; unless that loop already carries many more connections
  // than another, whose core would otherwise idle while this one falls behind.
  for (auto& here : loops) {
    if (!here->Loop().InLoop()) continue;
    NetLoop* least = here.get();
    for (auto& l : loops)
      if (l->Loop().WatchCount() < least->Loop().WatchCount()) least = l.get();
    if (here->Loop().WatchCount() <= least->Loop().WatchCount() + busierBy) return *here;
    return *least;
  }
  return *loops[turn.fetch_add(1, std::memory_order_relaxed) % loops.size()];
}

}  // namespace corvane::http
