#include "corvane/looplag.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "canary/testing/fakes.h"
#include "testkit/drivenclock.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The probe's timer runs every period; how late the loop ran it is the loop's lag: none when
// the loop runs it at its deadline, the delay when the loop gets to it late.
TEST(LoopLag, HowLateTheLoopRanEachProbe) {
  auto clock = std::make_shared<testkit::DrivenClock>();
  loop::EventLoop l(clock);
  l.Start();
  auto watch = std::make_shared<testkit::FakeWatcher>();
  ProbeLoopLag(l, 2, watch, 250ms);
  ASSERT_TRUE(clock->WaitForWaiters(1));
  ASSERT_EQ(clock->Deadlines().size(), 1u);
  clock->AdvanceTo(clock->Deadlines().front());  // on time
  ASSERT_TRUE(watch->WaitFor(1));
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->AdvanceTo(clock->Deadlines().front() + 40ms);  // the loop got to it 40 ms late
  ASSERT_TRUE(watch->WaitFor(2));
  ASSERT_TRUE(clock->WaitForWaiters(1));
  l.Stop();
  std::vector<std::string> want = {"loop 2 lag 0.000", "loop 2 lag 0.040"};
  EXPECT_EQ(watch->All(), want);
}

}  // namespace
}  // namespace corvane
