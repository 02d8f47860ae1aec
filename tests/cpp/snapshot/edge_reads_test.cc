#include <gtest/gtest.h>

#include <cstdlib>

#include "snapshot/snapshot_fixture.h"
#include "storage/snapshot/edge_point_properties.h"

namespace velk::snapshot_test {
namespace {

std::vector<std::pair<NodeId, NodeId>> ends(const std::vector<EdgeRecord>& edges) {
  std::vector<std::pair<NodeId, NodeId>> out;
  for (const auto& e : edges) out.emplace_back(e.src, e.dst);
  return out;
}

// n = 0x01; partners 0x20 and 0x10 (inserted out of order), a self-loop, a
// deleted edge, another type, and an incoming edge from 0x30.
Fixture graph() {
  Fixture f;
  const NodeId n = id(0x01);
  f.edge(f.committed, "R", n, id(0x20), 1, {{"w", Value::i64(20)}});
  f.edge(f.committed, "R", n, id(0x10), 2, {{"w", Value::i64(10)}});
  f.edge(f.committed, "R", n, n, 3);
  f.edge(f.committed, "R", n, id(0x40), 4);
  f.edge_tomb(f.committed, "R", n, id(0x40), 5);
  f.edge(f.committed, "RX", n, id(0x50), 6);
  f.edge(f.committed, "R", id(0x30), n, 7);
  f.edge(f.committed, "R", id(0x30), id(0x20), 8);
  return f;
}

TEST(Edges, OutAndInAreOrderedByPartnerBytesWithSelfLoopInBoth) {
  Fixture f = graph();
  Snapshot s = f.read();
  const NodeId n = id(0x01);
  auto out = ok(s.out_edges("R", n));
  EXPECT_EQ(ends(out), (std::vector<std::pair<NodeId, NodeId>>{{n, n}, {n, id(0x10)}, {n, id(0x20)}}));
  EXPECT_EQ(out[1].properties, (PropertyMap{{"w", Value::i64(10)}}));
  EXPECT_EQ(out[1].lsn, 2u);
  EXPECT_EQ(out[1].edge_type, "R");
  auto in = ok(s.in_edges("R", n));
  EXPECT_EQ(ends(in), (std::vector<std::pair<NodeId, NodeId>>{{n, n}, {id(0x30), n}}));
  EXPECT_TRUE(ok(s.out_edges("R", id(0x77))).empty());
  EXPECT_TRUE(ok(s.out_edges("Nope", n)).empty());
  EXPECT_TRUE(ok(s.in_edges("R", id(0x40))).empty());
}

TEST(Edges, StagedVersionsOnlyInWriteSnapshotsNewestWins) {
  Fixture f = graph();
  const NodeId n = id(0x01);
  f.edge_tomb(f.staged, "R", n, id(0x10), 9);
  f.edge(f.staged, "R", n, id(0x40), 10, {{"w", Value::i64(40)}});
  f.edge(f.staged, "R", n, id(0x20), 1, {{"w", Value::i64(-1)}});  // older than committed: loses
  EXPECT_EQ(ok(f.read().out_edges("R", n)).size(), 3u);
  auto w = ok(f.write().out_edges("R", n));
  EXPECT_EQ(ends(w), (std::vector<std::pair<NodeId, NodeId>>{{n, n}, {n, id(0x20)}, {n, id(0x40)}}));
  EXPECT_EQ(w[1].properties, (PropertyMap{{"w", Value::i64(20)}}));
  EXPECT_EQ(w[2].properties, (PropertyMap{{"w", Value::i64(40)}}));
  // Incoming sees the same versions from the other end; "RX" stays apart.
  f.edge_tomb(f.staged, "R", id(0x30), n, 11);
  f.edge(f.staged, "R", id(0x60), n, 12, {{"w", Value::i64(60)}});
  f.edge(f.staged, "RX", id(0x70), n, 13);
  EXPECT_EQ(ends(ok(f.read().in_edges("R", n))), (std::vector<std::pair<NodeId, NodeId>>{{n, n}, {id(0x30), n}}));
  auto in = ok(f.write().in_edges("R", n));
  EXPECT_EQ(ends(in), (std::vector<std::pair<NodeId, NodeId>>{{n, n}, {id(0x60), n}}));
  EXPECT_EQ(in[1].properties, (PropertyMap{{"w", Value::i64(60)}}));
  EXPECT_EQ(ends(ok(f.write().in_edges("R", id(0x20)))), (std::vector<std::pair<NodeId, NodeId>>{{n, id(0x20)}, {id(0x30), id(0x20)}}));
}

TEST(Edges, AdjacencySwitchWithoutCacheStillReadsTables) {
  Fixture f = graph();
  ::setenv("VELKDB_ADJACENCY", " ON ", 1);
  auto out = f.read().out_edges("R", id(0x01));
  ::unsetenv("VELKDB_ADJACENCY");
  EXPECT_EQ(ok(std::move(out)).size(), 3u);
}

TEST(ScanEdgeType, SortedBySourceThenDestinationWithCount) {
  Fixture f = graph();
  Snapshot s = f.read();
  const NodeId n = id(0x01);
  auto all = ok(s.scan_edge_type("R"));
  EXPECT_EQ(ends(all), (std::vector<std::pair<NodeId, NodeId>>{
                           {n, n}, {n, id(0x10)}, {n, id(0x20)}, {id(0x30), n}, {id(0x30), id(0x20)}}));
  EXPECT_EQ(ok(s.count_edges_of_type("R")), 5u);
  EXPECT_EQ(ok(s.count_edges_of_type("RX")), 1u);
  EXPECT_TRUE(ok(s.scan_edge_type("Nope")).empty());
  EXPECT_EQ(ok(s.count_edges_of_type("Nope")), 0u);
  // "R" must not pick up the keys of "RX", which sort right after it.
  for (const auto& e : all) EXPECT_EQ(e.edge_type, "R");
}

TEST(ScanEdgeType, CountUsesSingleTableStatisticsWithoutReadingIt) {
  Fixture f;
  SstDescriptor t;
  t.kind = SstKind::EdgesFwd;
  t.scope = "R";
  t.path = "sst/level1/r.csr";
  t.row_count = 10;
  t.kind_specific.value = kind_stats::EdgesStats{};
  std::get<kind_stats::EdgesStats>(t.kind_specific.value).tombstone_count = 3;
  f.manifest->manifest.ssts = {t};
  f.manifest->sst_index = std::make_shared<const SstIndex>(SstIndex::build(f.manifest->manifest));
  EXPECT_EQ(ok(f.read().count_edges_of_type("R")), 7u);
  std::get<kind_stats::EdgesStats>(f.manifest->manifest.ssts[0].kind_specific.value).tombstone_count = 11;
  EXPECT_EQ(ok(f.read().count_edges_of_type("R")), 0u);
}

TEST(SortedPartners, LiveDistinctAscending) {
  Fixture f = graph();
  const NodeId n = id(0x01);
  f.edge(f.staged, "R", n, id(0x10), 20);  // re-upsert: still listed once
  Snapshot s = f.write();
  EXPECT_EQ(ok(s.sorted_partners(n, "R", EdgeDirection::Outgoing, false)),
            (std::vector<NodeId>{n, id(0x10), id(0x20)}));
  EXPECT_EQ(ok(s.sorted_partners(n, "R", EdgeDirection::Incoming, true)), (std::vector<NodeId>{n, id(0x30)}));
  EXPECT_TRUE(ok(s.sorted_partners(id(0x99), "R", EdgeDirection::Outgoing, false)).empty());
}

TEST(EdgePointLookup, BatchAnswersPerKeyInInputOrder) {
  Fixture f = graph();
  const NodeId n = id(0x01);
  f.edge(f.staged, "R", id(0x77), id(0x78), 30, {{"s", Value::boolean(true)}});
  Snapshot w = f.write();
  EXPECT_TRUE(ok(w.batch_edge_point_lookup_via_sst("R", {}, true)).empty());

  std::vector<EdgePointKey> keys{{n, id(0x20)}, {n, id(0x20)}, {n, id(0x40)}, {id(0x77), id(0x78)}, {n, id(0x99)}};
  auto got = ok(w.batch_edge_point_lookup_via_sst("R", keys, true));
  ASSERT_EQ(got.size(), 5u);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0]->properties, (PropertyMap{{"w", Value::i64(20)}}));
  EXPECT_EQ(got[0], got[1]);
  EXPECT_FALSE(got[2]);  // deleted
  ASSERT_TRUE(got[3]);   // staged only
  EXPECT_EQ(got[3]->lsn, 30u);
  EXPECT_FALSE(got[4]);
  // Keys out of order: the answers still follow the request.
  const std::vector<EdgePointKey> reversed(keys.rbegin(), keys.rend());
  auto back = ok(w.batch_edge_point_lookup_via_sst("R", reversed, true));
  ASSERT_EQ(back.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(back[i], got[got.size() - 1 - i]) << i;

  auto bare = ok(w.batch_edge_point_lookup_via_sst("R", keys, false));
  EXPECT_TRUE(bare[0]->properties.empty());
  EXPECT_EQ(bare[0]->lsn, 1u);
  EXPECT_TRUE(ok(w.edge_point_lookup("R", n, n)));
  EXPECT_FALSE(ok(w.edge_point_lookup("R", n, id(0x40))));
  EXPECT_FALSE(ok(f.read().lookup_edge("R", id(0x77), id(0x78))));
}

TEST(EdgePointLookup, StagedWinsEqualLsnAndBadPayloadFailsOnlyWithProperties) {
  Fixture f;
  f.edge(f.committed, "R", id(1), id(2), 5, {{"v", Value::i64(1)}});
  f.edge(f.staged, "R", id(1), id(2), 5, {{"v", Value::i64(2)}});
  f.committed.insert(MemKey::edge("R", id(3), id(4)), 6, std::make_shared<const std::string>("[[["));
  Snapshot w = f.write();
  EXPECT_EQ(ok(w.lookup_edge("R", id(1), id(2)))->properties, (PropertyMap{{"v", Value::i64(2)}}));
  EXPECT_TRUE(ok(w.edge_point_lookup("R", id(3), id(4))));
  EXPECT_FALSE(w.lookup_edge("R", id(3), id(4)).has_value());
  EXPECT_FALSE(w.out_edges("R", id(3)).has_value());
}

TEST(EdgeTypeNames, DeclaredTombstonedAndInverseOnlyTypesAreListed) {
  Fixture f;
  f.manifest->manifest.schema.edge_types["DECLARED"] = EdgeTypeDef{"DECLARED", "A", "B", {}};
  f.edge_tomb(f.committed, "GONE", id(1), id(2), 3);
  SstDescriptor inv;
  inv.kind = SstKind::EdgesInv;
  inv.scope = "INV";
  f.manifest->manifest.ssts = {inv};
  EXPECT_EQ(ok(f.read().edge_type_names()), (std::vector<std::string>{"DECLARED", "GONE", "INV"}));
}

TEST(EdgePointProperties, ObjectThenWhitespaceOnly) {
  auto m = edge_point_properties_from_json("{\"a\":1}\n\t ");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (PropertyMap{{"a", Value::i64(1)}}));
  EXPECT_TRUE(edge_point_properties_from_json("{}")->empty());
  auto two = edge_point_properties_from_json("{} {}");
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().to_string().find("trailing characters"), std::string::npos);
  EXPECT_EQ(edge_point_properties_error(two.error()).to_string(),
            "invariant violation: edge-point properties decode: " + two.error().to_string());
}

}  // namespace
}  // namespace velk::snapshot_test
