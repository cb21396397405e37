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

NetLoop::NetLoop(std::shared_ptr<TrustSettings> t, std::shared_ptr<KeptConnections> k,
                 const Resolver& names, std::shared_ptr<Clock> clock)
    : trust(std::move(t)),
      kept(std::move(k)),
      loop(std::move(clock)),
      lookUps(names),
      transfers(std::make_unique<AsyncTransfer>(loop, &lookUps, trust.get(), kept.get())),
      puts(std::make_unique<FreshPuts>(loop, lookUps, *trust)) {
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

std::size_t Network::DefaultLoops() {
  if (auto n = loopsWanted()) return n;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, mostLoops);
}

Network::Network(std::size_t loops, std::shared_ptr<Clock> clock)
    : count(loops != 0 ? loops : DefaultLoops()),
      clock(clock ? std::move(clock) : RealClock()),
      trust(std::make_shared<TrustSettings>()),
      kept(std::make_shared<KeptConnections>()) {}

void Network::start() {
  std::call_once(started, [this] {
    for (std::size_t i = 0; i < count; ++i)
      loops.push_back(
          std::shared_ptr<NetLoop>(new NetLoop(trust, kept, names, clock), NetLoop::release{}));
  });
}

std::shared_ptr<NetLoop> Network::Loop(std::size_t which) {
  start();
  return loops[which % count];
}

NetLoop& Network::Next() { return *loops[nextIndex()]; }

std::shared_ptr<NetLoop> Network::NextHeld() { return loops[nextIndex()]; }

std::size_t Network::nextIndex() {
  start();
  // Asked from a loop's own thread, by what runs there, the exchange stays on it, so nothing is
  // handed to another thread and back; unless that loop already carries many more connections
  // than another, whose core would otherwise idle while this one falls behind.
  for (std::size_t here = 0; here < loops.size(); ++here) {
    if (!loops[here]->Loop().InLoop()) continue;
    std::size_t least = here;
    for (std::size_t l = 0; l < loops.size(); ++l)
      if (loops[l]->Loop().WatchCount() < loops[least]->Loop().WatchCount()) least = l;
    if (loops[here]->Loop().WatchCount() <= loops[least]->Loop().WatchCount() + busierBy)
      return here;
    return least;
  }
  return turn.fetch_add(1, std::memory_order_relaxed) % loops.size();
}

}  // namespace corvane::http
