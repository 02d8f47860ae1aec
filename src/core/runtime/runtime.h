#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/runtime/cancellation.h"
#include "core/runtime/future.h"

namespace velk::runtime {

using Task = std::move_only_function<void()>;

// Threads for the engine's work: a fixed worker pool for CPU work and a
// blocking pool (grows on demand up to a limit, idle threads exit) for file
// and network waits. A Client owns one; global() serves code without one.
class Runtime {
 public:
  struct Options {
    size_t workers = 0;  // 0: one per core
    size_t max_blocking = 512;
    std::chrono::milliseconds blocking_idle{10000};
  };

  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options opts);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `f` on the worker pool.
  template <class F>
  auto spawn(F&& f) -> Future<std::invoke_result_t<F>> {
    auto [task, fut] = package(std::forward<F>(f));
    submit(std::move(task));
    return fut;
  }

  // Runs `f` on the blocking pool.
  template <class F>
  auto spawn_blocking(F&& f) -> Future<std::invoke_result_t<F>> {
    auto [task, fut] = package(std::forward<F>(f));
    submit_blocking(std::move(task));
    return fut;
  }

  // Runs `f` on the blocking pool when one of its threads can take it at
  // once (an idle one, or a new one within the limit), else here before
  // returning. For work that waits for what it spawns: on a bounded pool,
  // threads that all wait for queued tasks would wait forever.
  template <class F>
  auto spawn_blocking_or_inline(F&& f) -> Future<std::invoke_result_t<F>> {
    auto [task, fut] = package(std::forward<F>(f));
    if (!try_submit_blocking(task)) task();
    return fut;
  }

  // Waits for a future (helping the pool when called on a worker).
  template <class T>
  T block_on(Future<T> f) {
    return f.get();
  }
  // Runs `f` to completion on the calling thread with this runtime entered,
  // so what `f` spawns lands on this runtime; no thread hop for short calls.
  template <class F>
  auto block_on(F&& f) -> std::invoke_result_t<F> {
    EnterGuard entered(this);
    return std::invoke(std::forward<F>(f));
  }

  // Makes `rt` the current runtime of this thread until destroyed.
  class EnterGuard {
   public:
    explicit EnterGuard(Runtime* rt);
    ~EnterGuard();
    EnterGuard(const EnterGuard&) = delete;
    EnterGuard& operator=(const EnterGuard&) = delete;

   private:
    Runtime* previous_;
  };

  // Stops the scheduler (queued tasks are dropped, running ones finish), then
  // the blocking pool (queued tasks dropped, running ones waited for).
  // Dropped tasks abandon their futures. Idempotent.
  void shutdown();

  // The runtime whose worker or blocking thread calls; null elsewhere.
  static Runtime* current();
  // The process-wide runtime, created on first use.
  static Runtime& global();
  // current() when called on a pool thread, else global().
  static Runtime& current_or_global();

  size_t worker_count() const { return workers_.size(); }
  size_t blocking_threads() const;
  // The most threads the blocking pool grows to.
  size_t blocking_limit() const;
  bool is_shut_down() const;

  // Runs one queued worker task on the calling thread; false when none.
  bool run_one();

  struct BlockingPool;

 private:
  template <class F>
  static auto package(F&& f) {
    using R = std::invoke_result_t<F>;
    Promise<R> p;
    Future<R> fut = p.future();
    Task task = [p = std::move(p), f = std::forward<F>(f)]() mutable {
      if constexpr (std::is_void_v<R>) {
        f();
        p.set_value();
      } else {
        p.set_value(f());
      }
    };
    return std::pair<Task, Future<R>>{std::move(task), std::move(fut)};
  }

  void submit(Task t);
  void submit_blocking(Task t);
  // Queues `t` only when a thread is free for it; else leaves it as it was.
  bool try_submit_blocking(Task& t);
  void worker_loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  bool stopped_ = false;
  std::vector<std::thread> workers_;
  std::shared_ptr<BlockingPool> blocking_;
};

