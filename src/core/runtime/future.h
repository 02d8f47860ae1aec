#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "core/result.h"

namespace velk::runtime {

class Runtime;

namespace detail {
// Runs one queued task of the calling worker's runtime; false when the caller
// is no worker or nothing is queued.
bool help_run_one();

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct SharedState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Stored<T>> value;
  bool abandoned = false;  // the producer went away without a value

  bool done_locked() const { return value.has_value() || abandoned; }
};
}  // namespace detail

// The consumer side of a one-shot result. Waiting on a runtime worker thread
// runs other queued tasks meanwhile, so nested fan-out cannot starve the
// pool.
template <class T>
class Future {
 public:
  Future() = default;
  explicit Future(std::shared_ptr<detail::SharedState<T>> s) : s_(std::move(s)) {}

  bool valid() const { return s_ != nullptr; }
  bool is_ready() const {
    std::lock_guard lock(s_->mu);
    return s_->done_locked();
  }

  // Waits until the value or abandonment; true when a value is there.
  bool wait() const {
    for (;;) {
      {
        std::unique_lock lock(s_->mu);
        if (s_->done_locked()) return s_->value.has_value();
      }
      if (detail::help_run_one()) continue;
      std::unique_lock lock(s_->mu);
      // Short sleeps keep a helping worker responsive to newly queued tasks.
      s_->cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return s_->done_locked(); });
    }
  }

  // Waits up to `d` (without helping); true when done (value or abandoned).
  bool wait_for(std::chrono::nanoseconds d) const {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, d, [&] { return s_->done_locked(); });
  }

  // The value, or nothing when the producer was dropped (task never ran or
  // threw, runtime shut down).
  std::optional<detail::Stored<T>> try_get() {
    if (!wait()) return std::nullopt;
    std::lock_guard lock(s_->mu);
    return std::move(s_->value);
  }

  // The value; a dropped producer is a broken invariant of the caller.
  T get() {
    bool ok = wait();
    VELK_ASSERT(ok, "future of an abandoned task");
    if constexpr (!std::is_void_v<T>) {
      std::lock_guard lock(s_->mu);
      return std::move(*s_->value);
    }
  }

 private:
  std::shared_ptr<detail::SharedState<T>> s_;
};

// The producer side. Destroying it without a value abandons the future.
template <class T>
class Promise {
 public:
  Promise() : s_(std::make_shared<detail::SharedState<T>>()) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&&) noexcept = default;
  ~Promise() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      if (s_->value) return;
      s_->abandoned = true;
    }
    s_->cv.notify_all();
  }

  Future<T> future() const { return Future<T>(s_); }

  template <class... A>
  void set_value(A&&... a) {
    {
      std::lock_guard lock(s_->mu);
      s_->value.emplace(std::forward<A>(a)...);
    }
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<detail::SharedState<T>> s_;
};

}  // namespace velk::runtime
