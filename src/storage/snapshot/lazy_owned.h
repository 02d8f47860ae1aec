#pragma once

// An object a snapshot owns but builds only on its first use: most
// statements touch one or two of a snapshot's caches, and building the others
// at every capture was a measurable share of a point read. Threads sharing a
// snapshot may race to build it; one instance wins and the others are
// dropped, so every user sees the same object.

#include <atomic>
#include <memory>

namespace velk {

template <class T>
class LazyOwned {
 public:
  LazyOwned() = default;
  LazyOwned(LazyOwned&& other) noexcept : ptr_(other.ptr_.exchange(nullptr, std::memory_order_acq_rel)) {}
  LazyOwned& operator=(LazyOwned&& other) noexcept {
    if (this != &other) adopt(other.ptr_.exchange(nullptr, std::memory_order_acq_rel));
    return *this;
  }
  LazyOwned(const LazyOwned&) = delete;
  LazyOwned& operator=(const LazyOwned&) = delete;
  ~LazyOwned() { adopt(nullptr); }

  // The object, built by `make` (returning std::unique_ptr<T>) when absent.
  template <class Make>
  T& get(Make&& make) const {
    if (T* p = ptr_.load(std::memory_order_acquire)) return *p;
    std::unique_ptr<T> fresh = make();
    T* expected = nullptr;
    if (ptr_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      return *fresh.release();
    }
    return *expected;
  }
  // The object when built, else null.
  T* built() const { return ptr_.load(std::memory_order_acquire); }

 private:
  void adopt(T* p) { std::unique_ptr<T> old(ptr_.exchange(p, std::memory_order_acq_rel)); }

  mutable std::atomic<T*> ptr_{nullptr};
};

}  // namespace velk
