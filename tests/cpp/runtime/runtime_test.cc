#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <system_error>
#include <thread>

#include "core/runtime/runtime.h"

namespace velk::runtime {
namespace {

using namespace std::chrono_literals;

// Runs `f` on a plain thread and fails the test instead of hanging on a deadlock.
template <class F>
void within(std::chrono::seconds limit, F f) {
  auto fut = std::async(std::launch::async, std::move(f));
  ASSERT_EQ(fut.wait_for(limit), std::future_status::ready) << "deadlocked";
  fut.get();
}

TEST(RuntimeTest, SpawnAndBlockOn) {
  Runtime rt({.workers = 2});
  EXPECT_EQ(rt.worker_count(), 2u);
  EXPECT_EQ(rt.block_on(rt.spawn([] { return 41 + 1; })), 42);
  std::atomic<bool> ran{false};
  rt.spawn_blocking([&] { ran = true; }).get();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(rt.block_on([] { return Runtime::current() != nullptr; }), true);
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(RuntimeTest, FanOutHonoursItsBound) {
  Runtime rt({.workers = 6});
  std::atomic<int> now{0}, peak{0};
  auto out = fan_out(rt, 40, 3, [&](size_t i) {
    int n = ++now;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
    std::this_thread::sleep_for(2ms);
    --now;
    return i * 2;
  });
  ASSERT_EQ(out.size(), 40u);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i * 2);
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 2);
}

TEST(RuntimeTest, FanOutOfOneItemSeesTheRuntimeAndItsCancel) {
  Runtime rt({.workers = 2});
  // The item sees the runtime it was fanned out on, as a pool task would,
  // and the caller's own state is back afterwards.
  auto out = fan_out(rt, 1, 4, [&](size_t i) { return Runtime::current() == &rt ? i + 7 : 0; });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], 7u);
  EXPECT_EQ(Runtime::current(), nullptr);
  CancellationToken token;
  token.cancel();
  bool ran = false;
  auto none = fan_out(rt, 1, 4, [&](size_t) { return ran = true; }, &token);
  EXPECT_FALSE(none[0].has_value());
  EXPECT_FALSE(ran);
}

TEST(RuntimeTest, NestedFanOutOnOneWorkerDoesNotDeadlock) {
  Runtime rt({.workers = 1});
  within(20s, [&] {
    auto total = rt.block_on([&] {
      auto outer = fan_out(rt, 4, 2, [&](size_t i) {
        auto inner = fan_out(rt, 4, 2, [i](size_t j) { return i * 10 + j; });
        size_t s = 0;
        for (auto& v : inner) s += *v;
        return s;
      });
      size_t s = 0;
      for (auto& v : outer) s += *v;
      return s;
    });
    EXPECT_EQ(total, 4u * 6 + 10u * 4 * 6);  // sum of j over 4 outer items + 10*i*4
  });
}

TEST(RuntimeTest, CancellationStopsFanOutAndReleasesSlots) {
  Runtime rt({.workers = 2});
  CancellationToken token;
  std::atomic<int> started{0};
  auto out = fan_out(
      rt, 100, 2,
      [&](size_t i) {
        if (++started == 5) token.cancel();
        return i;
      },
      &token);
  int filled = 0;
  for (auto& v : out) filled += v.has_value();
  EXPECT_GE(filled, 5);
  EXPECT_LT(filled, 100);

  // The group is back to empty, so a new one with the same bound proceeds.
  TaskGroup group(rt, 1, true);
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) group.spawn([&] { ++done; });
  group.wait();
  EXPECT_EQ(group.in_flight(), 0u);
  EXPECT_EQ(done.load(), 3);

  // Callbacks run once; a child follows its parent; a dropped registration
  // never runs.
  CancellationToken parent;
  auto child = parent.child();
  int calls = 0;
  auto reg = parent.on_cancel([&] { ++calls; });
  { auto gone = parent.on_cancel([&] { calls += 100; }); }
  parent.cancel();
  parent.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(child.sleep_for(10s));
}

TEST(RuntimeTest, BlockingPoolGrowsOnDemandAndIdleThreadsExit) {
  Runtime rt({.workers = 1, .max_blocking = 64, .blocking_idle = 50ms});
  constexpr int kTasks = 24;
  std::latch all_in(kTasks);
  within(20s, [&] {
    std::vector<Future<void>> fs;
    // Each task waits for all the others: only a pool that grows can finish.
    for (int i = 0; i < kTasks; ++i) fs.push_back(rt.spawn_blocking([&] { all_in.arrive_and_wait(); }));
    for (auto& f : fs) f.get();
  });
  for (int i = 0; i < 200 && rt.blocking_threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rt.blocking_threads(), 0u);
}

// A task asked for with no pool thread free runs on the thread that asks:
// pool threads that all wait for tasks of their own still finish. With a
// thread free it goes to the pool; after shutdown it runs here too.
TEST(RuntimeTest, SpawnOrInlineRunsHereWhenNoPoolThreadIsFree) {
  Runtime rt({.workers = 1, .max_blocking = 2});
  std::latch both_in(2);
  // Neither thread goes idle before both have asked.
  std::latch both_asked(2);
  within(20s, [&] {
    std::vector<Future<bool>> fs;
    for (int i = 0; i < 2; ++i) {
      fs.push_back(rt.spawn_blocking([&] {
        both_in.arrive_and_wait();
        auto inner = rt.spawn_blocking_or_inline([me = std::this_thread::get_id()] {
          return std::this_thread::get_id() == me;
        });
        const bool here = inner.get();
        both_asked.arrive_and_wait();
        return here;
      }));
    }
    for (auto& f : fs) EXPECT_TRUE(f.get());
  });
  // A pool thread counts as idle only some time after its task's future is
  // set: until then the pool may rightly answer "none free" and run it here.
  bool pooled = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !pooled && std::chrono::steady_clock::now() < until;) {
    pooled = rt.spawn_blocking_or_inline([me = std::this_thread::get_id()] { return std::this_thread::get_id() != me; })
                 .get();
    if (!pooled) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(pooled);
  rt.shutdown();
  EXPECT_EQ(rt.spawn_blocking_or_inline([] { return 7; }).get(), 7);
}

