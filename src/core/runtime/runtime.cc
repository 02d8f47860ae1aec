#include "core/runtime/runtime.h"

#include <cxxabi.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "core/env.h"

namespace velk::runtime {

namespace {
thread_local Runtime* t_runtime = nullptr;  // runtime of this pool thread
thread_local bool t_is_worker = false;      // a scheduler worker, not a blocking thread
}  // namespace

struct Runtime::BlockingPool {
  std::mutex mu;
  std::condition_variable cv;       // tasks or stop
  std::condition_variable exit_cv;  // a thread left
  std::deque<Task> queue;
  size_t threads = 0;
  size_t idle = 0;
  size_t max_threads = 512;
  std::chrono::milliseconds idle_timeout{10000};
  bool stopped = false;
  Runtime* owner = nullptr;
};

namespace {

void blocking_loop(std::shared_ptr<Runtime::BlockingPool> pool) {
  t_runtime = pool->owner;
  // Counts the thread out however it leaves, a forced unwind included, so
  // that shutdown's wait for the pool ends.
  struct Leave {
    Runtime::BlockingPool& pool;
    bool counted_out = false;
    ~Leave() {
      t_runtime = nullptr;
      if (counted_out) return;
      std::lock_guard lock(pool.mu);
      --pool.threads;
      pool.exit_cv.notify_all();
    }
  } leave{*pool};
  std::unique_lock lock(pool->mu);
  for (;;) {
    if (pool->queue.empty() && !pool->stopped) {
      ++pool->idle;
      bool woke = pool->cv.wait_for(lock, pool->idle_timeout, [&] { return !pool->queue.empty() || pool->stopped; });
      --pool->idle;
      if (!woke) break;  // idle long enough: leave
    }
    if (pool->stopped || pool->queue.empty()) break;
    Task t = std::move(pool->queue.front());
    pool->queue.pop_front();
    lock.unlock();
    try {
      t();
    } catch (const abi::__forced_unwind&) {
      // The thread is being torn down (pthread_exit, or an interpreter
      // ending the threads that call into it): swallowing it aborts.
      throw;
    } catch (...) {
      // The dropped task abandons its future.
    }
    t = nullptr;
    lock.lock();
  }
  // Counted out before the lock is let go: a submitter that finds no thread
  // left must not wait for this one.
  --pool->threads;
  leave.counted_out = true;
  pool->exit_cv.notify_all();
  lock.unlock();
}

// Starts one more pool thread, already counted in `threads`. When the system
// has no thread to give (address space or process limits), the count is
// taken back and false returned: the caller decides who runs the task.
bool start_blocking_thread(const std::shared_ptr<Runtime::BlockingPool>& pool) {
  try {
    std::thread(blocking_loop, pool).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lock(pool->mu);
    --pool->threads;
    pool->exit_cv.notify_all();
    return false;
  }
}

}  // namespace

bool detail::help_run_one() {
  if (!t_is_worker || t_runtime == nullptr) return false;
  return t_runtime->run_one();
}

Runtime::Runtime(Options opts) : blocking_(std::make_shared<BlockingPool>()) {
  blocking_->max_threads = std::max<size_t>(1, opts.max_blocking);
  blocking_->idle_timeout = opts.blocking_idle;
  blocking_->owner = this;
  size_t n = opts.workers ? opts.workers : std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(n);
  try {
    for (size_t i = 0; i < n; ++i) workers_.emplace_back([this] { worker_loop(); });
  } catch (const std::system_error&) {
    // The workers already started are joined: a joinable thread left to the
    // vector's destructor would end the process.
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::worker_loop() {
  t_runtime = this;
  t_is_worker = true;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (stopped_) break;
    Task t = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      t();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
    t = nullptr;
    lock.lock();
  }
  t_runtime = nullptr;
  t_is_worker = false;
}

bool Runtime::run_one() {
  Task t;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || queue_.empty()) return false;
    t = std::move(queue_.front());
    queue_.pop_front();
  }
  try {
    t();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  return true;
}

void Runtime::submit(Task t) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;  // `t` is dropped here: its future is abandoned
    queue_.push_back(std::move(t));
  }
  cv_.notify_one();
}

void Runtime::submit_blocking(Task t) {
  auto pool = blocking_;
  std::unique_lock lock(pool->mu);
  if (pool->stopped) return;
  pool->queue.push_back(std::move(t));
  // Wake an idle thread when there is one; otherwise grow up to the limit.
  if (pool->idle >= pool->queue.size()) {
    lock.unlock();
    pool->cv.notify_one();
    return;
  }
  if (pool->threads < pool->max_threads) {
    ++pool->threads;
    lock.unlock();
    if (start_blocking_thread(pool)) return;
    lock.lock();
    // A live thread takes the queue in turn, as at the limit. With none
    // left, nothing else would ever run a queued task: run one here.
    if (pool->threads == 0 && !pool->queue.empty()) {
      Task here = std::move(pool->queue.back());
      pool->queue.pop_back();
      lock.unlock();
      EnterGuard entered(pool->owner);
      try {
        here();
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // As on a pool thread: the dropped task abandons its future.
      }
      return;
    }
  }
  lock.unlock();
  pool->cv.notify_one();
}

