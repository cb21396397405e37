// NetLoop is one of the process's network threads: an EventLoop with an AsyncTransfer and the
// trap writer (FreshPuts) on it, shared by every client that talks to the platform without
// holding a thread of its own while it waits. There are at most Count() of them, one per core:
// TLS handshakes are most of their work, and one thread would leave the other cores idle. Each
// starts at its first Get and stops once its last holder lets go, so a process with no clients
// runs no such thread. Get, Post and the holders' copies are safe from any thread; Loop,
// Transfers and Puts are for the loop's thread, that is for functions given to Post and what
// they start.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "http/freshput.h"
#include "http/multi.h"
#include "http/resolve.h"
#include "loop/eventloop.h"

namespace corvane::http {

class NetLoop {
 public:
  // Get returns network loop which (below Count()), starting it if nobody holds it.
  static std::shared_ptr<NetLoop> Get(std::size_t which = 0);
  // Count is how many network loops the process may run: one per core, from one to four.
  static std::size_t Count();
  // UseClockForTesting runs the loops started from now on on clock (null: the real one), so that
  // a test moves the time of everything on them.
  static void UseClockForTesting(std::shared_ptr<Clock> clock);

  NetLoop(const NetLoop&) = delete;
  NetLoop& operator=(const NetLoop&) = delete;

  // Post runs fn on the loop's thread, in the order posted.
  void Post(std::function<void()> fn) { loop.Post(std::move(fn)); }
  loop::EventLoop& Loop() { return loop; }
  AsyncTransfer& Transfers() { return *transfers; }
  FreshPuts& Puts() { return *puts; }
  // LookUps are the helpers that look names up for whatever runs on the loop, exchanges
  // included.
  LookUpHelpers& LookUps() { return lookUps; }

 private:
  explicit NetLoop(std::shared_ptr<Clock> clock);
  ~NetLoop();
  struct release;

  loop::EventLoop loop;
  LookUpHelpers lookUps;                     // joined once the loop and the exchanges are gone
  std::unique_ptr<AsyncTransfer> transfers;  // goes first: it belongs to the loop
  std::unique_ptr<FreshPuts> puts;           // likewise
};

// NetLoops spreads a client's exchanges over every network loop, one after another, except that an
// exchange asked for on a network loop's thread stays on that loop while it is not much busier
// (in connections watched) than the least busy one. It takes the loops at its first use and
// holds them while it lives. Safe from any thread.
class NetLoops {
 public:
  // Next is the loop the next exchange goes to.
  NetLoop& Next();

 private:
  std::once_flag taken;
  std::vector<std::shared_ptr<NetLoop>> loops;
  std::atomic<std::size_t> turn{0};
};

}  // namespace corvane::http
