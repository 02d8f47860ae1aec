#include "storage/cache_base/hybrid_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velk {
namespace {

CacheValue value(uint64_t bytes) { return CacheValue{std::make_shared<const int>(0), 0, bytes}; }

HybridCacheOptions sized(uint64_t capacity, std::vector<std::pair<EvictionReason, std::string>>* events = nullptr) {
  HybridCacheOptions o;
  o.capacity = capacity;
  o.weigher = [](std::string_view, const CacheValue& v) { return v.payload_bytes; };
  if (events) {
    o.listener = [events](EvictionReason r, std::string_view k, const CacheValue&) { events->emplace_back(r, k); };
  }
  return o;
}

TEST(HybridCache, ListenerHearsWhyEntriesLeave) {
  std::vector<std::pair<EvictionReason, std::string>> events;
  HybridCache c(sized(20, &events));
  EXPECT_TRUE(c.insert("a", value(10)));
  EXPECT_TRUE(c.insert("a", value(10)));
  EXPECT_TRUE(c.insert("b", value(10)));
  EXPECT_TRUE(c.insert("c", value(10)));
  c.remove("b");
  c.remove("missing");
  EXPECT_TRUE(c.insert("d", value(5)));
  c.clear();
  const std::vector<std::pair<EvictionReason, std::string>> want = {
      {EvictionReason::Replaced, "a"}, {EvictionReason::Evicted, "a"}, {EvictionReason::Removed, "b"},
      {EvictionReason::Cleared, "d"},  {EvictionReason::Cleared, "c"},
  };
  ASSERT_EQ(events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(events[i].first, want[i].first) << i;
    EXPECT_EQ(events[i].second, want[i].second) << i;
  }
  EXPECT_FALSE(c.insert("huge", value(21)));
  EXPECT_EQ(c.usage(), 0u);
}

TEST(HybridCache, EntriesHitOnceOutliveAScan) {
  HybridCache c(sized(10));
  c.insert("hot", value(1));
  ASSERT_TRUE(c.get("hot"));
  for (int i = 0; i < 100; ++i) c.insert("scan" + std::to_string(i), value(1));
  EXPECT_TRUE(c.contains("hot"));
  EXPECT_FALSE(c.contains("scan0"));
  EXPECT_EQ(c.entry_count(), 10u);
}

TEST(HybridCache, ShardsSplitTheCapacity) {
  HybridCacheOptions o = sized(10);
  o.shards = 3;
  HybridCache c(std::move(o));
  EXPECT_EQ(c.shard_capacity(0), 4u);
  EXPECT_EQ(c.shard_capacity(1), 3u);
  EXPECT_EQ(c.shard_capacity(2), 3u);
}

TEST(HybridCache, FailedFillsAreSharedAndNotStored) {
  HybridCache c(sized(100));
  std::atomic<int> fills{0};
  std::atomic<bool> go{false};
  auto failing = [&]() -> FillResult {
    fills += 1;
    while (!go) std::this_thread::yield();
    return std::unexpected(FillError{"store down", std::string("cause")});
  };
  std::vector<std::thread> ts;
  std::atomic<int> external{0};
  std::atomic<int> asking{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      asking += 1;
      auto r = c.get_or_fetch("k", failing);
      if (!r && r.error().is_external() && r.error().message == "store down" &&
          std::any_cast<std::string>(r.error().source) == "cause") {
        external += 1;
      }
    });
  }
  while (fills == 0 || asking < 4) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  go = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(external, 4);
  EXPECT_EQ(fills, 1);
  EXPECT_FALSE(c.contains("k"));

  auto ok = c.get_or_fetch("k", [&]() -> FillResult {
    fills += 1;
    return value(3);
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->source, FetchSource::Fill);
  EXPECT_LE(fills, 5);
  EXPECT_EQ(c.get_or_fetch("k", failing)->source, FetchSource::Memory);
}

}  // namespace
}  // namespace velk
