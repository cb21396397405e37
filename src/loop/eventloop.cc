#include "loop/eventloop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <system_error>

#include "base/loopthread.h"

namespace corvane::loop {

namespace {

// wakeTag marks the eventfd's events; watches carry their generation in the upper half.
constexpr std::uint64_t wakeTag = ~std::uint64_t{0};

// Generation 3 on descriptor 7 gives 0x300000007. The cast to 32 bits keeps a negative fd from
// spreading its sign over the generation.
std::uint64_t tag(std::uint64_t gen, int fd) {
  return (gen << 32) | static_cast<std::uint32_t>(fd);
}

}  // namespace

EventLoop::EventLoop(std::shared_ptr<Clock> c)
    : clock(std::move(c)), busy([this] { return !posted.empty(); }), wake([this] {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakefd, &one, sizeof one);
      }) {
  epfd = epoll_create1(EPOLL_CLOEXEC);
  wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd < 0 || wakefd < 0) throw std::system_error(errno, std::generic_category(), "epoll");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = wakeTag;
  if (epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev) != 0)
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

EventLoop::~EventLoop() {
  Stop();
  if (thread.joinable()) thread.join();  // Stop called on the loop's own thread
  ::close(wakefd);
  ::close(epfd);
}

bool EventLoop::InLoop() const { return std::this_thread::get_id() == loopID.load(); }

bool EventLoop::mine() const { return !thread.joinable() || stopping.load() || InLoop(); }

void EventLoop::Start() {
  assert(!thread.joinable());
  thread = std::thread([this] {
    loopID.store(std::this_thread::get_id());
    run();
  });
}

void EventLoop::Stop() {
  {
    // Setting the flag and emptying the queue under the lock that Post takes means no function can
    // slip in after the clear.
    std::scoped_lock hold(mu);
    // A repeated Stop still goes on while the thread is joinable: an earlier one, made from a
    // callback, could not join it.
    if (stopping.exchange(true) && !thread.joinable()) return;
    posted.clear();
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakefd, &one, sizeof one);
  if (InLoop() || !thread.joinable()) return;
  thread.join();
  // Nothing runs any more: what was left is dropped here, on the caller's thread.
  watches.clear();
  timers.Clear();
}

void EventLoop::Post(Callback fn) {
  {
    std::scoped_lock hold(mu);
    if (stopping.load()) return;
    posted.push_back(std::move(fn));
  }
  // Posted from the loop's own thread, fn is seen before the loop waits again: no wake-up.
  if (InLoop()) return;
  // The eventfd adds up writes, so many posts made before the loop reads it can share one wake-up.
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakefd, &one, sizeof one);
}

void EventLoop::Watch(int fd, std::uint32_t events, FdCallback cb) {
  assert(mine());
  std::uint64_t gen = nextGen++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag(gen, fd);
  if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    if (errno != EEXIST || epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) != 0)
      throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  }
  watches[fd] = watch{gen, std::make_shared<FdCallback>(std::move(cb))};
  watchCount.store(watches.size(), std::memory_order_relaxed);
}

void EventLoop::Modify(int fd, std::uint32_t events) {
  assert(mine());
  auto it = watches.find(fd);
  if (it == watches.end()) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag(it->second.gen, fd);
  epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
}

void EventLoop::Unwatch(int fd) {
  // Fails harmlessly when the descriptor was closed already: epoll forgot it then.
  if (forget(fd)) epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::UnwatchClosing(int fd) { forget(fd); }

bool EventLoop::forget(int fd) {
  assert(mine());
  if (watches.erase(fd) == 0) return false;
  watchCount.store(watches.size(), std::memory_order_relaxed);
  return true;
}

bool EventLoop::Watched(int fd) const {
  assert(mine());
  return watches.contains(fd);
}

EventLoop::TimerId EventLoop::At(Clock::time_point deadline, Callback cb) {
  assert(mine());
  return timers.Add(deadline, std::move(cb));
}

EventLoop::TimerId EventLoop::After(Clock::duration d, Callback cb) {
  return At(clock->Now() + d, std::move(cb));
}

bool EventLoop::Cancel(TimerId id) {
  assert(mine());
  return timers.Cancel(id);
}

int EventLoop::waitMs() {
  auto next = timers.Next();
  if (!next) return -1;
  // Rounded up, or 0.4 ms left would become 0 and the loop would spin until the deadline. An
  // overdue timer gives 0, since -1 would wait without end; a very distant one is cut to INT_MAX
  // and measured again.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - clock->Now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

void EventLoop::runPosted() {
  std::vector<Callback> batch;
  {
    // Only the swap holds mu, so a posted function can itself call Post without deadlock; what it
    // adds waits for the next round.
    std::scoped_lock hold(mu);
    batch.swap(posted);
  }
  for (auto& fn : batch) {
    if (stopping.load()) return;
    fn();
  }
}

void EventLoop::run() {
  LoopTurn turn;
  constexpr int maxEvents = 128;
  epoll_event events[maxEvents];
  while (!stopping.load()) {
    int wait = waitMs();
    {
      std::scoped_lock hold(mu);
      if (!posted.empty()) wait = 0;  // posted by the loop's own callbacks
    }
    // A clock that does not move by itself (a test's) wakes the loop when it reaches the timer.
    Clock::LoopPark park{&mu, &busy, &wake, timers.Next().value_or(Clock::time_point::max())};
    // A loop with no timer waits for its events alone, whatever the clock.
    bool parked = wait > 0 && clock->Park(park);
    if (parked) wait = -1;
    int n = epoll_wait(epfd, events, maxEvents, wait);
    if (parked) clock->Unpark(park);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n && !stopping.load(); ++i) {
      std::uint64_t t = events[i].data.u64;
      if (t == wakeTag) {
        std::uint64_t count;
        [[maybe_unused]] auto r = ::read(wakefd, &count, sizeof count);
        continue;
      }
      int fd = static_cast<int>(static_cast<std::uint32_t>(t));
      auto it = watches.find(fd);
      // Unwatched, or watched again, by a callback that ran earlier in this round.
      if (it == watches.end() || it->second.gen != t >> 32) continue;
      auto cb = it->second.cb;  // held: the callback may unwatch itself
      (*cb)(events[i].events);
    }
    timers.RunDue(clock->Now(), [this] { return stopping.load(); });
    runPosted();
  }
}

}  // namespace corvane::loop
