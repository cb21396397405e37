// Net is the network of a test program's clients alive now: made for the first, shared by every
// one made while it lives, gone with the last, loops and all. Clients and tests made at the same
// time thus share trust settings and loops, as the service's clients share the wiring's, and a
// test sees the loops end once its clients are gone.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "http/netloop.h"
#include "testkit/drivenclock.h"

namespace corvane::testkit {

namespace detail {
struct currentNet {
  std::mutex mu;  // guards net
  std::weak_ptr<http::Network> net;
};
inline currentNet& current() {
  static auto* c = new currentNet;
  return *c;
}
}  // namespace detail

inline std::shared_ptr<http::Network> Net() {
  auto& c = detail::current();
  std::scoped_lock hold(c.mu);
  auto net = c.net.lock();
  if (!net) {
    net = std::make_shared<http::Network>();
    c.net = net;
  }
  return net;
}

// NetOn makes a network whose loops run on clock the one Net gives from now on, while it lives:
// a test moves the time of everything its clients do.
inline std::shared_ptr<http::Network> NetOn(std::shared_ptr<Clock> clock) {
  auto net = std::make_shared<http::Network>(0, std::move(clock));
  auto& c = detail::current();
  std::scoped_lock hold(c.mu);
  c.net = net;
  return net;
}

// DrivenLoops runs a network's loops, and with them every client's clock, on a clock the test
// moves; the network is the clients' (Net) and its loops are held while it lives.
struct DrivenLoops {
  std::shared_ptr<DrivenClock> clock = std::make_shared<DrivenClock>();
  std::shared_ptr<http::Network> net = NetOn(clock);
  std::vector<std::shared_ptr<http::NetLoop>> held;
  DrivenLoops() {
    for (std::size_t i = 0; i < net->Count(); ++i) held.push_back(net->Loop(i));
  }
  // driven tells that no loop was already running on another clock.
  bool driven() const {
    for (const auto& l : held)
      if (&l->Loop().GetClock() != clock.get()) return false;
    return true;
  }
};

}  // namespace corvane::testkit
