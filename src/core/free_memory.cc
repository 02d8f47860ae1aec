#include "core/free_memory.h"

#include <atomic>
#include <cstdlib>  // defines __GLIBC__ where it applies
#include <mutex>
#include <utility>

#include "core/profile.h"
#include "core/runtime/runtime.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velk {

namespace {

// One release at a time: requests made while one runs are served by one
// more release after it (pages freed after it began may be missed by it).
std::mutex g_mu;
bool g_running = false;
bool g_pending = false;
std::function<void()> g_hook;
std::atomic<uint64_t> g_runs{0};

void run_releases() {
  std::unique_lock lock(g_mu);
  do {
    g_pending = false;
    std::function<void()> hook = g_hook;
    lock.unlock();
    if (hook) {
      hook();
    } else {
      profile::TimedScope timed("release_free_memory_soon");
      release_free_memory();
    }
    ++g_runs;
    lock.lock();
  } while (g_pending);
  g_running = false;
}

}  // namespace

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void release_free_memory_soon() {
  {
    std::lock_guard lock(g_mu);
    if (g_running) {
      g_pending = true;
      return;
    }
    g_running = true;
  }
  (void)runtime::Runtime::global().spawn_blocking(run_releases);
}

uint64_t background_releases_run() { return g_runs.load(); }

void set_background_release_for_testing(std::function<void()> hook) {
  std::lock_guard lock(g_mu);
  g_hook = std::move(hook);
}

}  // namespace velk
