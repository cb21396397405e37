// Await is how tests and benchmarks wait for an Async call: the clients and the engine have no
// blocking forms, so a caller that must have the outcome before it goes on starts the Async form
// with a completion that fulfils a promise and waits for it, with a bound. Never on a loop
// thread: a loop that waited for itself would never answer (MayWait aborts there in checked
// builds). Safe to call from any number of tasks at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/loopthread.h"

namespace corvane::testkit {

// AwaitLimit is how long Await waits unless told: longer than any deadline a test sets.
inline constexpr std::chrono::milliseconds AwaitLimit{120'000};

// Await calls start with a completion and returns the first outcome given to it. A completion
// called after the bound, or more than once, is ignored. Past the bound Await throws, which
// fails the test that called it instead of holding it.
template <typename T, typename Start>
T Await(Start&& start, std::chrono::milliseconds limit = AwaitLimit) {
  MayWait("testkit::Await");
  struct shared {
    std::promise<T> outcome;
    std::atomic<bool> given{false};
  };
  auto s = std::make_shared<shared>();
  auto got = s->outcome.get_future();
  std::function<void(T)> done = [s](T v) {
    if (!s->given.exchange(true)) s->outcome.set_value(std::move(v));
  };
  std::forward<Start>(start)(std::move(done));
  if (got.wait_for(limit) != std::future_status::ready)
    throw std::runtime_error("testkit::Await: no outcome within " + std::to_string(limit.count()) +
                             " ms");
  return got.get();
}

}  // namespace corvane::testkit
