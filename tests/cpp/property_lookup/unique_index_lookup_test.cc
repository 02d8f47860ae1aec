// Lookups through the writer's unique index on write snapshots: the first
// question of a constraint fills its table from one scan, later ones answer
// from the table alone.

#include <gtest/gtest.h>

#include <cmath>

#include "snapshot/snapshot_fixture.h"

namespace velk::snapshot_test {
namespace {

using Ids = std::vector<NodeId>;

struct UniqueLookupTest : ::testing::Test {
  Fixture f;
  std::shared_ptr<UniqueIndex> index = std::make_shared<UniqueIndex>();

  UniqueLookupTest() {
    f.node(f.committed, id(1), 1, {0}, {{"email", Value::str("a@x")}});
    f.node(f.committed, id(2), 2, {0}, {{"email", Value::str("b@x")}});
    f.node(f.committed, id(3), 3, {1}, {{"email", Value::str("c@x")}});
    f.node(f.committed, id(4), 4, {0}, {{"email", Value::i64(5)}});
    // A staged node write: the write capture carries the unique index.
    f.node(f.staged, id(5), 5, {0}, {{"email", Value::str("e@x")}});
    f.node_staged = true;
  }

  Snapshot write_snapshot() const {
    SnapshotSource s = f.source();
    s.unique_index = index;
    return Snapshot::capture_for_write(s);
  }

  std::optional<Ids> lookup(const Snapshot& snap, std::string_view label, const Value& v) {
    return ok(snap.unique_index_lookup(label, "email", v));
  }
};

TEST_F(UniqueLookupTest, FillsOnceThenAnswersFromTheTable) {
  const Snapshot snap = write_snapshot();
  ASSERT_TRUE(snap.unique_index());
  EXPECT_EQ(lookup(snap, "A", Value::str("a@x")), Ids{id(1)});
  ASSERT_TRUE(index->has_table({"A", {"email"}}));
  EXPECT_TRUE(index->table({"A", {"email"}})->complete());

  // A node the index never saw: a later snapshot holds it, but the complete
  // table answers without scanning again.
  f.node(f.committed, id(6), 6, {0}, {{"email", Value::str("f@x")}});
  const Snapshot later = write_snapshot();
  EXPECT_EQ(lookup(later, "A", Value::str("f@x")), Ids{});
  // Staged nodes count; other labels and other types do not.
  EXPECT_EQ(lookup(later, "A", Value::str("e@x")), Ids{id(5)});
  EXPECT_EQ(lookup(later, "A", Value::str("c@x")), Ids{});
  EXPECT_EQ(lookup(later, "A", Value::str("5")), Ids{});
  EXPECT_EQ(lookup(later, "A", Value::i64(5)), Ids{id(4)});
}

TEST_F(UniqueLookupTest, NoAnswerWithoutTheIndexOrForUnkeyableValues) {
  EXPECT_EQ(lookup(f.read(), "A", Value::str("a@x")), std::nullopt);
  f.node_staged = false;  // nothing staged: no unique index either
  EXPECT_EQ(lookup(write_snapshot(), "A", Value::str("a@x")), std::nullopt);
  EXPECT_FALSE(index->has_table({"A", {"email"}}));

  f.node_staged = true;
  const Snapshot snap = write_snapshot();
  ASSERT_TRUE(lookup(snap, "A", Value::str("a@x")).has_value());
  for (const Value& v : {Value::null(), Value::f64(std::nan("")), Value::list({Value::i64(1)}),
                         Value::map({{"k", Value::i64(1)}}), Value::vec({1.0f})}) {
    EXPECT_EQ(lookup(snap, "A", v), std::nullopt) << v.fmt_debug();
  }
}

TEST_F(UniqueLookupTest, SharedValuesAndTheEmptyLabel) {
  // Data written before the constraint existed may already break it.
  f.node(f.committed, id(7), 7, {1}, {{"email", Value::str("a@x")}});
  f.node(f.committed, id(8), 8, {0}, {{"email", Value::str("b@x")}});
  const Snapshot snap = write_snapshot();
  EXPECT_EQ(lookup(snap, "A", Value::str("b@x")), (Ids{id(2), id(8)}));
  // The empty label fills its own constraint from every node.
  EXPECT_EQ(lookup(snap, "", Value::str("a@x")), (Ids{id(1), id(7)}));
  EXPECT_EQ(lookup(snap, "", Value::str("c@x")), Ids{id(3)});
}

TEST_F(UniqueLookupTest, FillingWhileStagedGoesWithTheBatch) {
  EXPECT_EQ(lookup(write_snapshot(), "A", Value::str("e@x")), Ids{id(5)});
  EXPECT_EQ(index->journal_size(), 1u);
  index->rollback();
  EXPECT_FALSE(index->has_table({"A", {"email"}}));
}

TEST_F(UniqueLookupTest, IndexOnlyLookupsFillTheTableToo) {
  // The constraint's table answers the index-only lookups once one scan has
  // filled it, so a later node it never saw stays unseen (as above).
  f.manifest->manifest.schema.labels["A"] =
      LabelDef{"A", {{"email", DataTypeKind::Utf8, true, true, false}, {"n", DataTypeKind::Utf8, true, false, true}}};
  const Snapshot snap = write_snapshot();
  auto by_value = ok(snap.indexed_node_ids_by_property_value("A", "email", Value::str("b@x"), std::nullopt));
  EXPECT_EQ(by_value.kind, IndexedNodeIds::Kind::Ids);
  EXPECT_EQ(by_value.ids, Ids{id(2)});
  EXPECT_TRUE(index->has_table({"A", {"email"}}));

  f.node(f.committed, id(6), 6, {0}, {{"email", Value::str("f@x")}, {"n", Value::str("q")}});
  f.node(f.committed, id(7), 7, {0}, {{"email", Value::str("g@x")}, {"n", Value::str("q")}});
  f.manifest->manifest.schema.indexes.push_back(IndexDef{"pair", "A", {"n", "email"}});
  const Snapshot later = write_snapshot();
  EXPECT_EQ(ok(later.indexed_node_ids_by_property_value("A", "email", Value::str("f@x"), std::nullopt)).ids, Ids{});
  // A tuple fills its own table over the sorted property names.
  const std::vector<std::string> props = {"n", "email"};
  const std::vector<Value> values = {Value::str("q"), Value::str("g@x")};
  auto tuple = ok(later.indexed_node_ids_by_property_tuple("A", props, values));
  ASSERT_TRUE(tuple.has_value());
  EXPECT_EQ(*tuple, Ids{id(7)});
  EXPECT_TRUE(index->has_table({"A", {"email", "n"}}));
}

}  // namespace
}  // namespace velk::snapshot_test
