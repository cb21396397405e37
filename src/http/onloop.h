// onLoop: a test-only running EventLoop with an AsyncTransfer on it, for the exchanges' tests.
#pragma once

#include <future>
#include <memory>
#include <stop_token>
#include <utility>

#include "http/multi.h"
#include "http/transfer.h"
#include "loop/eventloop.h"
#include "testkit/await.h"
#include "testkit/network.h"

namespace corvane::http {

// onLoop starts exchanges from the loop's thread: Run waits for one's outcome through
// testkit::Await, Start hands back its future so that several may be in flight at once.
struct onLoop {
  using Outcome = AsyncTransfer::Outcome;
  // Loops made at the same time share trust settings, and so kept connections, as a network's do.
  std::shared_ptr<Network> net = testkit::Net();
  loop::EventLoop loop;
  LookUpHelpers helpers{net->Names()};
  std::unique_ptr<AsyncTransfer> async;

  explicit onLoop(std::shared_ptr<Clock> clock = RealClock()) : loop(std::move(clock)) {
    async = std::make_unique<AsyncTransfer>(loop, &helpers, &net->Trust(), &net->Kept());
    loop.Start();
  }
  ~onLoop() {
    loop.Stop();
    async.reset();
  }

  // call runs fn on the loop's thread and returns what it returned.
  template <typename Fn>
  auto call(Fn fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto got = task.get_future();
    loop.Post([&] { task(); });
    return got.get();
  }

  // begin starts req on the loop; done gets its outcome there.
  void begin(const TransferRequest& req, AsyncTransfer::Completion done, std::stop_token ctx) {
    // The request's body is copied by Start, on the loop, while the caller still holds it.
    loop.Post([this, req, done = std::move(done), ctx]() mutable {
      async->Start(req, std::move(done), ctx);
    });
  }

  std::future<Outcome> Start(const TransferRequest& req, std::stop_token ctx = {}) {
    auto done = std::make_shared<std::promise<Outcome>>();
    auto got = done->get_future();
    begin(
        req, [done](Outcome o) { done->set_value(std::move(o)); }, ctx);
    return got;
  }

  Outcome Run(const TransferRequest& req, std::stop_token ctx = {}) {
    return testkit::Await<Outcome>([&](auto done) { begin(req, std::move(done), ctx); });
  }
};

}  // namespace corvane::http
