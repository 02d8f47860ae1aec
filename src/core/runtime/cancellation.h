#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace velk::runtime {

// A shared flag that long operations check at their I/O boundaries. Copies
// share the flag; cancelling is one-way. A default token is never cancelled
// unless cancel() is called on it or a copy.
class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  void cancel() const;
  bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

  // A token that is cancelled when this one is (but not the other way round).
  CancellationToken child() const;

  // Runs `fn` once on cancellation (at once, on this thread, when already
  // cancelled). The returned registration removes the callback when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration();

   private:
    friend class CancellationToken;
    std::weak_ptr<void> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  // Sleeps up to `d`; returns true when cancelled meanwhile.
  bool sleep_for(std::chrono::nanoseconds d) const;

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    std::condition_variable cv;
    uint64_t next_id = 1;
    std::map<uint64_t, std::function<void()>> callbacks;
  };
  std::shared_ptr<State> state_;
  friend class Registration;
};

}  // namespace velk::runtime
