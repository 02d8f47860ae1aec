#include "storage/cache/cache_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/cache/level0_depth.h"
#include "storage/manifest/manifest.h"
#include "storage/store/memory_store.h"
#include "storage/store/store_handle.h"

namespace velk {
namespace {

constexpr uint64_t kMiB = 1 << 20;

CacheSetBudgets roomy() { return {kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB}; }

struct Blob {
  std::string text;
};

std::shared_ptr<const Blob> blob(std::string s) { return std::make_shared<const Blob>(Blob{std::move(s)}); }

TEST(CacheKey, EqualityAndCharge) {
  EXPECT_NE(CacheKey::object_bytes("p"), CacheKey::sst_metadata("p"));
  EXPECT_NE(CacheKey::decoded_row_group("p", 1), CacheKey::decoded_row_group("p", 2));
  EXPECT_EQ(CacheKey::decoded_row_group("p", 1), CacheKey::decoded_row_group("p", 1));
  EXPECT_EQ(CacheKey::decoded_row_group("abc", 99).charge(), 195u);
  CacheKeyHash h{42};
  EXPECT_EQ(h(CacheKey::text_index("p")), h(CacheKey::text_index("p")));
  EXPECT_NE(h(CacheKey::text_index("p")), h(CacheKey::vector_index("p")));
  EXPECT_EQ(cache_charge::entry(CacheKey::Kind::EdgeStream, 10, 5), 255u);
  EXPECT_EQ(cache_charge::entry(CacheKey::Kind::ObjectBytes, ~uint64_t{0}, 5), ~uint64_t{0});
}

TEST(CacheSet, TypedInsertsLookupsAndCounters) {
  CacheSet set(roomy());
  set.insert_object_bytes("ns/sst/a.parquet", Bytes("abc"));
  set.insert_object_bytes("ns/sst/b.parquet", Bytes("xyz"));
  EXPECT_EQ(set.get_object_bytes("ns/sst/a.parquet"), Bytes("abc"));
  EXPECT_FALSE(set.get_object_bytes("ns/sst/zzz"));
  const CacheStats& s = set.stats();
  EXPECT_EQ(s.get(CacheStats::object_bytes_hits), 1u);
  EXPECT_EQ(s.get(CacheStats::object_bytes_misses), 1u);
  EXPECT_EQ(s.get(CacheStats::object_bytes_inserts), 2u);
  EXPECT_EQ(set.usage(CacheSet::Slot::ObjectBytes), 2 * (16 + 192 + 3));

  // Two row groups of one object: two entries, two registered keys.
  set.insert_decoded_row_group("ns/sst/a.parquet", 0, blob("rg0"), [](const Blob& b) { return b.text.size(); });
  set.insert_decoded_row_group("ns/sst/a.parquet", 1, blob("rg1"), [](const Blob& b) { return b.text.size(); });
  EXPECT_EQ(set.get_decoded_row_group<Blob>("ns/sst/a.parquet", 1)->text, "rg1");
  EXPECT_EQ(set.entry_count(CacheSet::Slot::DecodedRowGroup), 2u);
  EXPECT_EQ(set.registered_key_count(), 4u);

  // A header of the other kind is a miss and stays cached.
  set.insert_paged_unique_header("ns/sst/u.idx", blob("u"), 10);
  EXPECT_FALSE(set.get_paged_equality_header<Blob>("ns/sst/u.idx"));
  EXPECT_EQ(set.get_paged_unique_header<Blob>("ns/sst/u.idx")->text, "u");
  EXPECT_EQ(s.get(CacheStats::property_sidecar_hits), 1u);
  EXPECT_EQ(s.get(CacheStats::property_sidecar_misses), 1u);

  // Inserting twice under one path leaves one entry and one key.
  set.insert_object_bytes("ns/sst/a.parquet", Bytes("abcd"));
  EXPECT_EQ(set.get_object_bytes("ns/sst/a.parquet"), Bytes("abcd"));
  EXPECT_EQ(set.entry_count(CacheSet::Slot::ObjectBytes), 2u);
  EXPECT_EQ(set.registered_key_count(), 5u);

  // Clones share everything.
  CacheSet clone = set;
  clone.remove_key(CacheKey::object_bytes("ns/sst/b.parquet"));
  EXPECT_FALSE(set.contains_key(CacheKey::object_bytes("ns/sst/b.parquet")));
}

TEST(CacheSet, OverBudgetInsertsCountButAreNotKept) {
  CacheSetBudgets b = roomy();
  b.object_bytes = 300;
  b.search_index = 0;
  CacheSet set(b);
  set.insert_object_bytes("p", Bytes(std::string(200, 'x')));
  EXPECT_EQ(set.stats().get(CacheStats::object_bytes_inserts), 1u);
  EXPECT_FALSE(set.contains_key(CacheKey::object_bytes("p")));
  EXPECT_EQ(set.registered_key_count(), 0u);

  const SearchInsertOutcome r = set.insert_search_artifact("v", SearchArtifactKind::VectorGraph, blob("g"), 144);
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.charge, 1 + 192 + 144u);
  EXPECT_EQ(r.budget, 0u);
  EXPECT_EQ(set.stats().get(CacheStats::vector_index_rejections), 1u);
  // Kinds that do not report refusals just drop the payload.
  EXPECT_TRUE(set.insert_search_artifact("v", SearchArtifactKind::VectorV5Reader, blob("g"), 1).accepted);
}

TEST(CacheSet, TextAndVectorShareOneCacheByPath) {
  CacheSet set(roomy());
  set.insert_search_artifact("ns/idx", SearchArtifactKind::VectorGraph, blob("graph"), 100);
  EXPECT_FALSE(set.get_search_artifact<Blob>("ns/idx", SearchArtifactKind::TextV3Index));
  EXPECT_EQ(set.get_search_artifact<Blob>("ns/idx", SearchArtifactKind::VectorGraph)->text, "graph");
  EXPECT_TRUE(set.contains_key(CacheKey::text_index("ns/idx")));
  set.remove_key(CacheKey::text_index("ns/idx"));
  EXPECT_FALSE(set.contains_key(CacheKey::vector_index("ns/idx")));
}

TEST(CacheSet, LivePathRootRule) {
  CacheSet set(roomy());
  EXPECT_TRUE(set.is_live_path("never/recorded/sst/a"));
  set.retain_live_paths("p/ns/", {"p/ns/sst/level0/a.parquet", "p/ns/other"});
  EXPECT_TRUE(set.is_live_path("p/ns/sst/level0/a.parquet"));
  EXPECT_FALSE(set.is_live_path("p/ns/sst/level0/b.parquet"));
  EXPECT_TRUE(set.is_live_path("p/ns/other"));
  EXPECT_FALSE(set.is_live_path("p/ns/gone"));
  // p/ns/x/ is looked at first but not recorded: membership falls to p/ns/.
  EXPECT_FALSE(set.is_live_path("p/ns/x/sst/level0/a.parquet"));
  set.retain_live_paths("p/ns/x/", {"p/ns/x/sst/level0/a.parquet"});
  EXPECT_TRUE(set.is_live_path("p/ns/x/sst/level0/a.parquet"));
  EXPECT_TRUE(set.is_live_path("q/ns/anything"));
  // An empty manifest records an empty set: nothing of the root is live.
  set.retain_live_paths("p/ns/", {});
  EXPECT_FALSE(set.is_live_path("p/ns/sst/level0/a.parquet"));
}

TEST(CacheSet, CompactionEvictsEveryKindOfRetiredTablesAndRefusesThem) {
  CacheSet set(roomy());
  auto store = StoreHandle::open("memory://ns");
  ASSERT_TRUE(store);
  Manifest m;
  auto sst = [](std::string path) {
    SstDescriptor d;
    d.path = std::move(path);
    d.bloom = BloomDescriptor{};
    d.bloom->path = d.path + ".bloom";
    return d;
  };
  m.ssts = {sst("sst/a.parquet"), sst("sst/b.parquet")};
  set.retain_live_paths(*store, m);
  const std::string base = "ns/";
  for (const char* t : {"sst/a.parquet", "sst/b.parquet"}) {
    const std::string p = base + t;
    set.insert_object_bytes(p, Bytes("bytes"));
    set.insert_sst_metadata(p, blob("meta"), [](const Blob&) { return 10; });
    set.insert_decoded_row_group(p, 0, blob("rg"), [](const Blob&) { return 10; });
    set.insert_bloom_filter(p + ".bloom", blob("bloom"), 2);
  }
  ASSERT_EQ(set.registered_key_count(), 8u);

  m.ssts = {sst("sst/c.parquet")};
  set.retain_live_paths(*store, m);
  EXPECT_EQ(set.registered_key_count(), 0u);
  EXPECT_EQ(set.registered_bytes(), 0u);
  for (auto slot : {CacheSet::Slot::ObjectBytes, CacheSet::Slot::SstMetadata, CacheSet::Slot::DecodedRowGroup,
                    CacheSet::Slot::BloomFilter}) {
    EXPECT_EQ(set.entry_count(slot), 0u);
  }
  set.insert_object_bytes(base + "sst/a.parquet", Bytes("bytes"));
  EXPECT_FALSE(set.contains_key(CacheKey::object_bytes(base + "sst/a.parquet")));
  set.insert_object_bytes(base + "sst/c.parquet", Bytes("bytes"));
  EXPECT_TRUE(set.contains_key(CacheKey::object_bytes(base + "sst/c.parquet")));
}

TEST(CacheSet, ZeroRegistryBudgetOverflowsButStillEvicts) {
  CacheSetBudgets b = roomy();
  CacheSet seeded(b);
  seeded.insert_object_bytes("r/sst/a", Bytes("x"));
  ASSERT_TRUE(seeded.contains_key(CacheKey::object_bytes("r/sst/a")));

  b.path_registry = 0;
  CacheSet set(b);
  // Nothing can be registered, so nothing is admitted.
  set.insert_object_bytes("r/sst/a", Bytes("x"));
  EXPECT_FALSE(set.contains_key(CacheKey::object_bytes("r/sst/a")));
  set.retain_live_paths("r/", {"r/sst/a"});
  EXPECT_TRUE(set.overflowed());
  EXPECT_FALSE(set.is_live_path("r/sst/a"));

  // A small registry that overflows on retention still evicts stale keys.
  b.path_registry = 2000;
  CacheSet small(b);
  small.insert_object_bytes("r/sst/a", Bytes("x"));
  ASSERT_TRUE(small.contains_key(CacheKey::object_bytes("r/sst/a")));
  std::vector<std::string> many;
  for (int i = 0; i < 50; ++i) many.push_back("r/sst/" + std::to_string(i));
  small.retain_live_paths("r/", many);
  EXPECT_TRUE(small.overflowed());
  EXPECT_FALSE(small.contains_key(CacheKey::object_bytes("r/sst/a")));
  EXPECT_EQ(small.registered_key_count(), 0u);
}

TEST(CacheSet, EmptyRootsQueueHolds4096) {
  CacheSetBudgets b = roomy();
  b.path_registry = 64 * kMiB;
  CacheSet set(b);
  for (int i = 0; i < 4097; ++i) set.retain_live_paths("root" + std::to_string(i) + "/", {});
  // The oldest empty root was pushed out: its paths are live again.
  EXPECT_TRUE(set.is_live_path("root0/x"));
  EXPECT_FALSE(set.is_live_path("root1/x"));
  EXPECT_FALSE(set.is_live_path("root4096/x"));
  EXPECT_FALSE(set.overflowed());
}

TEST(CacheSet, FullRegistryEvictsUntilTheKeyFits) {
  CacheSetBudgets b = roomy();
  b.path_registry = 3 * (193);  // three one-byte paths
  CacheSet set(b);
  set.insert_object_bytes("a", Bytes("1"));
  set.insert_bloom_filter("b", blob("bloom"), 1);
  set.insert_sst_metadata("c", blob("m"), [](const Blob&) { return 1; });
  ASSERT_EQ(set.registered_key_count(), 3u);
  // A key of two one-byte charges needs two victims, of any kind.
  set.insert_object_bytes(std::string(194, 'd'), Bytes("2"));
  EXPECT_TRUE(set.contains_key(CacheKey::object_bytes(std::string(194, 'd'))));
  EXPECT_EQ(set.registered_key_count(), 2u);
  EXPECT_EQ(set.entry_count(CacheSet::Slot::ObjectBytes) + set.entry_count(CacheSet::Slot::BloomFilter) +
                set.entry_count(CacheSet::Slot::SstMetadata),
            2u);
  // A key larger than the whole registry evicts nothing.
  set.insert_object_bytes(std::string(600, 'e'), Bytes("3"));
  EXPECT_EQ(set.registered_key_count(), 2u);
}

TEST(CacheSet, CacheEvictionUnregistersTheKey) {
  CacheSetBudgets b = roomy();
  b.object_bytes = 2 * (1 + 192 + 10);
  CacheSet set(b);
  for (const char* p : {"a", "b", "c"}) set.insert_object_bytes(p, Bytes(std::string(10, 'x')));
  EXPECT_EQ(set.entry_count(CacheSet::Slot::ObjectBytes), 2u);
  EXPECT_EQ(set.registered_key_count(), 2u);
  EXPECT_FALSE(set.is_registered(CacheKey::object_bytes("a")));
  EXPECT_EQ(set.registered_bytes(), 2 * 193u);
}

TEST(CacheSet, RetentionRacesEvictingInserts) {
  CacheSetBudgets b = roomy();
  b.object_bytes = 20 * (20 + 192 + 8);
  CacheSet set(b);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        const std::string p = "ns/sst/t" + std::to_string(t) + "-" + std::to_string(i % 64);
        set.insert_object_bytes(p, Bytes("12345678"));
        (void)set.get_object_bytes(p);
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> live;
    for (int i = round % 2; i < 64; i += 2) live.push_back("ns/sst/t0-" + std::to_string(i));
    set.retain_live_paths("ns/", live);
  }
  stop = true;
  for (auto& w : writers) w.join();
  // The registry holds exactly the keys of the cached entries.
  size_t cached = 0;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 64; ++i) {
      const CacheKey k = CacheKey::object_bytes("ns/sst/t" + std::to_string(t) + "-" + std::to_string(i));
      const bool in_cache = set.contains_key(k);
      EXPECT_EQ(in_cache, set.is_registered(k)) << k.path();
      cached += in_cache;
    }
  }
  EXPECT_EQ(set.registered_key_count(), cached);
}

TEST(Level0Depth, DeepestGroupOfKindAndScope) {
  Manifest m;
  EXPECT_EQ(level0_depth(m), 0u);
  auto add = [&](SstKind kind, const char* scope, uint32_t level, int n) {
    for (int i = 0; i < n; ++i) {
      SstDescriptor d;
      d.kind = kind;
      d.scope = scope;
      d.level = level;
      m.ssts.push_back(d);
    }
  };
  add(SstKind::Nodes, "Person", 0, 3);
  add(SstKind::Nodes, "City", 0, 2);
  add(SstKind::Nodes, "Person", 1, 4);
  EXPECT_EQ(level0_depth(m), 3u);
  add(SstKind::EdgesFwd, "KNOWS", 0, 2);
  add(SstKind::EdgesInv, "KNOWS", 0, 2);
  EXPECT_EQ(level0_depth(m), 3u);
}

}  // namespace
}  // namespace velk
