// SharedList is a list whose copies share one store, so copying it copies a pointer. It is for
// records built once and then copied to many readers: the configuration, with its ten thousand
// targets, is copied into every manager and the factory. A change made through one copy
// (push_back, assignment, clear) first gives that copy a store of its own, so no other copy ever
// sees it. Any number of tasks may read copies; a copy is changed by one task at a time.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace corvane {

template <typename T>
class SharedList {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;

  SharedList() = default;
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}
  SharedList(std::vector<T> items)  // NOLINT: a list is written where a vector was
      : store(items.empty() ? nullptr : std::make_shared<std::vector<T>>(std::move(items))) {}

  size_type size() const { return store ? store->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](size_type i) const { return (*store)[i]; }
  const T& front() const { return store->front(); }
  const T& back() const { return store->back(); }
  const_iterator begin() const { return store ? store->cbegin() : const_iterator(); }
  const_iterator end() const { return store ? store->cend() : const_iterator(); }

  void reserve(size_type n) { own().reserve(n); }
  void push_back(T item) { own().push_back(std::move(item)); }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    return own().emplace_back(std::forward<Args>(args)...);
  }
  void clear() { store.reset(); }

  // Shares tells whether two lists read the same store.
  bool Shares(const SharedList& other) const { return store && store == other.store; }

 private:
  std::vector<T>& own() {
    if (!store)
      store = std::make_shared<std::vector<T>>();
    else if (store.use_count() > 1)
      store = std::make_shared<std::vector<T>>(*store);
    return *store;
  }

  std::shared_ptr<std::vector<T>> store;
};

}  // namespace corvane
