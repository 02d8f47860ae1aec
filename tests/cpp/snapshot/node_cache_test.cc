#include <gtest/gtest.h>

#include <cstdlib>

#include "snapshot/snapshot_fixture.h"
#include "storage/cache/node_cache.h"

namespace velk::snapshot_test {
namespace {

TEST(SnapshotCacheBudget, ParsesSetValuesAndDefaultsOnlyWhenUnset) {
  const uint64_t gib = 1073741824;
  struct Case {
    std::optional<std::string> raw;
    uint64_t cache_max;
    uint64_t want;
  } cases[] = {
      {std::nullopt, gib, 1048576},
      {std::nullopt, 33554432, 524288},
      {std::nullopt, 64000000, 1000000},
      {"4096", gib, 4096},
      {" 4096 ", gib, 4096},
      {"\xe3\x80\x80" "4096\t", gib, 4096},  // ideographic space
      {"+4096", gib, 4096},
      {"", gib, 0},
      {"   ", gib, 0},
      {"+", gib, 0},
      {"-", gib, 0},
      {"-5", gib, 0},
      {"4k", gib, 0},
      {"0x10", gib, 0},
      {"++1", gib, 0},
      {"\xff" "1", gib, 0},
      {"18446744073709551615", gib, 18446744073709551615ull},
      {"18446744073709551616", gib, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_snapshot_cache_budget(c.raw, c.cache_max), c.want) << (c.raw ? *c.raw : "<unset>");
  }
}

TEST(SnapshotCacheBudget, ReadAgainForEverySnapshot) {
  Fixture f;
  ::unsetenv(kSnapshotNodeCacheBudgetVar);
  ::unsetenv("VELKDB_CACHE_MAX_BYTES");
  Snapshot first = f.read();
  ::setenv(kSnapshotNodeCacheBudgetVar, "4096", 1);
  ::setenv(kSnapshotEdgeReaderCacheBudgetVar, "-5", 1);
  Snapshot second = f.read();
  ::unsetenv(kSnapshotNodeCacheBudgetVar);
  ::unsetenv(kSnapshotEdgeReaderCacheBudgetVar);
  EXPECT_EQ(first.node_cache().budget_bytes(), 1048576u);
  EXPECT_EQ(second.node_cache().budget_bytes(), 4096u);
  EXPECT_EQ(second.reader_cache_limits().edge_reader_bytes, 0u);
  EXPECT_EQ(second.reader_cache_limits().row_group_bytes, 1048576u);
}

auto ns(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

StoredNode person(const NodeId& n) { return StoredNode{n, {"Person"}, {}, 1, 0}; }

TEST(NodeCache, ChargesFollowTheDeclaredSizes) {
  auto space = ns("ns");
  EXPECT_EQ(node_cache_charge(NodeCacheKey(space, 1, "Person", id(1)), std::nullopt), 430u);
  EXPECT_EQ(node_cache_charge(NodeCacheKey(space, 1, "Person", id(1)), person(id(1))), 708u);
  StoredNode with_props = person(id(1));
  with_props.properties.insert("s", Value::str("abcd"));          // 1 + (32 + 4) + 96
  with_props.properties.insert("v", Value::vec({1.0f, 2.0f}));    // 1 + (32 + 8) + 96
  EXPECT_EQ(node_cache_charge(NodeCacheKey(space, 1, "Person", id(1)), with_props), 708u + 133 + 137);
  EXPECT_EQ(node_cache_value_charge(Value::list({Value::i64(1), Value::str("xy")})), 32u + 64 + 32 + 34);
}

TEST(NodeCache, ZeroBudgetCountsInsertsButKeepsNothing) {
  NodeCache c(0);
  NodeCacheKey k(ns("ns"), 1, "", id(1));
  c.insert(k, person(id(1)));
  EXPECT_FALSE(c.get(k).hit);
  EXPECT_EQ(c.counters().inserts.load(), 1u);
  EXPECT_EQ(c.counters().misses.load(), 1u);
  EXPECT_EQ(c.entry_count(), 0u);
}

TEST(NodeCache, KeysSeparateLabelsAndAbsenceIsAHit) {
  NodeCache c(1 << 20);
  c.insert(NodeCacheKey(ns("ns"), 1, "A", id(1)), std::nullopt);
  auto a = c.get(NodeCacheKey(ns("ns"), 1, "A", id(1)));  // equal text, different share
  EXPECT_TRUE(a.hit);
  EXPECT_FALSE(a.node);
  EXPECT_FALSE(c.get(NodeCacheKey(ns("ns"), 1, "B", id(1))).hit);
  EXPECT_FALSE(c.get(NodeCacheKey(ns("ns"), 2, "A", id(1))).hit);
  EXPECT_FALSE(c.get(NodeCacheKey(ns("other"), 1, "A", id(1))).hit);
}

TEST(NodeCache, EvictsOlderGenerationsFirstThenInsertionOrder) {
  auto space = ns("ns");
  const uint64_t each = node_cache_charge(NodeCacheKey(space, 1, "", id(1)), std::nullopt);
  NodeCache c(3 * each);
  c.insert(NodeCacheKey(space, 2, "", id(1)), std::nullopt);  // newer generation, inserted first
  c.insert(NodeCacheKey(space, 1, "", id(2)), std::nullopt);
  c.insert(NodeCacheKey(space, 1, "", id(3)), std::nullopt);
  c.insert(NodeCacheKey(space, 2, "", id(4)), std::nullopt);  // evicts gen 1 id 2
  EXPECT_FALSE(c.get(NodeCacheKey(space, 1, "", id(2))).hit);
  EXPECT_TRUE(c.get(NodeCacheKey(space, 1, "", id(3))).hit);
  c.insert(NodeCacheKey(space, 2, "", id(5)), std::nullopt);  // evicts gen 1 id 3
  EXPECT_FALSE(c.get(NodeCacheKey(space, 1, "", id(3))).hit);
  EXPECT_TRUE(c.get(NodeCacheKey(space, 2, "", id(1))).hit);
  EXPECT_EQ(c.counters().evictions.load(), 2u);
  EXPECT_EQ(c.used_bytes(), 3 * each);
}

TEST(NodeCache, ReinsertReplacesAndMovesToTheBack) {
  auto space = ns("ns");
  const uint64_t each = node_cache_charge(NodeCacheKey(space, 1, "", id(1)), std::nullopt);
  NodeCache c(2 * each);
  c.insert(NodeCacheKey(space, 1, "", id(1)), std::nullopt);
  c.insert(NodeCacheKey(space, 1, "", id(2)), std::nullopt);
  c.insert(NodeCacheKey(space, 1, "", id(1)), std::nullopt);  // id 1 now newest
  EXPECT_EQ(c.used_bytes(), 2 * each);
  c.insert(NodeCacheKey(space, 1, "", id(3)), std::nullopt);
  EXPECT_FALSE(c.get(NodeCacheKey(space, 1, "", id(2))).hit);
  EXPECT_TRUE(c.get(NodeCacheKey(space, 1, "", id(1))).hit);
}

TEST(NodeCache, EntryOfExactlyTheBudgetEvictsAllOneByteMoreEvictsNothing) {
  auto space = ns("ns");
  const uint64_t small = node_cache_charge(NodeCacheKey(space, 1, "", id(1)), std::nullopt);
  const uint64_t big = node_cache_charge(NodeCacheKey(space, 1, "", id(9)), person(id(9)));
  {
    NodeCache c(big);
    c.insert(NodeCacheKey(space, 1, "", id(1)), std::nullopt);
    c.insert(NodeCacheKey(space, 1, "", id(9)), person(id(9)));
    EXPECT_FALSE(c.get(NodeCacheKey(space, 1, "", id(1))).hit);
    EXPECT_EQ(c.get(NodeCacheKey(space, 1, "", id(9))).node, person(id(9)));
  }
  {
    NodeCache c(big - 1);
    ASSERT_LE(small, big - 1);
    c.insert(NodeCacheKey(space, 1, "", id(1)), std::nullopt);
    c.insert(NodeCacheKey(space, 1, "", id(9)), person(id(9)));
    EXPECT_TRUE(c.get(NodeCacheKey(space, 1, "", id(1))).hit);
    EXPECT_FALSE(c.get(NodeCacheKey(space, 1, "", id(9))).hit);
    EXPECT_EQ(c.counters().evictions.load(), 0u);
  }
}

TEST(NodeCache, GetManyCountsOncePerKeyAndNothingForNoKeys) {
  NodeCache c(1 << 20);
  auto space = ns("ns");
  c.insert(NodeCacheKey(space, 1, "", id(1)), person(id(1)));
  EXPECT_TRUE(c.get_many({}).empty());
  EXPECT_EQ(c.counters().hits.load() + c.counters().misses.load(), 0u);
  std::vector<NodeCacheKey> keys{NodeCacheKey(space, 1, "", id(1)), NodeCacheKey(space, 1, "", id(2))};
  auto got = c.get_many(keys);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].node, person(id(1)));
  EXPECT_FALSE(got[1].hit);
  EXPECT_EQ(c.counters().hits.load(), 1u);
  EXPECT_EQ(c.counters().misses.load(), 1u);
}

}  // namespace
}  // namespace velk::snapshot_test
