#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/search/workspace_pool.h"

namespace velk::search {
namespace {

using namespace std::chrono_literals;

// Waits until `n` acquirers are queued on the pool.
void wait_for_waiters(const SearchWorkspacePool& pool, size_t n) {
  while (pool.waiters() < n) std::this_thread::sleep_for(1ms);
}

TEST(WorkspacePool, Sizing) {
  EXPECT_EQ(SearchWorkspacePool(SearchWorkspacePool::kDefaultMaxBytes).capacity_bytes(), 65536u * 4096u);
  EXPECT_EQ(SearchWorkspacePool(5000).capacity_bytes(), 4096u);
  EXPECT_EQ(SearchWorkspacePool(4095).capacity_bytes(), 0u);
  EXPECT_EQ(SearchWorkspacePool(UINT64_MAX).capacity_bytes(), 4294967295ull * 4096);
}

TEST(WorkspacePool, EnvUsize) {
  struct Case {
    const char* value;
    uint64_t want;
  };
  const Case cases[] = {
      {"+1048576", 1048576}, {"1048576", 1048576}, {" 1048576", 7}, {"-1", 7},  {"1e6", 7},
      {"", 7},               {"+", 7},             {"18446744073709551616", 7}, {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& c : cases) {
    ::setenv("VELKDB_TEST_ENV_USIZE", c.value, 1);
    EXPECT_EQ(env_usize("VELKDB_TEST_ENV_USIZE", 7), c.want) << c.value;
  }
  ::unsetenv("VELKDB_TEST_ENV_USIZE");
  EXPECT_EQ(env_usize("VELKDB_TEST_ENV_USIZE", 7), 7u);
  EXPECT_EQ(SearchWorkspacePool(env_usize("VELKDB_TEST_ENV_USIZE", 1048576)).capacity_bytes(), 256u * 4096);
}

TEST(WorkspacePool, RefusesAtOnceWhatCanNeverFit) {
  SearchWorkspacePool pool(5000);
  auto r = pool.acquire("text v4 exact search", 4097);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "text v4 exact search requires 4097 bytes of query workspace, but VELKDB_SEARCH_WORKSPACE_MAX_BYTES "
            "provides 4096 bytes");
  // Beyond the largest page count the request is refused without rounding.
  SearchWorkspacePool huge(UINT64_MAX);
  auto big = huge.acquire("vector v5 search", 4096 * 4294967295ull + 1);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), StorageError::Kind::QueryWorkspaceExceeded);

  SearchWorkspacePool empty(0);
  auto none = empty.acquire("x", 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->bytes(), 0u);
  EXPECT_FALSE(empty.acquire("x", 1).has_value());
}

TEST(WorkspacePool, LeasesHoldWholePagesAndGiveThemBackOnce) {
  SearchWorkspacePool pool(3 * 4096);
  {
    auto one = pool.acquire("x", 1);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->bytes(), 4096u);
    EXPECT_EQ(pool.free_bytes(), 2u * 4096);
    SearchWorkspaceLease moved = std::move(*one);
    moved.release();
    moved.release();
    EXPECT_EQ(pool.free_bytes(), 3u * 4096);
    auto two = pool.acquire("x", 8192);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(pool.free_bytes(), 4096u);
  }
  EXPECT_EQ(pool.free_bytes(), 3u * 4096);
}

TEST(WorkspacePool, LargeWaiterAtTheHeadHoldsBackLaterSmallOne) {
  SearchWorkspacePool pool(4 * 4096);
  auto held = pool.acquire("x", 2 * 4096);
  ASSERT_TRUE(held.has_value());
  // The first waiter needs the whole pool; the second would fit right now.
  std::vector<int> order;
  std::mutex mu;
  auto record = [&](int who) {
    std::lock_guard lock(mu);
    order.push_back(who);
  };
  std::thread large([&] {
    auto l = pool.acquire("large", 4 * 4096);
    EXPECT_TRUE(l.has_value());
    record(1);
  });
  wait_for_waiters(pool, 1);
  std::thread small([&] {
    auto s = pool.acquire("small", 4096);
    EXPECT_TRUE(s.has_value());
    record(2);
  });
  wait_for_waiters(pool, 2);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());
  }
  EXPECT_EQ(pool.free_bytes(), 2u * 4096);
  held->release();
  large.join();
  small.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(pool.free_bytes(), 4u * 4096);
}

TEST(WorkspacePool, CancelledWaitTakesNothing) {
  SearchWorkspacePool pool(2 * 4096);
  auto held = pool.acquire("x", 4096);
  ASSERT_TRUE(held.has_value());
  runtime::CancellationToken token;
  StorageResult<SearchWorkspaceLease> waited = SearchWorkspaceLease();
  std::thread t([&] { waited = pool.acquire("x", 2 * 4096, &token); });
  wait_for_waiters(pool, 1);
  token.cancel();
  t.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().is_object_store(ObjectStoreError::Kind::Cancelled));
  EXPECT_EQ(pool.free_bytes(), 4096u);
  held->release();
  EXPECT_EQ(pool.free_bytes(), 2u * 4096);
  // An already cancelled token never waits.
  auto again = pool.acquire("x", 4096, &token);
  EXPECT_FALSE(again.has_value());
  EXPECT_EQ(pool.free_bytes(), 2u * 4096);
}

}  // namespace
}  // namespace velk::search
