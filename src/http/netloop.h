// NetLoop is the process's one network thread: an EventLoop with an AsyncTransfer on it, shared
// by every client that talks to the platform without holding a thread of its own while it waits.
// It starts at the first Get and stops once the last holder lets go, so a process with no
// clients runs no such thread. Get, Post and the holders' copies are safe from any thread; Loop
// and Transfers are for the loop's thread, that is for functions given to Post and what they
// start.
#pragma once

#include <functional>
#include <memory>

#include "http/multi.h"
#include "http/resolve.h"
#include "loop/eventloop.h"

namespace corvane::http {

class NetLoop {
 public:
  // Get returns the one network loop, starting it if nobody holds it.
  static std::shared_ptr<NetLoop> Get();

  NetLoop(const NetLoop&) = delete;
  NetLoop& operator=(const NetLoop&) = delete;

  // Post runs fn on the loop's thread, in the order posted.
  void Post(std::function<void()> fn) { loop.Post(std::move(fn)); }
  loop::EventLoop& Loop() { return loop; }
  AsyncTransfer& Transfers() { return *transfers; }
  // LookUps are the helpers that look names up for whatever runs on the loop, exchanges
  // included.
  LookUpHelpers& LookUps() { return lookUps; }

 private:
  NetLoop();
  ~NetLoop();
  struct release;

  loop::EventLoop loop;
  LookUpHelpers lookUps;                     // joined once the loop and the exchanges are gone
  std::unique_ptr<AsyncTransfer> transfers;  // goes first: it belongs to the loop
};

}  // namespace corvane::http
