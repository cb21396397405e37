// closer takes over connections whose line is out and whose close went with it, keeps each open
// for a bounded moment on one thread for the whole process, and frees it. In TLS 1.3 the session
// to resume with arrives only after the handshake: the closer reads it so that no sender waits
// for it. Used by carbonwrap.cc only; Hold may be called from any number of tasks at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/os.h"
#include "carbonwrap/carbonwrap.h"
#include "carbonwrap/dial.h"

namespace corvane::carbonwrap {

// lingering is one connection held by the closer. The closer calls it from its own thread only.
class lingering {
 public:
  virtual ~lingering() = default;  // frees the connection
  virtual int sock() const = 0;
  // take reads what has arrived, never waiting; true when the connection is done with.
  virtual bool take() = 0;
  // leave is called once just before the connection is freed; stopped tells a stop of the
  // sender's run or of the closer from the connection's own end (done, or out of time).
  virtual void leave(bool stopped) = 0;
};

class closer {
 public:
  // get returns the one closer while anyone holds it; the last holder to let go stops it.
  static std::shared_ptr<closer> get();
  // current is the one closer if it exists, or null; it makes none.
  static std::shared_ptr<closer> current();
  // bounds are the process's bounds; tests change them.
  static CloserBounds bounds();
  static void setBounds(const CloserBounds& b);

  closer() = default;
  ~closer();
  closer(const closer&) = delete;
  closer& operator=(const closer&) = delete;

  // hold takes c until its take says done, until passes or ctx is stopped, starting the thread
  // on first use. False, with c left to the caller, when the closer is full, stopped, or no
  // thread could be started.
  bool hold(std::unique_ptr<lingering>& c, Clock::time_point until, std::stop_token ctx);
  // stop frees every connection held and joins the thread; later holds are refused. Safe to
  // call more than once and from several tasks.
  void stop();

  std::size_t held() const;
  bool running() const;
  // waitIdle waits until no connection is held; false at the deadline.
  bool waitIdle(Clock::time_point deadline) const;

 private:
  struct entry;
  void run();
  bool startLocked();

  mutable std::mutex mu;  // guards incoming, count, stopping, started, lastID, nextWake
  mutable std::condition_variable changed;
  std::vector<std::unique_ptr<entry>> incoming;  // handed over, not yet seen by the thread
  std::size_t count = 0;                         // incoming and held by the thread
  bool stopping = false;
  bool started = false;
  std::uint64_t lastID = 0;  // entries count from 1; 0 is the eventfd
  // nextWake is when the thread wakes by itself next; max when it sleeps until told.
  Clock::time_point nextWake = Clock::time_point::max();
  UniqueFd poller;                    // the epoll set
  UniqueFd wake;                      // an eventfd: something was handed over, or a stop came
  std::atomic<bool> stopSeen{false};  // some held connection's run was stopped
  std::mutex joinMu;                  // one task joins the thread
  std::thread worker;
};

}  // namespace corvane::carbonwrap
