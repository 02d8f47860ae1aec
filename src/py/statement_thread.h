#pragma once

// The thread a synchronous statement runs on while the Python thread that
// called waits for it, free to run the interpreter's signal handlers. Both
// sides spin briefly before they sleep, so a quick statement costs no
// thread wake-up: calls in a tight loop hand over within a microsecond.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
    if (spin_until([&] { return done_.load(std::memory_order_acquire); }, std::min<std::chrono::nanoseconds>(d, kSpin))) {
      return true;
    }
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return done_.load(std::memory_order_acquire); });
  }

 private:
  static constexpr std::chrono::microseconds kSpin{200};

  static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
  }

  // Polls `ready` for up to `d`. Between polls the core is offered to
  // whatever else is runnable on it: on a busy machine the other side of
  // the handoff may be waiting for this very core, and a bare spin would
  // keep it off until the time slice ends.
  template <class Ready>
  static bool spin_until(Ready&& ready, std::chrono::nanoseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (uint32_t i = 1;; ++i) {
      if (ready()) return true;
      if (i % 16 == 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::yield();
      } else {
        cpu_relax();
      }
    }
  }

  void loop(runtime::Runtime* rt) {
    // What the statement spawns lands on the client's runtime, as when it
    // ran on the calling thread.
    runtime::Runtime::EnterGuard entered(rt);
    for (;;) {
      spin_until([&] { return pending_.load(std::memory_order_acquire); }, kSpin);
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
