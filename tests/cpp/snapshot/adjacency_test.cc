#include <gtest/gtest.h>

#include "snapshot/snapshot_fixture.h"
#include "storage/snapshot/adjacency_cache.h"
#include "storage/sst/edges/csr_adjacency.h"

namespace velk::snapshot_test {
namespace {

struct Edge {
  NodeId key;
  NodeId partner;
  uint64_t lsn;
  bool tombstone;
};

CsrAdjacency build(const std::vector<std::vector<Edge>>& tables, uint64_t max_edges = adjacency::kMaxEdges) {
  adjacency::AdjacencyBuilder b;
  for (const auto& t : tables) {
    for (const auto& e : t) b.add(e.key, e.partner, e.lsn, e.tombstone);
    b.end_table();
  }
  return ok(b.finish("R", 5, EdgeDirection::Outgoing, max_edges));
}

TEST(CsrBuild, NewestLsnWinsEqualKeepsFirstTableTombstonesListed) {
  const NodeId a = id(0x01), b = id(0x02), hi = id(0xff);
  CsrAdjacency adj = build({
      {{a, id(0x30), 7, false}, {a, id(0x40), 4, false}, {b, id(0x10), 3, true}, {hi, id(0xf0), 1, false}},
      // Listed out of order on purpose; equal LSN 4 on (a, 0x40) loses to the first table.
      {{hi, id(0x01), 2, false}, {a, id(0x30), 9, true}, {a, id(0x40), 4, true}, {a, id(0x20), 1, false}},
  });
  ASSERT_EQ(adj.node_ids, (std::vector<NodeId>{a, b, hi}));
  EXPECT_EQ(adj.row_offsets, (std::vector<uint32_t>{0, 3, 4, 6}));
  auto na = *adj.neighbors(a);
  EXPECT_EQ(std::vector<NodeId>(na.partners.begin(), na.partners.end()),
            (std::vector<NodeId>{id(0x20), id(0x30), id(0x40)}));
  EXPECT_EQ(std::vector<uint64_t>(na.lsns.begin(), na.lsns.end()), (std::vector<uint64_t>{1, 9, 4}));
  EXPECT_EQ(std::vector<uint8_t>(na.tombstones.begin(), na.tombstones.end()), (std::vector<uint8_t>{0, 1, 0}));
  // A node whose only edge is tombstoned is still listed.
  auto nb = *adj.neighbors(b);
  ASSERT_EQ(nb.partners.size(), 1u);
  EXPECT_EQ(nb.tombstones[0], 1);
  auto nh = *adj.neighbors(hi);
  EXPECT_EQ(nh.partners[0], id(0x01));
  EXPECT_FALSE(adj.neighbors(id(0x03)));
  EXPECT_EQ(adj.manifest_version, 5u);
}

TEST(CsrBuild, EmptyAndOverTheOffsetLimit) {
  CsrAdjacency empty = build({});
  EXPECT_TRUE(empty.node_ids.empty());
  EXPECT_EQ(empty.row_offsets, (std::vector<uint32_t>{0}));
  EXPECT_FALSE(empty.neighbors(id(0x01)));

  adjacency::AdjacencyBuilder b;
  for (uint8_t i = 0; i < 4; ++i) b.add(id(0x01), id(i), 1, false);
  auto r = b.finish("R", 1, EdgeDirection::Outgoing, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invariant violation: adjacency edge count exceeds u32");
}

AdjacencyKey key(uint64_t version, std::string type, std::string ns = "ns", uint64_t store = 1) {
  return AdjacencyKey{std::make_shared<const std::string>(std::move(ns)), store, version, std::move(type),
                      EdgeDirection::Outgoing};
}

AdjacencyCache::Build one_edge(int* calls) {
  return [calls]() -> StorageResult<CsrAdjacency> {
    ++*calls;
    adjacency::AdjacencyBuilder b;
    b.add(id(0x01), id(0x02), 1, false);
    return b.finish("T", 1, EdgeDirection::Outgoing);
  };
}

TEST(AdjacencyCacheTest, BudgetBelowChargeNeverCaches) {
  int calls = 0;
  AdjacencyCache cache(100);
  for (int i = 0; i < 3; ++i) {
    auto a = ok(cache.get_or_build(key(1, "T"), one_edge(&calls)));
    EXPECT_TRUE(a->neighbors(id(0x01)));
  }
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(cache.counters().misses.load(), 3u);
  EXPECT_EQ(cache.counters().builds.load(), 3u);
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_EQ(cache.used_bytes(), 0u);
}

TEST(AdjacencyCacheTest, EvictsOldestVersionThenSmallestTypeAndKeepsStoresApart) {
  int calls = 0;
  // The charge of one small entry, to size a budget of exactly two.
  auto sample = ok(one_edge(&calls)());
  const uint64_t charge = AdjacencyCache::charge(key(5, "KNOWS"), sample);
  {
    AdjacencyCache cache(2 * charge);
    ASSERT_TRUE(cache.get_or_build(key(5, "KNOWS"), one_edge(&calls)));
    ASSERT_TRUE(cache.get_or_build(key(5, "LIKES"), one_edge(&calls)));
    ASSERT_TRUE(cache.get_or_build(key(5, "MEETS"), one_edge(&calls)));
    EXPECT_FALSE(cache.contains(key(5, "KNOWS")));
    EXPECT_TRUE(cache.contains(key(5, "LIKES")));
    EXPECT_EQ(cache.counters().evictions.load(), 1u);
    EXPECT_EQ(cache.used_bytes(), 2 * charge);
  }
  {
    AdjacencyCache cache(2 * charge);
    ASSERT_TRUE(cache.get_or_build(key(5, "KNOWS"), one_edge(&calls)));
    ASSERT_TRUE(cache.get_or_build(key(4, "LIKES"), one_edge(&calls)));
    ASSERT_TRUE(cache.get_or_build(key(5, "MEETS"), one_edge(&calls)));
    EXPECT_FALSE(cache.contains(key(4, "LIKES")));
    EXPECT_TRUE(cache.contains(key(5, "KNOWS")));
  }
  {
    AdjacencyCache cache(1 << 20);
    const int before = calls;
    ASSERT_TRUE(cache.get_or_build(key(5, "T", "x", 1), one_edge(&calls)));
    ASSERT_TRUE(cache.get_or_build(key(5, "T", "x", 1), one_edge(&calls)));
    ASSERT_TRUE(cache.get_or_build(key(5, "T", "x", 2), one_edge(&calls)));
    EXPECT_EQ(calls - before, 2);
    EXPECT_EQ(cache.entry_count(), 2u);
    EXPECT_EQ(cache.counters().hits.load(), 1u);
  }
}

TEST(AdjacencyCacheTest, FailedBuildCachesNothing) {
  AdjacencyCache cache(1 << 20);
  auto r = cache.get_or_build(key(1, "T"), [] { return StorageResult<CsrAdjacency>(std::unexpected(StorageError::invariant("boom"))); });
  ASSERT_FALSE(r);
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_EQ(cache.counters().builds.load(), 0u);
}

}  // namespace
}  // namespace velk::snapshot_test