TEST(RuntimeTest, ShutdownStopsSchedulerThenWaitsForBlockingTasks) {
  auto rt = std::make_unique<Runtime>(Runtime::Options{.workers = 1});
  std::latch worker_busy(1);
  std::atomic<bool> release_worker{false};
  auto busy = rt->spawn([&] {
    worker_busy.count_down();
    while (!release_worker) std::this_thread::sleep_for(1ms);
    return 1;
  });
  worker_busy.wait();
  auto queued = rt->spawn([] { return 2; });  // never starts: the only worker is busy

  std::atomic<bool> blocking_finished{false};
  std::atomic<int> spawn_after_stop{-1};
  Runtime* raw = rt.get();
  auto blocking = rt->spawn_blocking([&, raw] {
    while (!raw->is_shut_down()) std::this_thread::sleep_for(1ms);
    // The scheduler is already stopped: new work is refused, not run.
    spawn_after_stop = raw->spawn([] { return 3; }).try_get().has_value() ? 1 : 0;
    std::this_thread::sleep_for(50ms);
    blocking_finished = true;
  });

  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release_worker = true;
  });
  rt->shutdown();
  releaser.join();
  EXPECT_TRUE(blocking_finished.load());  // shutdown waited for the running blocking task
  EXPECT_EQ(spawn_after_stop.load(), 0);
  EXPECT_EQ(busy.try_get(), std::optional<int>(1));  // running task finished
  EXPECT_FALSE(queued.try_get().has_value());        // queued task dropped
  EXPECT_TRUE(blocking.try_get().has_value());
  EXPECT_FALSE(rt->spawn_blocking([] { return 1; }).try_get().has_value());
  rt.reset();
}

TEST(RuntimeTest, QueryContextLimits) {
  auto ctx = QueryContext::with_timeout(0ns);
  EXPECT_TRUE(ctx.deadline_passed());
  EXPECT_TRUE(ctx.should_stop());
  QueryContext open;
  open.row_cap = 10;
  EXPECT_FALSE(open.should_stop());
  EXPECT_FALSE(open.row_cap_reached(9));
  EXPECT_TRUE(open.row_cap_reached(10));
  open.cancel.cancel();
  EXPECT_TRUE(open.should_stop());
}

// A thread ended from outside (pthread_exit, as an interpreter does to
// threads that call into it while it finalises) unwinds through the pool's
// task loop, which must let it pass: swallowing it aborts the process. Run
// in a child, whose exit status tells.
TEST(Runtime, ThreadEndedInsideATaskLeavesThePoolWorking) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);
    {
      Runtime rt(Runtime::Options{.workers = 2});
      auto blocking = rt.spawn_blocking([] { pthread_exit(nullptr); });
      auto worker = rt.spawn([] { pthread_exit(nullptr); });
      if (blocking.try_get() || worker.try_get()) _exit(2);
      if (rt.spawn_blocking([] { return 7; }).get() != 7 || rt.spawn([] { return 8; }).get() != 8) _exit(3);
    }  // shutdown waits for the blocking pool: the ended thread counted itself out
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// When the system gives no more threads (here: no address space for another
// stack), a blocking task still runs: on the asking thread when the pool has
// no thread, else queued for a live one. Before, the failed start threw out
// of the submit and ended the process. Run in a child under the limit.
TEST(Runtime, BlockingTasksRunWhenNoThreadCanBeStarted) {
  // A fresh process: one forked from this one would inherit the stacks of
  // threads earlier tests ended, which the C library hands to new threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [] {
    alarm(30);
    // Room for small allocations, none for another thread's stack. Set while
    // no pool thread has ended: the C library reuses ended threads' stacks.
    const auto tighten = [](rlim_t room) {
      long pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      const rlim_t mapped = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
      const rlimit tight{mapped + room, RLIM_INFINITY};
      if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(10);
    };
    const auto loosen = [] {
      const rlimit open{RLIM_INFINITY, RLIM_INFINITY};
      if (setrlimit(RLIMIT_AS, &open) != 0) _exit(11);
    };
    const auto me = [] { return std::this_thread::get_id(); };
    {
      Runtime rt(Runtime::Options{.workers = 1, .max_blocking = 8});
      const auto here = me();
      tighten(2 << 20);
      if (rt.spawn_blocking(me).get() != here) _exit(2);
      if (rt.spawn_blocking_or_inline(me).get() != here) _exit(3);
      if (rt.blocking_threads() != 0) _exit(4);
      loosen();
      std::latch release(1);
      auto busy = rt.spawn_blocking([&] {
        release.wait();
        return me();
      });
      tighten(2 << 20);
      auto queued = rt.spawn_blocking(me);
      if (queued.is_ready()) _exit(5);
      release.count_down();
      const auto pool_thread = busy.get();
      if (pool_thread == here || queued.get() != pool_thread) _exit(6);
      loosen();
      if (rt.spawn_blocking(me).get() == here) _exit(7);
    }
    // Last, as ended threads leave stacks behind. Room for a few workers'
    // stacks but not all: the runtime that cannot be built fails, and the
    // workers it had started do not end the process.
    tighten(24 << 20);
    try {
      Runtime partial(Runtime::Options{.workers = 64});
      _exit(8);
    } catch (const std::system_error&) {
    }
    loosen();
    _exit(0);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velk::runtime