bool Runtime::try_submit_blocking(Task& t) {
  auto pool = blocking_;
  std::unique_lock lock(pool->mu);
  if (pool->stopped) return false;
  // Queued tasks go first: `t` is taken only when a thread is left for it
  // after them, idle or still to be started.
  const size_t free_threads = pool->idle + (pool->max_threads - pool->threads);
  if (free_threads <= pool->queue.size()) return false;
  pool->queue.push_back(std::move(t));
  if (pool->idle >= pool->queue.size()) {
    lock.unlock();
    pool->cv.notify_one();
    return true;
  }
  ++pool->threads;
  lock.unlock();
  if (start_blocking_thread(pool)) return true;
  // No thread for it after all: the caller runs a queued task (this one or
  // one just as stranded), unless a live thread already emptied the queue.
  lock.lock();
  if (pool->queue.empty()) return true;
  t = std::move(pool->queue.back());
  pool->queue.pop_back();
  return false;
}

void Runtime::shutdown() {
  VELK_ASSERT(!(t_runtime == this), "runtime shut down from one of its own threads");
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopped_ && workers_.empty()) return;
    stopped_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  workers_.clear();
  dropped.clear();

  std::deque<Task> dropped_blocking;
  {
    std::unique_lock lock(blocking_->mu);
    blocking_->stopped = true;
    dropped_blocking.swap(blocking_->queue);
    blocking_->cv.notify_all();
    blocking_->exit_cv.wait(lock, [&] { return blocking_->threads == 0; });
  }
  dropped_blocking.clear();
}

Runtime* Runtime::current() { return t_runtime; }

Runtime::EnterGuard::EnterGuard(Runtime* rt) : previous_(t_runtime) { t_runtime = rt; }
Runtime::EnterGuard::~EnterGuard() { t_runtime = previous_; }

Runtime& Runtime::global() {
  // Never destroyed: pool threads may still run while static destructors do.
  static Runtime* rt = new Runtime();
  return *rt;
}

Runtime& Runtime::current_or_global() {
  Runtime* rt = current();
  return rt ? *rt : global();
}

size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return std::max(1, CPU_COUNT(&set));
}

size_t Runtime::blocking_threads() const {
  std::lock_guard lock(blocking_->mu);
  return blocking_->threads;
}

size_t Runtime::blocking_limit() const {
  std::lock_guard lock(blocking_->mu);
  return blocking_->max_threads;
}

bool Runtime::is_shut_down() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

// ---- TaskGroup ----

TaskGroup::TaskGroup(Runtime& rt, size_t limit, bool blocking_pool)
    : rt_(rt), limit_(limit == 0 ? 1 : limit), blocking_(blocking_pool), st_(std::make_shared<State>()) {}

void TaskGroup::wait_until(const std::function<bool()>& pred) {
  for (;;) {
    {
      std::unique_lock lock(st_->mu);
      if (pred()) return;
    }
    if (detail::help_run_one()) continue;
    std::unique_lock lock(st_->mu);
    st_->cv.wait_for(lock, std::chrono::milliseconds(1), pred);
  }
}

void TaskGroup::spawn(Task t) {
  wait_until([&] { return st_->running < limit_; });
  {
    std::lock_guard lock(st_->mu);
    ++st_->running;
  }
  // The slot is released whether the task runs, throws or is dropped.
  struct Release {
    std::shared_ptr<State> st;
    ~Release() {
      if (!st) return;
      {
        std::lock_guard lock(st->mu);
        --st->running;
      }
      st->cv.notify_all();
    }
  };
  auto release = std::make_shared<Release>();
  release->st = st_;
  Task wrapped = [t = std::move(t), release]() mutable { t(); };
  if (blocking_)
    rt_.spawn_blocking(std::move(wrapped));
  else
    rt_.spawn(std::move(wrapped));
}

void TaskGroup::wait() {
  wait_until([&] { return st_->running == 0; });
}

size_t TaskGroup::in_flight() const {
  std::lock_guard lock(st_->mu);
  return st_->running;
}

std::optional<uint64_t> query_memory_budget() {
  // Read once: every statement asks, and the figure costs a system call.
  static const uint64_t physical = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    const uint64_t bytes =
        pages > 0 && page_size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) : 0;
    // Without a figure from the system, assume 4 GiB (a 1 GiB budget).
    return bytes == 0 ? uint64_t{4} << 30 : bytes;
  }();
  const uint64_t budget = env::read_u64(kQueryMemoryBudgetVar, physical / 4);
  if (budget == 0) return std::nullopt;
  return budget;
}

}  // namespace velk::runtime
