// Channel is the bounded FIFO that joins tasks: many producers, many consumers. Capacity 0 is a
// hand-over: Send returns only once a receiver has taken the value. Safe to share.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/loopthread.h"
#include "base/ring.h"

namespace corvane {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity(capacity), ring(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t Capacity() const { return capacity; }

  // SetListener has fn called after every value put, under the channel's lock, so that a task
  // that does not block in Receive (one on a loop) learns there is something to take. fn must
  // not block or touch the channel; an empty fn removes it, and once that returns the old one is
  // no longer called.
  void SetListener(std::function<void()> fn) {
    std::scoped_lock lock(mu);
    listener = std::move(fn);
  }

  // SetRoomListener has fn called once values are taken after a TrySend or TrySendFrom found the
  // channel full, under the channel's lock, so that a sender that must not wait (one on a loop)
  // learns when to try again. The same rules as SetListener's hold for fn.
  void SetRoomListener(std::function<void()> fn) {
    std::scoped_lock lock(mu);
    roomListener = std::move(fn);
    roomWanted = false;
  }

  // Send waits while the channel is full; it does not watch any token. Never on a loop thread
  // (base/loopthread.h): use TrySendFrom and a room listener there.
  void Send(T value) {
    MayWait("Channel::Send");
    std::unique_lock lock(mu);
    notFull.wait(lock, [&] { return ring.Size() < room(); });
    put(std::move(value), lock);
  }

  // SendUntil waits while the channel is full until the deadline; false when the deadline came
  // first, and the value is then dropped. Capacity 0 waits for its hand-over without a deadline.
  template <typename Clock, typename Duration>
  bool SendUntil(T value, std::chrono::time_point<Clock, Duration> deadline) {
    MayWait("Channel::SendUntil");
    std::unique_lock lock(mu);
    if (!notFull.wait_until(lock, deadline, [&] { return ring.Size() < room(); })) return false;
    put(std::move(value), lock);
    return true;
  }

  // TrySend puts the value only when there is room now; capacity 0 never has room.
  bool TrySend(T value) { return TrySendFrom(value); }

  // TrySendFrom is TrySend that moves from value only when it was put, so that a sender can hold
  // on to what found no room.
  bool TrySendFrom(T& value) {
    std::unique_lock lock(mu);
    if (capacity == 0 || ring.Size() >= capacity) {
      if (roomListener) roomWanted = true;
      return false;
    }
    put(std::move(value), lock);
    return true;
  }

  // SendFromAnyThread is Send for a queue whose reader never runs on a loop (the log's writer):
  // a loop that waits for it only waits for that reader, never for itself.
  void SendFromAnyThread(T value) {
    std::unique_lock lock(mu);
    notFull.wait(lock, [&] { return ring.Size() < room(); });
    put(std::move(value), lock);
  }

  // Receive waits for a value; empty when ctx is cancelled first.
  std::optional<T> Receive(std::stop_token ctx) {
    MayWait("Channel::Receive");
    std::unique_lock lock(mu);
    if (!notEmpty.wait(lock, ctx, [&] { return ring.Size() > 0; })) return std::nullopt;
    return takeLocked();
  }

  // ReceiveUntil waits for a value until the deadline; empty on timeout or cancellation.
  template <typename Clock, typename Duration>
  std::optional<T> ReceiveUntil(std::stop_token ctx,
                                std::chrono::time_point<Clock, Duration> deadline) {
    MayWait("Channel::ReceiveUntil");
    std::unique_lock lock(mu);
    if (!notEmpty.wait_until(lock, ctx, deadline, [&] { return ring.Size() > 0; }))
      return std::nullopt;
    return takeLocked();
  }

  // TryReceive takes a value only if one is there now (for capacity 0: a waiting sender's).
  std::optional<T> TryReceive() {
    std::scoped_lock lock(mu);
    if (ring.Size() == 0) return std::nullopt;
    return takeLocked();
  }

  // ReceiveUpTo waits until the deadline for a value, then moves up to max values onto the end of
  // out under one lock and wakes waiting senders once. Returns how many it moved: 0 on timeout,
  // on cancellation, or when max is 0 (which does not wait).
  template <typename Clock, typename Duration>
  std::size_t ReceiveUpTo(std::stop_token ctx, std::chrono::time_point<Clock, Duration> deadline,
                          std::size_t max, std::vector<T>& out) {
    if (max == 0) return 0;
    MayWait("Channel::ReceiveUpTo");
    std::unique_lock lock(mu);
    if (!notEmpty.wait_until(lock, ctx, deadline, [&] { return ring.Size() > 0; })) return 0;
    std::size_t n = takeUpToLocked(max, out);
    lock.unlock();
    notifyTaken(n);
    return n;
  }

  // TryReceiveUpTo moves up to max values that are there now onto the end of out, like
  // ReceiveUpTo without waiting.
  std::size_t TryReceiveUpTo(std::size_t max, std::vector<T>& out) {
    std::unique_lock lock(mu);
    std::size_t n = takeUpToLocked(max, out);
    lock.unlock();
    notifyTaken(n);
    return n;
  }

  std::size_t Size() const {
    std::scoped_lock lock(mu);
    return ring.Size();
  }

 private:
  std::size_t room() const { return capacity == 0 ? 1 : capacity; }

  // put adds the value and wakes a receiver. With room in the ring the lock is let go before the
  // wake-up, so that the receiver does not wake only to wait for it (one sleep per value instead
  // of up to three); the hand-over of capacity 0 keeps the lock to wait for its taker.
  void put(T value, std::unique_lock<std::mutex>& lock) {
    ring.PushBack(std::move(value));
    std::uint64_t ticket = ++sent;
    if (listener) listener();
    if (capacity != 0) {
      lock.unlock();
      notEmpty.notify_one();
      return;
    }
    notEmpty.notify_one();
    taken.wait(lock, [&] { return received >= ticket; });
  }

  T takeLocked() {
    T v = std::move(ring.Front());
    ring.PopFront();
    ++received;
    roomMade();
    notFull.notify_one();
    if (capacity == 0) taken.notify_all();
    return v;
  }

  std::size_t takeUpToLocked(std::size_t max, std::vector<T>& out) {
    std::size_t n = std::min(max, ring.Size());
    if (n == 0) return 0;
    out.reserve(out.size() + n);  // before anything moves, so a failure leaves the queue whole
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(ring.Front()));
      ring.PopFront();
    }
    received += n;
    roomMade();
    return n;
  }

  void roomMade() {
    if (!roomWanted) return;
    roomWanted = false;
    roomListener();
  }

  // notifyTaken wakes the senders waiting for the n places just freed. It runs after the lock is
  // let go, so that they do not wake only to wait for it; a waiter cannot miss it, since
  // condition_variable_any's waits enter its own mutex before they release ours.
  void notifyTaken(std::size_t n) {
    if (n == 0) return;
    if (n == 1)
      notFull.notify_one();
    else
      notFull.notify_all();
    if (capacity == 0) taken.notify_all();
  }

  const std::size_t capacity;
  mutable std::mutex mu;  // guards ring, sent, received, the listeners and roomWanted
  std::condition_variable_any notEmpty, notFull, taken;
  std::function<void()> listener, roomListener;
  bool roomWanted = false;  // a TrySend found no room since the room listener last ran
  Ring<T> ring;
  std::uint64_t sent = 0, received = 0;
};

}  // namespace corvane
