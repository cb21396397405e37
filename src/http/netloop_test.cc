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

// A network's loops start at its first use and each runs on a thread of its own; a client's
// exchanges go to every loop in turn; the loops end, threads and all, once the network and
// every other holder let go.
TEST(Network, LoopsSpreadInTurnAndGoWithTheirHolders) {
  std::set<pid_t> ran;
  for (std::size_t count : {1, 2, 4}) {
    auto net = std::make_shared<Network>(count);
    EXPECT_EQ(net->Count(), count);
    auto a = net->Loop(0);
    EXPECT_EQ(net->Loop(0), a);
    EXPECT_EQ(net->Loop(count), a) << "indexes wrap around";
    std::set<NetLoop*> seen;
    std::set<pid_t> threads;
    for (std::size_t i = 0; i < 2 * count; ++i) {
      NetLoop& l = net->Next();
      seen.insert(&l);
      threads.insert(loopThread(l));
    }
    EXPECT_EQ(seen.size(), count);
    EXPECT_EQ(threads.size(), count);
    EXPECT_TRUE(seen.contains(a.get()));
    for (pid_t tid : threads) EXPECT_TRUE(running(tid));
    ran.insert(threads.begin(), threads.end());

    // Asked from a loop's own thread, every exchange stays on that loop.
    for (std::size_t i = 0; i < count; ++i) {
      auto own = net->Loop(i);
      std::promise<std::set<NetLoop*>> picked;
      own->Post([&] {
        std::set<NetLoop*> got;
        for (std::size_t k = 0; k < 2 * count; ++k) got.insert(&net->Next());
        picked.set_value(got);
      });
      EXPECT_EQ(picked.get_future().get(), std::set<NetLoop*>{own.get()}) << "loop " << i;
    }

    // A loop that carries many more connections than another hands its new exchanges over.
    if (count > 1) {
      auto busy = net->Loop(0);
      std::vector<UniqueFd> fds;
      for (int k = 0; k < 40; ++k) fds.emplace_back(::eventfd(0, EFD_CLOEXEC));
      std::promise<NetLoop*> picked;
      busy->Post([&] {
        for (auto& fd : fds) busy->Loop().Watch(fd.get(), EPOLLIN, [](std::uint32_t) {});
        NetLoop* next = &net->Next();
        for (auto& fd : fds) busy->Loop().Unwatch(fd.get());
        picked.set_value(next);  // last: the descriptors go once it is seen
      });
      EXPECT_NE(picked.get_future().get(), busy.get());
    }

    // A holder of a loop keeps it running past the network.
    net.reset();
    EXPECT_TRUE(running(loopThread(*a)));
  }
  // A joined thread's last steps in the kernel may still be under way: allow them a moment.
  for (pid_t tid : ran) {
    for (int i = 0; i < 100 && running(tid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running(tid)) << "loop thread " << tid << " still runs";
  }
}

// Two networks share nothing: each has its own loops and its own trust settings, and within one
// network every client with the same roots finds the same sessions.
TEST(Network, NetworksShareNothing) {
  Network one(1), two(1);
  EXPECT_NE(&one.Next(), &two.Next());
  auto roots = CertPool::FromPEM("");
  EXPECT_EQ(one.Sessions(roots, true), one.Sessions(roots, true));
  EXPECT_NE(one.Sessions(roots, true), one.Sessions(roots, false));
  EXPECT_NE(one.Sessions(roots, true), two.Sessions(roots, true));
}

}  // namespace
}  // namespace corvane::http
