#include "carbonwrap/closer.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

namespace corvane::carbonwrap {
namespace {

void signalEventFd(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

// closerOne is the process's closer while anyone holds it. Never destroyed: the exit guard and
// clients that outlive static destruction still reach it.
struct closerOne {
  std::mutex mu;  // guards one and bounds
  std::weak_ptr<closer> one;
  CloserBounds bounds;
};

closerOne& theCloser() {
  static auto* c = new closerOne;
  return *c;
}

// closerAtExit stops the closer when the process ends with clients still alive. It is made when
// the thread first starts, after the TLS library set up its own clean-up, so it runs before it.
struct closerAtExit {
  ~closerAtExit() {
    if (auto c = closer::current()) c->stop();
  }
};

}  // namespace

// entry is one held connection. The stop callback only wakes the thread, which then looks at
// every entry's token.
struct closer::entry {
  struct waker {
    int fd;
    std::atomic<bool>* seen;
    void operator()() const noexcept {
      seen->store(true);
      signalEventFd(fd);
    }
  };
  std::uint64_t id = 0;  // its key in the epoll set
  std::unique_ptr<lingering> conn;
  Clock::time_point until;
  std::stop_token ctx;
  std::optional<std::stop_callback<waker>> onStop;
};

std::shared_ptr<closer> closer::get() {
  auto& c = theCloser();
  std::scoped_lock hold(c.mu);
  if (auto live = c.one.lock()) return live;
  auto made = std::make_shared<closer>();
  c.one = made;
  return made;
}

std::shared_ptr<closer> closer::current() {
  auto& c = theCloser();
  std::scoped_lock hold(c.mu);
  return c.one.lock();
}

CloserBounds closer::bounds() {
  auto& c = theCloser();
  std::scoped_lock hold(c.mu);
  return c.bounds;
}

void closer::setBounds(const CloserBounds& b) {
  auto& c = theCloser();
  std::scoped_lock hold(c.mu);
  c.bounds = b;
}

closer::~closer() { stop(); }

bool closer::startLocked() {
  static closerAtExit atExit;
  poller.reset(::epoll_create1(EPOLL_CLOEXEC));
  wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (poller.get() < 0 || wake.get() < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // entries count from 1
  if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) return false;
  try {
    worker = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  started = true;
  return true;
}

bool closer::hold(std::unique_ptr<lingering>& c, Clock::time_point until, std::stop_token ctx) {
  std::size_t limit = bounds().held;
  bool wakeUp = false;
  {
    std::scoped_lock lock(mu);
    if (stopping || count >= limit) return false;
    if (!started && !startLocked()) return false;
    auto e = std::make_unique<entry>();
    e->id = ++lastID;
    // Added here, so that the server's bytes wake the thread, which then takes the entry.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = e->id;
    if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, c->sock(), &ev) != 0) return false;
    e->conn = std::move(c);
    e->until = until;
    e->ctx = std::move(ctx);
    // Runs at once when the run is already stopped: the thread then frees the entry first thing.
    e->onStop.emplace(e->ctx, entry::waker{wake.get(), &stopSeen});
    incoming.push_back(std::move(e));
    ++count;
    // Only a deadline sooner than the one the thread sleeps to needs telling.
    wakeUp = until < nextWake;
  }
  if (wakeUp) signalEventFd(wake.get());
  return true;
}

void closer::run() {
  pthread_setname_np(pthread_self(), "carbon-closer");
  // Owned by this thread alone; ids key the epoll events, so a freed entry is never touched.
  std::map<std::uint64_t, std::unique_ptr<entry>> held;
  std::set<std::pair<Clock::time_point, std::uint64_t>> due;
  auto release = [&](std::unique_ptr<entry> e, bool stopped) {
    e->onStop.reset();  // may wait for a callback running on another task: it only wakes us
    e->conn->leave(stopped);
    e.reset();
    {
      std::scoped_lock lock(mu);
      --count;
    }
    changed.notify_all();
  };
  auto releaseID = [&](std::uint64_t id, bool stopped) {
    auto it = held.find(id);
    if (it == held.end()) return;
    auto e = std::move(it->second);
    held.erase(it);
    due.erase({e->until, id});
    ::epoll_ctl(poller.get(), EPOLL_CTL_DEL, e->conn->sock(), nullptr);
    release(std::move(e), stopped);
  };

  // adopt takes the entries handed over since; called with mu held.
  auto adopt = [&] {
    for (auto& e : incoming) {
      due.emplace(e->until, e->id);
      held.emplace(e->id, std::move(e));
    }
    incoming.clear();
  };
  std::vector<std::uint64_t> ids;
  epoll_event events[64];
  while (true) {
    Clock::time_point until;
    {
      std::scoped_lock lock(mu);
      if (stopping) break;
      adopt();
      nextWake = due.empty() ? Clock::time_point::max() : due.begin()->first;
      until = nextWake;
    }
    int timeout = -1;
    if (until != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    }
    int n = ::epoll_wait(poller.get(), events, static_cast<int>(std::size(events)), timeout);
    if (n < 0 && errno != EINTR) break;  // nothing to wait on any more: free everything
    n = std::max(n, 0);
    {
      std::scoped_lock lock(mu);
      if (stopping) break;
      adopt();  // an entry whose bytes woke us may have come after the adoption above
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 != 0) continue;
      uint64_t drained = 0;
      [[maybe_unused]] auto r = ::read(wake.get(), &drained, sizeof drained);
    }
    for (int i = 0; i < n; ++i) {
      std::uint64_t id = events[i].data.u64;
      if (id == 0) continue;
      auto it = held.find(id);
      if (it != held.end() && it->second->conn->take()) releaseID(id, false);
    }
    if (stopSeen.exchange(false)) {
      ids.clear();
      for (const auto& [id, e] : held)
        if (e->ctx.stop_requested()) ids.push_back(id);
      for (auto id : ids) releaseID(id, true);
    }
    auto now = Clock::now();
    while (!due.empty() && due.begin()->first <= now) releaseID(due.begin()->second, false);
  }

