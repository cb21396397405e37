#include "http/netloop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "base/os.h"

namespace corvane::http {
namespace {

// loopThread is the kernel's id of the thread that runs l's callbacks.
pid_t loopThread(NetLoop& l) {
  std::promise<pid_t> id;
  l.Post([&] { id.set_value(gettid()); });
  return id.get_future().get();
}

bool running(pid_t tid) {
  return access(fmt::format("/proc/self/task/{}", tid).c_str(), F_OK) == 0;
}

// Holders of one index share its loop; a client's exchanges go to every loop in turn, each on
// a thread of its own; the loops end, threads and all, once the last holder lets go.
TEST(NetLoop, SharedWhileHeldSpreadInTurnGoneAfter) {
  std::set<pid_t> ran;
  {
    auto a = NetLoop::Get(0), b = NetLoop::Get(0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(NetLoop::Get(NetLoop::Count()), a) << "indexes wrap around";
    NetLoops spread;
    std::set<NetLoop*> seen;
    for (std::size_t i = 0; i < 2 * NetLoop::Count(); ++i) {
      NetLoop& l = spread.Next();
      seen.insert(&l);
      ran.insert(loopThread(l));
    }
    EXPECT_EQ(seen.size(), NetLoop::Count());
    EXPECT_EQ(ran.size(), NetLoop::Count());
    EXPECT_TRUE(seen.contains(a.get())) << "loop 0 is the one every Get(0) shares";
    for (pid_t tid : ran) EXPECT_TRUE(running(tid));

    // Asked from a loop's own thread, every exchange stays on that loop.
    for (std::size_t i = 0; i < NetLoop::Count(); ++i) {
      auto own = NetLoop::Get(i);
      std::promise<std::set<NetLoop*>> picked;
      own->Post([&] {
        std::set<NetLoop*> got;
        for (std::size_t k = 0; k < 2 * NetLoop::Count(); ++k) got.insert(&spread.Next());
        picked.set_value(got);
      });
      EXPECT_EQ(picked.get_future().get(), std::set<NetLoop*>{own.get()}) << "loop " << i;
    }

    // A loop that carries many more connections than another hands its new exchanges over.
    if (NetLoop::Count() > 1) {
      auto busy = NetLoop::Get(0);
      std::vector<UniqueFd> fds;
      for (int k = 0; k < 40; ++k) fds.emplace_back(::eventfd(0, EFD_CLOEXEC));
      std::promise<NetLoop*> picked;
      busy->Post([&] {
        for (auto& fd : fds) busy->Loop().Watch(fd.get(), EPOLLIN, [](std::uint32_t) {});
        NetLoop* next = &spread.Next();
        for (auto& fd : fds) busy->Loop().Unwatch(fd.get());
        picked.set_value(next);  // last: the descriptors go once it is seen
      });
      EXPECT_NE(picked.get_future().get(), busy.get());
    }
  }
  // A joined thread's last steps in the kernel may still be under way: allow them a moment.
  for (pid_t tid : ran) {
    for (int i = 0; i < 100 && running(tid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running(tid)) << "loop thread " << tid << " still runs";
  }
}

}  // namespace
}  // namespace corvane::http
