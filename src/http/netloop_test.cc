#include "http/netloop.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

namespace corvane::http {
namespace {

std::size_t threads() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

std::thread::id threadOf(NetLoop& l) {
  std::promise<std::thread::id> id;
  l.Post([&] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

// Holders of one index share its loop; a client's exchanges go to every loop in turn; the loops
// end, threads and all, once the last holder lets go.
TEST(NetLoop, SharedWhileHeldSpreadInTurnGoneAfter) {
  auto before = threads();
  {
    auto a = NetLoop::Get(0), b = NetLoop::Get(0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(NetLoop::Get(NetLoop::Count()), a) << "indexes wrap around";
    NetLoops spread;
    std::set<NetLoop*> seen;
    std::set<std::thread::id> ran;
    for (std::size_t i = 0; i < 2 * NetLoop::Count(); ++i) {
      NetLoop& l = spread.Next();
      seen.insert(&l);
      ran.insert(threadOf(l));
    }
    EXPECT_EQ(seen.size(), NetLoop::Count());
    EXPECT_EQ(ran.size(), NetLoop::Count());
    EXPECT_TRUE(seen.contains(a.get())) << "loop 0 is the one every Get(0) shares";
    EXPECT_EQ(threads(), before + NetLoop::Count());
  }
  EXPECT_EQ(threads(), before);
}

}  // namespace
}  // namespace corvane::http
