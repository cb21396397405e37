// EventLoop is one thread that waits on epoll for watched descriptors, timers and posted work,
// and runs their callbacks one at a time. What waits on it holds no thread of its own: a watched
// socket, a timer or a queued function costs a few bytes until it is due.
//
// Threads: Post and Stop are safe from any thread. Everything else (Watch, Modify, Unwatch, At,
// After, Cancel) is for the loop's own thread, that is from inside its callbacks, or before Start
// and after Stop; debug builds assert it. Callbacks run on the loop's thread and must not block.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "loop/timerqueue.h"

namespace corvane::loop {

class EventLoop {
 public:
  using Callback = std::function<void()>;
  // FdCallback gets the epoll events that were seen (EPOLLIN, EPOLLOUT, EPOLLERR, ...).
  using FdCallback = std::function<void(std::uint32_t events)>;
  using TimerId = TimerQueue::Id;

  // clock gives "now" for timers; the wait for the earliest timer is measured on it. A clock
  // moved by hand is noticed at the loop's next wake-up (a Post wakes it).
  explicit EventLoop(std::shared_ptr<Clock> clock = RealClock());
  // Stops the loop if it runs; callbacks not run are destroyed unrun.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Start runs the loop on a thread of its own. Once only.
  void Start();
  // Stop ends the loop: once it returns no callback runs any more (from the loop's own thread,
  // none after the one running now returns) and the thread is gone, except when called on the
  // loop's thread, where the thread ends when that callback returns. Pending timers, watches and
  // posted functions are dropped unrun. Safe from any thread, more than once.
  void Stop();

  // Post queues fn to run on the loop's thread, in the order posted, and wakes the loop. After
  // Stop, fn is dropped unrun. Safe from any thread.
  void Post(Callback fn);

  // Watch calls cb with the events seen on fd while it is watched for events (level-triggered).
  // The descriptor stays the caller's: Unwatch it before closing it.
  void Watch(int fd, std::uint32_t events, FdCallback cb);
  // Modify changes the events a watched fd is watched for.
  void Modify(int fd, std::uint32_t events);
  // Unwatch stops watching fd; its callback is not called again, even for events already seen.
  void Unwatch(int fd);
  // UnwatchClosing is Unwatch for a descriptor the caller closes at once and alone holds: its
  // close ends the registration, so epoll is not told (a system call saved per connection).
  void UnwatchClosing(int fd);
  bool Watched(int fd) const;
  // WatchCount is how many descriptors are watched: how busy the loop is, as others may read it.
  // Safe from any thread; a moment's reading.
  std::size_t WatchCount() const { return watchCount.load(std::memory_order_relaxed); }

  // At runs cb once when the clock reaches deadline; timers due together run in the order they
  // were set. After runs cb once d from now.
  TimerId At(Clock::time_point deadline, Callback cb);
  TimerId After(Clock::duration d, Callback cb);
  // Cancel drops a timer that has not run; false when it ran, was cancelled, or never was.
  bool Cancel(TimerId id);
  size_t Timers() const { return timers.Size(); }

  Clock& GetClock() { return *clock; }
  // InLoop says whether the calling thread is the loop's.
  bool InLoop() const;

 private:
  struct watch {
    std::uint64_t gen;  // tells this watch from an earlier one of the same fd
    std::shared_ptr<FdCallback> cb;
  };
  void run();
  bool mine() const;    // the calling thread may touch the loop's state
  bool forget(int fd);  // drops fd's watch; false when it had none
  int waitMs();         // until the earliest live timer, -1 for none
  void runPosted();

  std::shared_ptr<Clock> clock;
  int epfd = -1;
  int wakefd = -1;
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::atomic<std::thread::id> loopID{};

  std::unordered_map<int, watch> watches;
  std::atomic<std::size_t> watchCount{0};  // watches.size(), for other threads
  std::uint64_t nextGen = 1;

  TimerQueue timers;

  std::mutex mu;  // guards posted and the drop of posted work at Stop
  std::vector<Callback> posted;
  // For a clock that the loop parks on: whether work is posted (under mu), and the wake-up.
  const std::function<bool()> busy;
  const std::function<void()> wake;
};

}  // namespace corvane::loop
