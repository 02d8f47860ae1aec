// Whole-object fetches, bloom probes, sidecar HEAD checks and the table
// order of batched point lookups.

#include <gtest/gtest.h>

#include "snapshot_fixture.h"
#include "storage/manifest/manifest.h"
#include "storage/range_cache/pinned_range_source.h"
#include "storage/range_cache/range_cache.h"
#include "storage/snapshot/object_access.h"
#include "storage/sst/nodes/bloom_filter.h"
#include "storage/store/testing/fault_store.h"

namespace velk::snapshot_test {
namespace {

using testing::FaultStore;
using testing::StoreOp;

std::span<const uint8_t, 16> key_of(const NodeId& n) { return std::span<const uint8_t, 16>(n.bytes().data(), 16); }

struct Objects {
  std::shared_ptr<InMemoryStore> mem = InMemoryStore::create();
  std::shared_ptr<FaultStore> store = std::make_shared<FaultStore>(mem);
  Fixture f;
  SstDescriptor table;

  explicit Objects(bool with_cache_set) {
    f.store = StoreHandle{store, "", "ns"};
    if (with_cache_set) {
      CacheSetBudgets b;
      b.object_bytes = b.bloom_filter = b.sst_metadata = b.decoded_row_group = b.path_registry = 1 << 20;
      f.caches.cache_set.emplace(b);
    }
    table.path = "sst/level0/t-nodes.parquet";
    table.size_bytes = 100;
  }
  void put(const std::string& relative, const std::string& bytes) {
    ASSERT_TRUE(mem->put(ObjectPath::from_text("ns/" + relative), Bytes(bytes)).has_value());
  }
  void with_bloom(const std::vector<NodeId>& keys) {
    BloomFilter filter = BloomFilter::with_capacity(keys.size(), 10);
    for (const NodeId& k : keys) filter.insert(key_of(k));
    auto bytes = filter.encode();
    put("sst/level0/t.bloom", std::string(bytes.begin(), bytes.end()));
    table.bloom = BloomDescriptor{"sst/level0/t.bloom", static_cast<uint32_t>(bytes.size()), keys.size(), 10, 1, 0};
  }
  uint64_t gets() const { return store->calls(StoreOp::Get); }
};

TEST(NewestFirst, OrdersByMaxLsnThenLaterPosition) {
  std::vector<SstDescriptor> ssts(9);
  const uint64_t lsns[] = {5, 9, 7, 12, 0, 0, 0, 0, 12};
  for (size_t i = 0; i < ssts.size(); ++i) ssts[i].max_lsn = lsns[i];
  struct Case {
    std::vector<size_t> in, out;
  } cases[] = {
      {{0, 1, 2}, {1, 2, 0}}, {{3, 8}, {8, 3}}, {{}, {}}, {{2}, {2}}, {{1, 2, 0}, {1, 2, 0}}, {{0, 2, 1}, {1, 2, 0}},
  };
  for (auto& c : cases) {
    order_ssts_newest_first(c.in, ssts);
    EXPECT_EQ(c.in, c.out);
  }
}

TEST(SidecarFallback, OnlyDamageAndMissingObjectsFallBack) {
  EXPECT_TRUE(is_absence_like(StorageError::corrupted("p", "d")));
  EXPECT_TRUE(is_absence_like(StorageError::invariant("x")));
  EXPECT_TRUE(is_absence_like(StorageError(ObjectStoreError::not_found("p", "gone"))));
  EXPECT_TRUE(is_absence_like(StorageError(ObjectStoreError::precondition("p", "changed"))));
  EXPECT_FALSE(is_absence_like(StorageError::timeout()));
  EXPECT_FALSE(is_absence_like(StorageError::precondition("limits")));
  EXPECT_FALSE(is_absence_like(StorageError(ObjectStoreError::generic("mem", "down"))));
}

TEST(ObjectAccess, RefusedManifestPathsAreCorruptedWithoutARequest) {
  Objects o(false);
  Snapshot s = o.f.read();
  for (std::string bad : {"sst/../x", "sst//x", "/abs", "sst/./x", ""}) {
    SstDescriptor d = o.table;
    d.path = bad;
    auto got = s.get_object_within_deadline(d, nullptr);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().kind(), StorageError::Kind::Corrupted) << bad;
    auto head = s.head_sidecar_checked(s.object_path(bad), std::nullopt);
    ASSERT_FALSE(head.has_value()) << bad;
    EXPECT_EQ(head.error().kind(), StorageError::Kind::Corrupted) << bad;
  }
  EXPECT_EQ(o.gets(), 0u);
  EXPECT_EQ(o.store->calls(StoreOp::Head), 0u);
}

TEST(ObjectAccess, DeadlineFailsBeforeTheFetchAndCacheServesRepeats) {
  Objects o(true);
  o.put(o.table.path, "table bytes");
  Snapshot s = o.f.read();
  runtime::QueryContext passed;
  passed.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto late = s.get_object_within_deadline(o.table, &passed);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().to_string(), "read query exceeded its deadline");
  EXPECT_EQ(o.gets(), 0u);

