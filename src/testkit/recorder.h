// recorder keeps a list of calls made to a fake and lets a test wait, with a deadline, until
// enough have arrived. Safe to share: the fake's callers add from their own tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace corvane::testkit {

template <typename T>
class recorder {
 public:
  void add(T v) {
    {
      std::scoped_lock lock(mu);
      items.push_back(std::move(v));
    }
    cv.notify_all();
  }
  std::vector<T> All() const {
    std::scoped_lock lock(mu);
    return items;
  }
  size_t Count() const {
    std::scoped_lock lock(mu);
    return items.size();
  }
  // WaitFor waits until at least n calls arrived; false at the deadline.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return items.size() >= n; });
  }

 private:
  mutable std::mutex mu;  // guards items
  mutable std::condition_variable cv;
  std::vector<T> items;
};

}  // namespace corvane::testkit
