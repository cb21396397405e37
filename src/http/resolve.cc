/*
 * Resolves host names for callers that need an answer by a deadline. LookUp returns a literal or a
 * kept answer at once; otherwise it joins a running look-up of the same name or starts a detached
 * thread in state::run, then waits. That thread publishes its result under the state's mutex and
 * wakes the waiters, who may have given up by then. LookUpHelpers puts a queue and worker threads
 * in front of the blocking LookUp, and its second Push carries the result back to an event loop.
 * Worded turns an outcome into the text shown to HTTP callers.
 */
#include "http/resolve.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvane::http {
// state holds the lookups running now and the answers kept. A thread left behind holds it: it
// may end after the network is gone.
struct Resolver::state {
  // lookup is one name being looked up, shared by its thread and everyone waiting for it.
  struct lookup {
    bool done = false;
    int rc = 0;
    std::vector<std::string> addrs;
    // The _any variant is needed because the waits take a stop_token as well as a deadline.
    std::condition_variable_any finished;
  };
  // answer is a name's addresses from a recent successful lookup, used until it expires.
  struct answer {
    std::vector<std::string> addrs;
    std::chrono::steady_clock::time_point expires;
  };
  static void run(std::string host, std::shared_ptr<lookup> l, std::shared_ptr<state> in);

  std::mutex mu;  // guards everything below and every lookup's done, rc and addrs
  std::map<std::string, std::shared_ptr<lookup>> running;
  std::map<std::string, answer> answers;  // recent successful lookups
  size_t started = 0;
  std::condition_variable_any slotFreed;
};

namespace {

std::vector<std::string> numericAddrs(const addrinfo* res) {
  std::vector<std::string> out;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* src = nullptr;
    if (a->ai_family == AF_INET) {
      src = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      src = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(a->ai_family, src, text, sizeof text) == nullptr) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  return out;
}

}  // namespace

void Resolver::state::run(std::string host, std::shared_ptr<lookup> l, std::shared_ptr<state> in) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  std::vector<std::string> addrs;
  if (rc == 0) addrs = numericAddrs(res);
  if (res != nullptr) freeaddrinfo(res);
  auto& r = *in;
  {
    std::scoped_lock lock(r.mu);
    l->rc = rc;
    l->addrs = std::move(addrs);
    l->done = true;
    if (rc == 0 && !l->addrs.empty()) {
      auto now = std::chrono::steady_clock::now();
      // Expired answers of every name are swept at each success, so names asked for once do not
      // pile up.
      std::erase_if(r.answers, [&](const auto& a) { return a.second.expires <= now; });
      r.answers[host] = state::answer{l->addrs, now + AnswerLife};
    }
    // Frees the slot only if the entry is still this look-up's own.
    if (auto it = r.running.find(host); it != r.running.end() && it->second == l)
      r.running.erase(it);
  }
  l->finished.notify_all();
  r.slotFreed.notify_all();
}

namespace {

Lookup found(std::vector<std::string> addrs) {
  Lookup l;
  l.outcome = Lookup::Found;
  l.addrs = std::move(addrs);
  return l;
}

// The text must be a bare address: "::1" counts, while "[::1]" goes to the resolver as a name.
bool isLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Resolver::Resolver() : s(std::make_shared<state>()) {}

Lookup Resolver::LookUp(std::stop_token ctx, const std::string& host,
                        std::chrono::steady_clock::time_point deadline) const {
  if (isLiteral(host)) return found({host});
  auto start = std::chrono::steady_clock::now();
  auto ended = [&](Lookup::Outcome outcome, std::string reason = "") {
    return Lookup{outcome,
                  {},
                  std::move(reason),
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)};
  };
  // A failed wait does not say why it ended, so ctx is asked; when cancelled and past the
  // deadline, cancelled wins.
  auto notInTime = [&] {
    return ended(ctx.stop_requested() ? Lookup::Cancelled : Lookup::TimedOut);
  };

