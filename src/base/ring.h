// Ring is the FIFO store behind Channel: a ring of places that grows on demand (doubling, never
// past a limit) and reuses its places, so a busy channel stops allocating once it has grown,
// where a std::deque allocates and frees a block every few hundred values. The log's queue is
// the busiest channel; bench/log/run.sh shows what this buys (writer lines per second).
// Not safe to share: Channel holds its lock around every call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace corvane {

template <typename T>
class Ring {
  // Growing moves the values; a throwing move would lose some of them.
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  // limit is the most values the ring will ever hold at once.
  explicit Ring(std::size_t limit) : limit(limit) {}
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    while (count > 0) PopFront();
  }

  std::size_t Size() const { return count; }

  T& Front() { return *at(0); }

  // PushBack appends value; the caller keeps Size() below the limit.
  void PushBack(T&& value) {
    if (count == places) grow();
    new (slots[(head + count) % places].bytes) T(std::move(value));
    ++count;
  }

  void PopFront() {
    at(0)->~T();
    head = (head + 1) % places;
    --count;
  }

 private:
  struct slot {
    alignas(T) std::byte bytes[sizeof(T)];
  };

  T* at(std::size_t i) {
    return std::launder(reinterpret_cast<T*>(slots[(head + i) % places].bytes));
  }

  // grow doubles the ring, never past the limit, so it holds memory for about the most values
  // it held at once.
  void grow() {
    std::size_t bigger = std::min(limit, std::max<std::size_t>(16, places * 2));
    auto moved = std::make_unique_for_overwrite<slot[]>(bigger);
    for (std::size_t i = 0; i < count; ++i) {
      new (moved[i].bytes) T(std::move(*at(i)));
      at(i)->~T();
    }
    slots = std::move(moved);
    places = bigger;
    head = 0;
  }

  const std::size_t limit;
  // The values are the count places from head on.
  std::unique_ptr<slot[]> slots;
  std::size_t places = 0, head = 0, count = 0;
};

}  // namespace corvane
