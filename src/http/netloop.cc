#include "http/netloop.h"

#include <mutex>
#include <thread>

namespace corvane::http {

namespace {

std::mutex holderMu;  // guards holder
std::weak_ptr<NetLoop> holder;

}  // namespace

struct NetLoop::release {
  void operator()(NetLoop* l) const {
    // The last holder may let go inside one of the loop's own callbacks; the loop cannot join
    // itself, so another thread ends it.
    if (l->loop.InLoop()) {
      std::thread([l] { delete l; }).detach();
      return;
    }
    delete l;
  }
};

NetLoop::NetLoop() : transfers(std::make_unique<AsyncTransfer>(loop, &lookUps)) { loop.Start(); }

NetLoop::~NetLoop() {
  loop.Stop();
  transfers.reset();  // the loop has stopped: exchanges still running end unanswered
}

std::shared_ptr<NetLoop> NetLoop::Get() {
  std::scoped_lock hold(holderMu);
  if (auto l = holder.lock()) return l;
  std::shared_ptr<NetLoop> l(new NetLoop, release{});
  holder = l;
  return l;
}

}  // namespace corvane::http