  EXPECT_EQ(s.get_object_within_deadline(o.table, nullptr)->view(), "table bytes");
  EXPECT_EQ(o.f.read().get_object_cached("ns/" + o.table.path)->view(), "table bytes");
  EXPECT_EQ(o.gets(), 1u);
  // A missing object is the store's not-found.
  auto missing = s.get_object_cached("ns/sst/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST(BloomProbe, CachedFilterAnswersWithoutAFetch) {
  Objects o(true);
  const NodeId in = id(1, 1), out = id(2, 2);
  o.with_bloom({in});
  Snapshot s = o.f.read();
  EXPECT_TRUE(*s.bloom_may_contain(o.table, key_of(in)));
  EXPECT_EQ(o.gets(), 1u);
  // Another snapshot of the engine probes the cached filter.
  Snapshot t = o.f.read();
  EXPECT_TRUE(*t.bloom_may_contain(o.table, key_of(in)));
  (void)*t.bloom_may_contain(o.table, key_of(out));
  EXPECT_EQ(o.gets(), 1u);

  SstDescriptor plain = o.table;
  plain.bloom.reset();
  EXPECT_TRUE(*s.bloom_may_contain(plain, key_of(out)));
  EXPECT_EQ(o.gets(), 1u);
}

TEST(BloomProbe, WithoutCacheSetEveryProbeFetchesAndFailuresAreNotKept) {
  Objects o(false);
  const NodeId in = id(1, 1);
  o.with_bloom({in});
  Snapshot s = o.f.read();
  EXPECT_TRUE(*s.bloom_may_contain(o.table, key_of(in)));
  EXPECT_TRUE(*s.bloom_may_contain(o.table, key_of(in)));
  EXPECT_EQ(o.gets(), 2u);

  Objects damaged(true);
  damaged.with_bloom({in});
  damaged.put("sst/level0/t.bloom", "KPBLOOM\0 not a filter");
  Snapshot d = damaged.f.read();
  for (int i = 0; i < 2; ++i) {
    auto r = d.bloom_may_contain(damaged.table, key_of(in));
    ASSERT_FALSE(r.has_value());
  }
  // The bytes may be served from the object cache, but the filter is
  // decoded (and refused) every time.
  EXPECT_LE(damaged.gets(), 2u);

  Objects missing(true);
  missing.table.bloom = BloomDescriptor{"sst/level0/none.bloom", 10, 1, 10, 1, 0};
  auto r = missing.f.read().bloom_may_contain(missing.table, key_of(in));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_not_found());
}

TEST(SidecarHead, ChecksLocationAndSizeThenReadsRanges) {
  Objects o(false);
  o.put("sst/level0/t.side", "0123456789");
  Snapshot s = o.f.read();
  const std::string path = s.object_path("sst/level0/t.side");

  auto wrong = s.head_sidecar_checked(path, 11);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().to_string(),
            "corrupted artefact at ns/sst/level0/t.side: sidecar object size 10 differs from manifest size 11");

  auto src = s.head_sidecar_checked(path, std::nullopt);
  ASSERT_TRUE(src.has_value()) << src.error().to_string();
  PinnedRangeSource ranges(*src);
  EXPECT_EQ(ranges.object_size(), 10u);
  EXPECT_EQ(ranges.read_range(2, 5)->view(), "234");
  const ByteRange two[] = {{0, 1}, {8, 10}};
  EXPECT_EQ(*ranges.read_ranges(two), (std::vector<Bytes>{"0", "89"}));
  EXPECT_EQ(ranges.read_range(9, 10)->view(), "9");

  auto gone = s.head_sidecar_checked(s.object_path("sst/level0/none"), 3);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is_not_found());
}

}  // namespace
}  // namespace velk::snapshot_test
