// Network is the service's network: its loops, the trust settings their TLS stacks use, and the
// look-ups of names (at most MaxLookups at once for the whole network). The wiring builds one and
// hands it to every client; nothing of it is shared through the process, so a test builds its own
// as the service does.
//
// NetLoop is one of the network's threads: an EventLoop with an AsyncTransfer and the trap
// writer (FreshPuts) on it, shared by every client that talks to the platform without holding a
// thread of its own while it waits. A network has one per core, from one to four: TLS handshakes
// are most of their work, and one thread would leave the other cores idle. The loops start at
// the network's first use of them, so a process that never sends runs no such thread, and each
// stops once the network and every other holder of it let go. Post and the holders' copies are
// safe from any thread; Loop, Transfers and Puts are for the loop's thread, that is for
// functions given to Post and what they start.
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
#include "http/sessions.h"
#include "loop/eventloop.h"

namespace corvane::http {

class NetLoop {
 public:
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
  friend class Network;
  NetLoop(std::shared_ptr<TrustSettings> trust, std::shared_ptr<KeptConnections> kept,
          const Resolver& names, std::shared_ptr<Clock> clock);
  ~NetLoop();
  struct release;

  std::shared_ptr<TrustSettings> trust;   // the network's, held past its end
  std::shared_ptr<KeptConnections> kept;  // likewise
  loop::EventLoop loop;
  LookUpHelpers lookUps;                     // joined once the loop and the exchanges are gone
  std::unique_ptr<AsyncTransfer> transfers;  // goes first: it belongs to the loop
  std::unique_ptr<FreshPuts> puts;           // likewise
};

class Network {
 public:
  // loops is how many network loops to run, 0 for DefaultLoops(); they run on clock (null: the
  // real one), so that a test moves the time of everything on them.
  explicit Network(std::size_t loops = 0, std::shared_ptr<Clock> clock = nullptr);
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // DefaultLoops is one per core, from one to four; CORVANE_NETWORK_LOOPS, when it holds a count
  // in that range, sets it instead, so that tests run the service as a machine with that many
  // cores does.
  static std::size_t DefaultLoops();
  std::size_t Count() const { return count; }

  // Loop is network loop which (modulo Count()), all of them started at the first call.
  std::shared_ptr<NetLoop> Loop(std::size_t which);
  // Next is the loop the next exchange goes to. Exchanges are spread over every loop, one after
  // another, except that one asked for on a network loop's thread stays on that loop while it is
  // not much busier (in connections watched) than the least busy one.
  NetLoop& Next();
  // NextHeld is Next for a caller that holds the loop past the network.
  std::shared_ptr<NetLoop> NextHeld();
  // Names are the network's look-ups of names, which every loop's helpers share.
  const Resolver& Names() const { return names; }
  // Kept counts the API connections the loops keep for later requests, against one bound.
  KeptConnections& Kept() { return *kept; }
  // SizeReuse sizes what the network keeps for later connections to the requests and handshakes
  // the configuration lets run at once: searchesAtOnce connections kept (KeptConnections::Size)
  // and handshakesAtOnce sessions per place (SessionsBound::Set).
  void SizeReuse(std::size_t searchesAtOnce, std::size_t handshakesAtOnce) {
    kept->Size(searchesAtOnce);
    trust->SessionsPerPlace().Set(handshakesAtOnce);
  }
  // Trust is the network's registry of trust settings.
  TrustSettings& Trust() { return *trust; }
  std::shared_ptr<TLSSessions> Sessions(const std::shared_ptr<const CertPool>& roots,
                                        bool checkCert) {
    return trust->For(roots, checkCert);
  }

 private:
  void start();
  std::size_t nextIndex();

  std::size_t count;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<TrustSettings> trust;
  std::shared_ptr<KeptConnections> kept;
  Resolver names;
  std::once_flag started;
  std::vector<std::shared_ptr<NetLoop>> loops;  // set once, at the first use
  std::atomic<std::size_t> turn{0};
};

}  // namespace corvane::http
