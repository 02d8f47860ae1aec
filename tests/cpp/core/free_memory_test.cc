// Releases requested in the background: the caller never waits for one,
// one runs at a time, and requests made while one runs are served by one
// more release after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/free_memory.h"

namespace velk {
namespace {

using namespace std::chrono_literals;

TEST(FreeMemory, BackgroundReleasesRunOneAtATimeAndServeLaterRequests) {
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int running = 0;
  int most_running = 0;
  bool on_caller = false;
  bool open = false;
  set_background_release_for_testing([&] {
    std::unique_lock lock(mu);
    // Run by the caller it would hold the caller: noted, not held.
    if (std::this_thread::get_id() == caller) {
      on_caller = true;
      return;
    }
    ++started;
    most_running = std::max(most_running, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --running;
  });
  struct Restore {
    ~Restore() { set_background_release_for_testing(nullptr); }
  } restore;
  const uint64_t before = background_releases_run();

  release_free_memory_soon();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started == 1 || on_caller; }));
    EXPECT_FALSE(on_caller);
  }
  // Made while the first release is held: one more release serves them.
  for (int i = 0; i < 3; ++i) release_free_memory_soon();
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(started, 1);
    open = true;
  }
  cv.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (background_releases_run() - before < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(background_releases_run() - before, 2u);
  std::lock_guard lock(mu);
  EXPECT_EQ(started, 2);
  EXPECT_EQ(most_running, 1);
  EXPECT_FALSE(on_caller);
}

}  // namespace
}  // namespace velk