  auto& r = *s;
  std::unique_lock lock(r.mu);
  if (auto it = r.answers.find(host);
      it != r.answers.end() && it->second.expires > std::chrono::steady_clock::now())
    return found(it->second.addrs);
  // Wait for a lookup of this name to join, or for room to start one.
  if (!r.slotFreed.wait_until(lock, ctx, deadline, [&] {
        return r.running.contains(host) || r.running.size() < MaxLookups;
      }))
    return notInTime();
  std::shared_ptr<state::lookup> l;
  if (auto it = r.running.find(host); it != r.running.end()) {
    l = it->second;
  } else {
    l = std::make_shared<state::lookup>();
    try {
      // Started with the mutex held: run cannot publish or erase its entry until the wait below
      // releases it, by which time the entry is in the map. If the thread cannot be made, nothing
      // has been registered yet.
      std::thread(state::run, host, l, s).detach();
    } catch (const std::system_error& e) {
      return ended(Lookup::Failed, e.what());
    }
    r.running.emplace(host, l);
    ++r.started;
  }
  // Giving up here leaves the look-up running, and it keeps its slot until getaddrinfo returns.
  if (!l->finished.wait_until(lock, ctx, deadline, [&] { return l->done; })) return notInTime();
  if (l->rc != 0) return ended(Lookup::Failed, gai_strerror(l->rc));
  if (l->addrs.empty()) return ended(Lookup::Failed);
  return found(l->addrs);
}

Result<std::vector<std::string>> Worded(const std::string& host, Lookup got) {
  switch (got.outcome) {
    case Lookup::Found:
      return std::move(got.addrs);
    case Lookup::Cancelled:
      return Error("request cancelled");
    case Lookup::TimedOut:
      return Errorf("Resolving timed out after {} milliseconds", got.waited.count());
    case Lookup::Failed:
      break;
  }
  if (got.reason.empty()) return Errorf("Could not resolve host: {}", host);
  return Errorf("Could not resolve host: {}: {}", host, got.reason);
}

void LookUpHelpers::Push(std::string host, std::chrono::steady_clock::time_point deadline,
                         std::stop_token ctx, Done done) {
  std::scoped_lock hold(mu);
  queue.push_back({std::move(host), deadline, std::move(ctx), std::move(done)});
  // A helper is added only when none is waiting for work.
  if (idle == 0 && helpers.size() < MaxLookups)
    helpers.emplace_back([this](std::stop_token st) { work(st); });
  cv.notify_one();
}

void LookUpHelpers::Push(std::string host, Clock::time_point deadline, std::stop_token ctx,
                         loop::EventLoop& loop, std::weak_ptr<void> owner, Done done) {
  // The helper waits in real time: what is left of the loop's deadline, from now.
  using steady = std::chrono::steady_clock;
  auto left = deadline - loop.GetClock().Now();
  auto now = steady::now();
  // Compared by subtraction, since adding a very distant deadline to now would overflow. A
  // deadline 5 s ahead on the loop's clock becomes now plus 5 s of real time.
  auto real = left >= steady::time_point::max() - now ? steady::time_point::max() : now + left;
  Push(
      std::move(host), real, std::move(ctx),
      [l = &loop, owner = std::move(owner), done = std::move(done)](Lookup got) mutable {
        l->Post([owner = std::move(owner), done = std::move(done), got = std::move(got)]() mutable {
          // The owner is locked on the loop's thread and held until done returns, so it cannot
          // vanish midway.
          if (auto held = owner.lock()) done(std::move(got));
        });
      });
}

LookUpHelpers::~LookUpHelpers() {
  std::vector<std::jthread> all;
  {
    std::scoped_lock hold(mu);
    // The threads are moved out so that the join happens without mu, which a helper must take
    // again before it can return.
    all.swap(helpers);
  }
  for (auto& h : all) h.request_stop();
  all.clear();  // joins
}

void LookUpHelpers::work(std::stop_token st) {
  std::unique_lock lock(mu);
  while (true) {
    ++idle;
    bool got = cv.wait(lock, st, [&] { return !queue.empty(); });
    --idle;
    if (!got) return;
    task t = std::move(queue.front());
    queue.pop_front();
    // Released during the look-up so that other helpers and Push can go on, and so that done may
    // itself call Push.
    lock.unlock();
    t.done(names.LookUp(t.ctx, t.host, t.deadline));
    lock.lock();
  }
}

// Applies the same literal and expiry checks as LookUp, but neither starts nor joins a look-up. An
// expired answer counts as unknown and stays in the map until a later success sweeps it.
std::optional<std::vector<std::string>> Resolver::Known(const std::string& host) const {
  if (isLiteral(host)) return std::vector<std::string>{host};
  auto& r = *s;
  std::scoped_lock lock(r.mu);
  if (auto it = r.answers.find(host);
      it != r.answers.end() && it->second.expires > std::chrono::steady_clock::now())
    return it->second.addrs;
  return std::nullopt;
}

// Counts threads started, so literals, kept answers and joined look-ups add nothing.
size_t Resolver::Started() const {
  auto& r = *s;
  std::scoped_lock lock(r.mu);
  return r.started;
}

size_t Resolver::Pending() const {
  auto& r = *s;
  std::scoped_lock lock(r.mu);
  return r.running.size();
}

}  // namespace corvane::http