  std::vector<std::unique_ptr<entry>> late;  // handed over after the last adoption
  {
    std::scoped_lock lock(mu);
    stopping = true;  // also when epoll failed: later holds are refused
    late.swap(incoming);
  }
  while (!held.empty()) releaseID(held.begin()->first, true);
  for (auto& e : late) release(std::move(e), true);
}

void closer::stop() {
  int w = -1;
  {
    std::scoped_lock lock(mu);
    stopping = true;
    w = wake.get();
  }
  if (w >= 0) signalEventFd(w);
  {
    std::scoped_lock joining(joinMu);
    if (worker.joinable()) {
      if (worker.get_id() == std::this_thread::get_id())
        worker.detach();
      else
        worker.join();
    }
  }
  // What the thread never took: handed over as it stopped, or no thread at all.
  std::vector<std::unique_ptr<entry>> left;
  {
    std::scoped_lock lock(mu);
    left.swap(incoming);
  }
  for (auto& e : left) {
    e->onStop.reset();
    e->conn->leave(true);
    e.reset();
    std::scoped_lock lock(mu);
    --count;
  }
  changed.notify_all();
}

std::size_t closer::held() const {
  std::scoped_lock lock(mu);
  return count;
}

bool closer::running() const {
  std::scoped_lock lock(mu);
  return started && !stopping;
}

bool closer::waitIdle(Clock::time_point deadline) const {
  std::unique_lock lock(mu);
  return changed.wait_until(lock, deadline, [&] { return count == 0; });
}

void SetCloserBoundsForTesting(const CloserBounds& bounds) { closer::setBounds(bounds); }

CloserState CloserStateForTesting() {
  auto c = closer::current();
  if (!c) return {};
  return {c->held(), c->running()};
}

bool WaitCloserIdleForTesting(std::chrono::milliseconds timeout) {
  auto c = closer::current();
  return !c || c->waitIdle(Clock::now() + timeout);
}

}  // namespace corvane::carbonwrap
