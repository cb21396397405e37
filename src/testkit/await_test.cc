#include "testkit/await.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/loopthread.h"

namespace corvane::testkit {
namespace {

using namespace std::chrono_literals;
using Done = std::function<void(std::string)>;

// The outcome comes from another thread, as a loop's completion does; a second call is ignored,
// and so is one that comes after the bound.
TEST(Await, ReturnsTheFirstOutcomeFromAnotherThread) {
  std::jthread answerer;
  auto got = Await<std::string>([&](Done done) {
    answerer = std::jthread([done] {
      done("first");
      done("second");
    });
  });
  EXPECT_EQ(got, "first");

  Done late;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(Await<std::string>([&](Done done) { late = done; }, 200ms), std::runtime_error);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  late("too late");  // the waiter is gone: nothing to fulfil, nothing breaks
}

#ifdef CORVANE_LOOP_CHECKS
// A loop that waited for its own completion would never give it.
TEST(AwaitDeathTest, AbortsOnALoopThread) {
  EXPECT_DEATH(
      {
        LoopTurn turn;
        Await<int>([](std::function<void(int)> done) { done(1); });
      },
      "testkit::Await would wait on a loop thread");
}
#endif

}  // namespace
}  // namespace corvane::testkit
