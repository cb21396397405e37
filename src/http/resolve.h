// resolve looks host names up for a network's loops within a deadline. getaddrinfo can be
// neither bounded nor cancelled, so each lookup runs on a thread of its own that the caller may
// leave behind at its deadline; a lookup left behind goes on alone and ends when the system's
// resolver gives up. Safe to call from any number of tasks at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "loop/eventloop.h"

namespace corvane::http {

// MaxLookups bounds the names one Resolver looks up at once, those left behind included. Callers
// asking for the same name share one lookup, so a resolver that never answers costs at most one
// thread per name and never more than this many.
inline constexpr size_t MaxLookups = 32;

// AnswerLife is how long a name's addresses are used before it is looked up again, as long as a
// libcurl handle keeps them by default. Failures are not kept.
inline constexpr std::chrono::seconds AnswerLife{60};

// Lookup is how a look-up ended: the addresses, or why there are none, for callers that word
// the failure themselves.
struct Lookup {
  enum Outcome { Found, Cancelled, TimedOut, Failed };
  Outcome outcome = Failed;
  std::vector<std::string> addrs;  // Found: never empty
  std::string reason;              // Failed: the resolver's reason, "" when it named no address
  std::chrono::milliseconds waited{0};  // how long the caller waited
};

// Resolver is one network's look-ups: those running now and the answers kept. Copies share
// them, and a look-up left behind holds them until it ends.
class Resolver {
 public:
  Resolver();

  // LookUp finds the numeric addresses of host ("127.0.0.1", "::1"), in the resolver's order; an
  // address literal comes back as it is. It blocks until the answer, the deadline or ctx,
  // whichever is first: for the helper threads (LookUpHelpers), never a loop.
  Lookup LookUp(std::stop_token ctx, const std::string& host,
                std::chrono::steady_clock::time_point deadline) const;
  // Known returns host's addresses when they are at hand without waiting: an address literal,
  // or a name's answer that is still kept.
  std::optional<std::vector<std::string>> Known(const std::string& host) const;
  // Started is the number of lookups started so far. For testing.
  size_t Started() const;
  // Pending is the number of lookups running now, those left behind included.
  size_t Pending() const;

 private:
  struct state;
  std::shared_ptr<state> s;
};

// Worded words a look-up's end for the HTTP side: the addresses, or "Could not resolve host:
// <host>" (with the resolver's reason), "Resolving timed out after <n> milliseconds", "request
// cancelled".
Result<std::vector<std::string>> Worded(const std::string& host, Lookup got);

// LookUpHelpers runs a Resolver's LookUp for an event loop that must never block on a name, on
// helper threads made as look-ups wait (at most MaxLookups, as many as LookUp runs at once). done
// runs on a helper thread; it is dropped uncalled for a look-up not begun when the helpers go.
// Destroying the helpers joins them: a helper in LookUp returns once its ctx is cancelled.
class LookUpHelpers {
 public:
  using Done = std::function<void(Lookup)>;

  explicit LookUpHelpers(Resolver names = {}) : names(std::move(names)) {}
  ~LookUpHelpers();
  LookUpHelpers(const LookUpHelpers&) = delete;
  LookUpHelpers& operator=(const LookUpHelpers&) = delete;

  void Push(std::string host, std::chrono::steady_clock::time_point deadline, std::stop_token ctx,
            Done done);
  // Push, for a caller on loop: deadline is on the loop's clock, and done runs on the loop's
  // thread, only while owner is still there when the answer arrives. loop must outlive the
  // helpers.
  void Push(std::string host, Clock::time_point deadline, std::stop_token ctx,
            loop::EventLoop& loop, std::weak_ptr<void> owner, Done done);
  // Names is the resolver the helpers look names up with.
  const Resolver& Names() const { return names; }

 private:
  struct task {
    std::string host;
    std::chrono::steady_clock::time_point deadline;
    std::stop_token ctx;
    Done done;
  };
  void work(std::stop_token st);

  Resolver names;
  std::mutex mu;  // guards queue, idle and helpers
  std::condition_variable_any cv;
  std::deque<task> queue;
  size_t idle = 0;
  std::vector<std::jthread> helpers;
};

}  // namespace corvane::http
