// Tables a flush builds, uploaded and listed in a manifest, answer every
// snapshot read as the memtable they came from did.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "flush_test_util.h"
#include "snapshot/snapshot_fixture.h"
#include "storage/manifest_store/sst_index.h"

namespace velk {
namespace {

using snapshot_test::Fixture;
using snapshot_test::id;
using snapshot_test::ok;

const std::vector<std::string> kLabels = {"A", "B", "C"};
const std::vector<std::string> kTypes = {"KNOWS", "LIKES/x"};

// Noise that no codec shrinks much, to push a table past the size at which
// its writer keeps a bloom filter.
std::string noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (char& c : s) c = static_cast<char>('!' + rng() % 90);
  return s;
}

Schema schema() {
  Schema s;
  s.labels["A"] = LabelDef{"A", {{"age", DataTypeKind::Int64, true}, {"name", DataTypeKind::Utf8, true}}};
  s.edge_types["KNOWS"] = EdgeTypeDef{"KNOWS", "A", "A", {{"since", DataTypeKind::Int64, true}}};
  return s;
}

struct Answers {
  std::vector<std::optional<StoredNode>> nodes;
  std::vector<std::vector<StoredNode>> scans;
  std::vector<std::vector<EdgeRecord>> edges;
  std::vector<std::optional<EdgeRecord>> points;
  std::vector<std::vector<StoredNode>> by_property;
  std::vector<uint64_t> counts;
  bool operator==(const Answers&) const = default;
};

Answers read_all(const Snapshot& s, const std::vector<NodeId>& ids) {
  Answers a;
  for (const NodeId& n : ids) a.nodes.push_back(ok(s.lookup_node_by_id(n)));
  const std::vector<std::string> projection = {"age", "name"};
  for (const char* label : {"A", "B", "C", ""}) {
    a.scans.push_back(ok(s.scan_label(label)));
    a.scans.push_back(ok(s.read_projected_node_properties(label, {}, projection, 100)));
    a.counts.push_back(ok(s.count_nodes(std::string_view(label))));
  }
  for (const char* text : {"ann", "new", "old", "zzz"}) {
    a.by_property.push_back(ok(s.lookup_nodes_by_property("A", "name", text)));
    a.by_property.push_back(ok(s.lookup_nodes_by_property("", "name", text)));
    a.by_property.push_back(ok(s.lookup_nodes_by_property("A", "age", text)));
  }
  for (const std::string& t : kTypes) {
    for (const NodeId& n : ids) {
      a.edges.push_back(ok(s.out_edges(t, n)));
      a.edges.push_back(ok(s.in_edges(t, n)));
      for (const NodeId& m : ids) a.points.push_back(ok(s.lookup_edge(t, n, m)));
    }
  }
  return a;
}

// Member by member, so a failure names the read that differs.
void expect_same(const Answers& got, const Answers& want) {
  EXPECT_EQ(got.nodes, want.nodes);
  EXPECT_EQ(got.scans, want.scans);
  EXPECT_EQ(got.counts, want.counts);
  EXPECT_EQ(got.by_property, want.by_property);
  EXPECT_EQ(got.edges, want.edges);
  EXPECT_EQ(got.points, want.points);
}

void list(Fixture& f, std::vector<SstDescriptor> ssts) {
  f.manifest->manifest.ssts = std::move(ssts);
  f.manifest->manifest.schema = schema();
  f.manifest->sst_index = std::make_shared<const SstIndex>(SstIndex::build(f.manifest->manifest));
}

// Flushes `mem` into tables stored in `f`'s store and returns their records.
std::vector<SstDescriptor> flush(const MemtableMap& mem, Fixture& f) {
  FlushBuildInput in = flush_test::input_of(mem, f.store, schema(), kLabels);
  auto tables = flush_test::ok(build_flush_tables(in));
  std::vector<SstDescriptor> out;
  for (const FlushedSst& t : tables) out.push_back(t.descriptor);
  flush_test::upload_all(*f.store.store, tables);
  return out;
}

TEST(FlushRoundTrip, TablesAnswerAsTheMemtableDid) {
  std::vector<NodeId> ids;
  for (uint8_t i = 1; i <= 12; ++i) ids.push_back(id(i, i));

  // Tables of two flushes read through one manifest; the second overwrites
  // and deletes some of the first's nodes and edges.
  Fixture f;
  f.node(f.committed, ids[0], 1, {0}, PropertyMap{{"age", Value::i64(30)}, {"name", Value::str("ann")}});
  f.node(f.committed, ids[1], 2, {0, 1}, PropertyMap{{"age", Value::str("old")}, {"blob", Value::str(noise(400000, 1))}});
  f.node(f.committed, ids[2], 3, {1}, PropertyMap{{"tags", Value::list({Value::str("x"), Value::i64(2)})}});
  f.node(f.committed, ids[3], 4, {2});
  f.node(f.committed, ids[4], 5, {0}, PropertyMap{{"age", Value::i64(50)}});
  f.node(f.committed, ids[5], 6, {}, PropertyMap{{"free", Value::boolean(true)}});
  f.tomb(f.committed, ids[6], 7);
  f.edge(f.committed, "KNOWS", ids[0], ids[1], 8, PropertyMap{{"since", Value::i64(2001)}, {"w", Value::f64(1.5)}});
  f.edge(f.committed, "KNOWS", ids[0], ids[2], 9);
  f.edge(f.committed, "KNOWS", ids[1], ids[0], 10, PropertyMap{{"since", Value::str("text")}});
  f.edge(f.committed, "KNOWS", ids[3], ids[0], 11, PropertyMap{{"big", Value::str(noise(400000, 2))}});
  f.edge(f.committed, "LIKES/x", ids[2], ids[2], 12, PropertyMap{{"n", Value::i64(1)}});
  f.edge(f.committed, "LIKES/x", ids[4], ids[0], 13);
  f.edge_tomb(f.committed, "LIKES/x", ids[5], ids[0], 14);

  Fixture second;
  second.node(second.committed, ids[0], 20, {0}, PropertyMap{{"age", Value::i64(31)}});
  second.tomb(second.committed, ids[1], 21);
  second.node(second.committed, ids[6], 22, {1}, PropertyMap{{"back", Value::boolean(false)}});
  second.node(second.committed, ids[7], 23, {2}, PropertyMap{{"name", Value::str("new")}});
  second.edge_tomb(second.committed, "KNOWS", ids[0], ids[2], 24);
  second.edge(second.committed, "KNOWS", ids[0], ids[1], 25, PropertyMap{{"since", Value::i64(2002)}});
  second.edge(second.committed, "LIKES/x", ids[7], ids[4], 26);

  // Expected: the first flush's tables under the second memtable.
  Fixture expected;
  expected.store = f.store;
  std::vector<SstDescriptor> first = flush(f.committed, expected);
  list(expected, first);
  expected.committed = second.committed;
  const Answers want = read_all(expected.read(), ids);

  // The first flush's memtable alone reads the same through its tables.
  Fixture only_first;
  only_first.store = f.store;
  list(only_first, first);
  expect_same(read_all(only_first.read(), ids), read_all(f.read(), ids));

  Fixture got;
  got.store = f.store;
  std::vector<SstDescriptor> all = first;
  for (SstDescriptor& d : flush(second.committed, got)) all.push_back(std::move(d));
  list(got, all);
  expect_same(read_all(got.read(), ids), want);

  // The large rows gave the first flush's Nodes and forward KNOWS tables
  // their bloom sidecars, which the reads above consulted.
  ASSERT_TRUE(first[0].bloom && first[1].bloom);
  EXPECT_EQ(first[0].bloom->path, "sst/level0/" + first[0].id.to_string() + "-nodes-.bloom");
  EXPECT_EQ(first[1].bloom->path, "sst/level0/" + first[1].id.to_string() + "-edges-fwd-KNOWS.bloom");
  for (const SstDescriptor& d : {first[0], first[1]}) {
    EXPECT_EQ(d.bloom->size_bytes, 36u + 32u * d.bloom->block_count);
    EXPECT_EQ(d.bloom->bits_per_key, 10);
  }
  EXPECT_EQ(first[0].bloom->key_count, 7u);
  // Sanity: the answers are not all empty.
  EXPECT_TRUE(want.nodes[0].has_value());
  EXPECT_FALSE(want.nodes[1].has_value());
}

// A committed row the property pages cannot hold (a property name past
// their limit) must not block the flush: the table goes without pages and
// reads come from the Parquet file.
TEST(FlushRoundTrip, RowBeyondThePagesLimitsLeavesTheTableWithoutPages) {
  std::vector<NodeId> ids = {id(1, 1), id(2, 2), id(3, 3)};
  Fixture f;
  f.node(f.committed, ids[0], 1, {0}, PropertyMap{{"age", Value::i64(3)}, {"name", Value::str("a")}});
  f.node(f.committed, ids[1], 2, {0}, PropertyMap{{std::string(1100, 'n'), Value::i64(1)}});
  f.tomb(f.committed, ids[2], 3);

  Fixture got;
  got.store = f.store;
  std::vector<SstDescriptor> tables = flush(f.committed, got);
  ASSERT_EQ(tables.size(), 1u);
  ASSERT_TRUE(tables[0].node_locator);
  EXPECT_FALSE(tables[0].node_locator->property_pages);
  list(got, tables);
  EXPECT_EQ(read_all(got.read(), ids), read_all(f.read(), ids));
}

}  // namespace
}  // namespace velk
