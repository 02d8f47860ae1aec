#pragma once

// The thread a synchronous statement runs on while the Python thread that
// called waits for it, free to run the interpreter's signal handlers. Both
// sides spin briefly before they sleep, so a quick statement costs no
// thread wake-up: calls in a tight loop hand over within a microsecond.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/runtime/runtime.h"

namespace velk::py {

class StatementThread {
 public:
  explicit StatementThread(runtime::Runtime* rt) : thread_([this, rt] { loop(rt); }) {}
  StatementThread(const StatementThread&) = delete;
  StatementThread& operator=(const StatementThread&) = delete;
  ~StatementThread() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Starts `task`; one at a time (the caller holds the interpreter lock and
  // waits for each before it starts the next).
  void start(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      task_ = std::move(task);
      done_.store(false, std::memory_order_relaxed);
      pending_.store(true, std::memory_order_release);
    }
    cv_.notify_one();
  }

  // Waits up to `d` for the task started last; true when it has finished.
  bool wait_for(std::chrono::nanoseconds d) {
    const auto spin_until = std::chrono::steady_clock::now() + std::min<std::chrono::nanoseconds>(d, kSpin);
    while (std::chrono::steady_clock::now() < spin_until) {
      if (done_.load(std::memory_order_acquire)) return true;
    }
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return done_.load(std::memory_order_acquire); });
  }

 private:
  static constexpr std::chrono::microseconds kSpin{200};

  void loop(runtime::Runtime* rt) {
    // What the statement spawns lands on the client's runtime, as when it
    // ran on the calling thread.
    runtime::Runtime::EnterGuard entered(rt);
    for (;;) {
      const auto spin_until = std::chrono::steady_clock::now() + kSpin;
      while (!pending_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spin_until) {
      }
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || pending_.load(std::memory_order_acquire); });
        if (!pending_.load(std::memory_order_acquire)) return;
        task = std::move(task_);
        pending_.store(false, std::memory_order_relaxed);
      }
      task();
      task = nullptr;
      {
        std::lock_guard lock(mu_);
        done_.store(true, std::memory_order_release);
      }
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> task_;
  std::atomic<bool> pending_{false};
  std::atomic<bool> done_{false};
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velk::py
