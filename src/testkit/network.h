// Net is the network of a test program's clients alive now: made for the first, shared by every
// one made while it lives, gone with the last, loops and all. Clients and tests made at the same
// time thus share trust settings and loops, as the service's clients share the wiring's, and a
// test sees the loops end once its clients are gone.
#pragma once

#include <memory>
#include <mutex>

#include "http/netloop.h"

namespace corvane::testkit {

inline std::shared_ptr<http::Network> Net() {
  static std::mutex mu;
  static auto* current = new std::weak_ptr<http::Network>;
  std::scoped_lock hold(mu);
  auto net = current->lock();
  if (!net) {
    net = std::make_shared<http::Network>();
    *current = net;
  }
  return net;
}

}  // namespace corvane::testkit