// Runs spawned tasks with at most `limit` of them at once; spawn() waits for
// a free slot. wait() (also run on destruction) waits for all of them.
class TaskGroup {
 public:
  TaskGroup(Runtime& rt, size_t limit, bool blocking_pool);
  ~TaskGroup() { wait(); }
  void spawn(Task t);
  void wait();
  size_t in_flight() const;

 private:
  void wait_until(const std::function<bool()>& pred);

  Runtime& rt_;
  size_t limit_;
  bool blocking_;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
  };
  std::shared_ptr<State> st_;
};

// Runs fn(0) .. fn(n-1) on the worker pool, at most `limit` at once (a single
// item on the calling thread). Items not started before `cancel` fires stay
// empty.
template <class F>
auto fan_out(Runtime& rt, size_t n, size_t limit, F fn, const CancellationToken* cancel = nullptr)
    -> std::vector<std::optional<std::invoke_result_t<F, size_t>>> {
  using R = std::invoke_result_t<F, size_t>;
  std::vector<std::optional<R>> out(n);
  if (n == 1) {
    // The caller would only wait for its one item: it runs the item itself,
    // as the pool's thread would, without the handoff.
    if (!(cancel && cancel->is_cancelled())) {
      Runtime::EnterGuard entered(&rt);
      out[0].emplace(fn(0));
    }
    return out;
  }
  {
    TaskGroup group(rt, limit == 0 ? 1 : limit, false);
    for (size_t i = 0; i < n; ++i) {
      if (cancel && cancel->is_cancelled()) break;
      group.spawn([&out, &fn, i, cancel] {
        if (cancel && cancel->is_cancelled()) return;
        out[i].emplace(fn(i));
      });
    }
  }
  return out;
}

// What a query carries explicitly in place of task-local values.
struct QueryContext {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<uint64_t> row_cap;
  // Bytes of rows the executor may hold at once, and what it holds now (one
  // query runs on one thread at a time, so a plain counter).
  std::optional<uint64_t> memory_budget;
  mutable uint64_t memory_held = 0;
  CancellationToken cancel;

  static QueryContext with_timeout(std::chrono::nanoseconds d) {
    QueryContext c;
    c.deadline = std::chrono::steady_clock::now() + d;
    return c;
  }
  bool deadline_passed() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }
  // True when the query should stop: cancelled or past its deadline (every deadline poll asks this).
  bool should_stop() const { return cancel.is_cancelled() || deadline_passed(); }
  bool row_cap_reached(uint64_t rows) const { return row_cap && rows >= *row_cap; }
};

// VELKDB_QUERY_MEMORY_BYTES: the per-query row memory budget in bytes, read on
// every call; a quarter of physical memory when unset or unparsable, none
// when 0.
inline constexpr const char* kQueryMemoryBudgetVar = "VELKDB_QUERY_MEMORY_BYTES";
std::optional<uint64_t> query_memory_budget();

// The processors this process may run on (its affinity mask), at least 1;
// a job cut in more parts than that only pays for the hand-offs.
size_t usable_cpus();

// Runs fn(0) .. fn(n - 1) side by side: slices after the first on the
// blocking pool when it can take them at once (else here), the first here;
// returns once all have finished, with, per slice, whether it ran (a task
// dropped by a shutdown did not). `fn` may read the caller's frame.
template <class F>
std::vector<bool> run_slices(size_t n, F&& fn) {
  std::vector<bool> ran(n, true);
  if (n == 0) return ran;
  Runtime& rt = Runtime::current_or_global();
  std::vector<Future<void>> helpers;
  helpers.reserve(n - 1);
  for (size_t s = 1; s < n; ++s) helpers.push_back(rt.spawn_blocking_or_inline([&fn, s] { fn(s); }));
  fn(size_t{0});
  for (size_t s = 1; s < n; ++s) ran[s] = helpers[s - 1].try_get().has_value();
  return ran;
}

}  // namespace velk::runtime
