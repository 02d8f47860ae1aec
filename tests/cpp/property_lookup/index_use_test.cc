// The lookups answer from the indexes when they can: only candidates are
// loaded, and the windows, limits and candidate caps of the index-only ids
// behave as promised.

#include <gtest/gtest.h>

#include "index_fixture.h"
#include "storage/index/composite_index_key.h"

namespace velk::property_test {
namespace {

using snapshot_test::ok;
using snapshot_test::TablePlan;
using snapshot_test::TableRow;

PropertyMap named(std::string name, std::string tag = "t") {
  return PropertyMap{{"name", Value::str(std::move(name))}, {"tag", Value::str(std::move(tag))}};
}

Postings name_postings(const std::vector<TableRow>& rows) {
  Postings p;
  for (const auto& r : rows) p[*r.properties->get("name")->as_str()].push_back(r.id);
  return p;
}

Postings tuple_postings(const std::vector<TableRow>& rows) {
  Postings p;
  for (const auto& r : rows) {
    const Value* tuple[2] = {r.properties->get("name"), r.properties->get("tag")};
    p[*composite_index_key(tuple)].push_back(r.id);
  }
  return p;
}

class IndexUse : public ::testing::Test {
 protected:
  test::SpoolDir spool_;
  TableStore ts{true};

  void SetUp() override {
    auto& schema = ts.f.manifest->manifest.schema;
    schema.labels["A"] = LabelDef{"A", {{"name", DataTypeKind::Utf8, true, false, true}}};
    schema.indexes.push_back(IndexDef{"nt", "A", {"name", "tag"}});
  }

  // A table of label A with equality and composite indexes in `state`.
  size_t table(std::vector<TableRow> rows, IndexState state) {
    ts.add(TablePlan{"A", rows});
    const size_t at = ts.f.manifest->manifest.ssts.size() - 1;
    add_equality(ts, at, "name", state, name_postings(rows));
    if (state != IndexState::None) {
      auto& d = ts.f.manifest->manifest.ssts[at];
      Placed p = place(ts, fmt::format("sst/level0/c{}", at), IndexState::Paged, tuple_postings(rows), false);
      d.composite_equality_indices.push_back(
          CompositeEqualityIndexDescriptor{{"name", "tag"}, p.path, p.size, p.count, true, {}, IndexFormat::PagedV1, {}, false});
    }
    ts.f.manifest->sst_index = std::make_shared<const SstIndex>(SstIndex::build(ts.f.manifest->manifest));
    return at;
  }
  // Makes every read of the table's nodes fail: a lookup that still
  // succeeds never scanned it.
  void lose_table(size_t at) {
    const auto& d = ts.f.manifest->manifest.ssts[at];
    ASSERT_TRUE(ts.mem->delete_object(ObjectPath::from_text("ns/" + d.path)).has_value());
    if (d.node_locator && d.node_locator->property_pages) {
      ASSERT_TRUE(ts.mem->delete_object(ObjectPath::from_text("ns/" + d.node_locator->property_pages->path)).has_value());
    }
  }
};

TEST_F(IndexUse, CompleteIndexesLoadOnlyTheCandidates) {
  table({{id(1), 10, named("a", "x")}, {id(2), 11, named("b")}, {id(3), 12, named("c")}}, IndexState::Paged);
  std::vector<TableRow> many;
  for (uint8_t i = 0; i < 40; ++i) many.push_back({id(100 + i), 20 + i, named(fmt::format("n{}", i))});
  const size_t far = table(many, IndexState::LegacyWithTwin);
  ts.f.node(ts.f.committed, id(200), 100, {0}, named("a", "x"));
  lose_table(far);

  auto snap = ts.f.read();
  EXPECT_FALSE(snap.scan_label("A").has_value());  // a scan would fail
  const std::vector<std::string> texts = {"a", "zz"};
  auto one = ok(snap.batch_lookup_nodes_by_property("A", "name", texts));
  ASSERT_TRUE(one[0]);
  EXPECT_EQ(one[0]->id, id(200));  // the highest LSN wins
  EXPECT_FALSE(one[1]);
  auto any = ok(snap.batch_lookup_nodes_by_property_any_label("name", texts));
  ASSERT_EQ(any[0].size(), 2u);
  EXPECT_EQ(any[0][0].id, id(1));
  EXPECT_TRUE(any[1].empty());
  auto ids = ok(snap.indexed_node_ids_by_property_value("A", "name", Value::str("a"), std::nullopt));
  EXPECT_EQ(ids.kind, IndexedNodeIds::Kind::Ids);
  EXPECT_EQ(ids.ids, (std::vector<NodeId>{id(1), id(200)}));
  const std::vector<std::string> props = {"name", "tag"};
  const std::vector<Value> tuple = {Value::str("a"), Value::str("x")};
  EXPECT_EQ(ok(snap.indexed_node_ids_by_property_tuple("A", props, tuple)), (std::vector<NodeId>{id(1), id(200)}));
}

TEST_F(IndexUse, AScanFillsTheMemtableCachesForTheNextCall) {
  // The table has no index: the first calls scan it.
  const size_t t = table({{id(100), 10, named("n")}, {id(101), 11, named("m")}}, IndexState::None);
  ts.f.node(ts.f.committed, id(1), 20, {0}, named("a"));
  ts.f.node(ts.f.committed, id(2), 20, {0}, named("a"));
  const std::vector<std::string> texts = {"a"};
  auto first = ts.f.read();
  // Equal LSNs: the smaller id wins.
  EXPECT_EQ(ok(first.batch_lookup_nodes_by_property("A", "name", texts))[0]->id, id(1));
  EXPECT_EQ(ok(first.batch_lookup_nodes_by_property_any_label("name", texts))[0].size(), 2u);
  // The same memtable generation: the resolved answers serve without a
  // scan.
  lose_table(t);
  ts.use_cache_set();  // nor from cached table bytes
  auto second = ts.f.read();
  EXPECT_FALSE(second.scan_label("A").has_value());
  EXPECT_EQ(ok(second.batch_lookup_nodes_by_property("A", "name", texts))[0]->id, id(1));
  EXPECT_EQ(ok(second.batch_lookup_nodes_by_property_any_label("name", texts))[0].size(), 2u);
}

TEST_F(IndexUse, AVanishedIndexScansAndOtherStoreErrorsFail) {
  table({{id(1), 10, named("a")}}, IndexState::Vanished);
  const std::vector<std::string> texts = {"a"};
  EXPECT_EQ(ok(ts.f.read().batch_lookup_nodes_by_property("A", "name", texts))[0]->id, id(1));
  ts.f.state = std::make_shared<MemtableIndexState>(1);
  ts.faults->fail_nth(testing::StoreOp::Head, 1, ObjectStoreError::generic("mem", "down"));
  auto failed = ts.f.read().batch_lookup_nodes_by_property("A", "name", texts);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::ObjectStore);
}

TEST_F(IndexUse, ReadWindowLimitAndCandidateCap) {
  // Postings a < b < c < d, b no longer holding the value.
  table({{id(1), 10, named("v")}, {id(2), 11, named("v")}, {id(3), 12, named("v")}, {id(4), 13, named("v")}},
        IndexState::LegacyWithTwin);
  ts.f.node(ts.f.committed, id(2), 50, {0}, named("w"));
  auto snap = ts.f.read();
  const Value v = Value::str("v");
  auto cut = ok(snap.indexed_node_ids_by_property_value("A", "name", v, 3, std::nullopt, 3));
  EXPECT_EQ(cut.kind, IndexedNodeIds::Kind::Unconfirmed);
  auto wide = ok(snap.indexed_node_ids_by_property_value("A", "name", v, 3, std::nullopt, 12));
  EXPECT_EQ(wide.kind, IndexedNodeIds::Kind::Ids);
  EXPECT_EQ(wide.ids, (std::vector<NodeId>{id(1), id(3), id(4)}));
  // A cut posting whose unread ids all lie past the answer confirms it.
  auto first = ok(snap.indexed_node_ids_by_property_value("A", "name", v, 1, std::nullopt, 2));
  EXPECT_EQ(first.kind, IndexedNodeIds::Kind::Ids);
  EXPECT_EQ(first.ids, (std::vector<NodeId>{id(1)}));
  EXPECT_EQ(ok(snap.indexed_node_ids_by_property_value("A", "name", v, 0)).kind, IndexedNodeIds::Kind::Ids);

  // 4 in the memtable, 4 + 3 in the tables: above a cap of 10, even though
  // they are few nodes.
  table({{id(1), 20, named("v")}, {id(3), 21, named("v")}, {id(4), 22, named("v")}}, IndexState::Paged);
  for (uint8_t i = 0; i < 4; ++i) ts.f.node(ts.f.committed, id(60 + i), 60 + i, {0}, named("v"));
  ts.f.state = std::make_shared<MemtableIndexState>(1);
  auto capped = ok(ts.f.read().indexed_node_ids_by_property_value("A", "name", v, std::nullopt, 10));
  EXPECT_EQ(capped.kind, IndexedNodeIds::Kind::NotIndexed);
  auto roomy = ok(ts.f.read().indexed_node_ids_by_property_value("A", "name", v, std::nullopt, 11));
  EXPECT_EQ(roomy.kind, IndexedNodeIds::Kind::Ids);
  EXPECT_EQ(roomy.ids.size(), 7u);
}

TEST_F(IndexUse, GatesOfTheIdOnlyLookups) {
  table({{id(1), 10, named("a")}}, IndexState::Paged);
  auto snap = ts.f.read();
  using K = IndexedNodeIds::Kind;
  // Not declared indexed on the label; a value of no index kind.
  EXPECT_EQ(ok(snap.indexed_node_ids_by_property_value("A", "tag", Value::str("t"), std::nullopt)).kind, K::NotIndexed);
  EXPECT_EQ(ok(snap.indexed_node_ids_by_property_value("A", "name", Value::i64(1), std::nullopt)).kind, K::NotIndexed);
  EXPECT_EQ(ok(snap.indexed_node_ids_by_property_value("A", "name", Value::null(), std::nullopt)).kind, K::Ids);
  // Tuples: one name, a count mismatch, an order no index declares, a
  // Null.
  const std::vector<std::string> one = {"name"}, reversed = {"tag", "name"}, both = {"name", "tag"};
  const std::vector<Value> a = {Value::str("a")}, at = {Value::str("a"), Value::str("t")};
  EXPECT_FALSE(ok(snap.indexed_node_ids_by_property_tuple("A", one, a)));
  EXPECT_FALSE(ok(snap.indexed_node_ids_by_property_tuple("A", both, a)));
  EXPECT_FALSE(ok(snap.indexed_node_ids_by_property_tuple("A", reversed, at)));
  EXPECT_EQ(ok(snap.indexed_node_ids_by_property_tuple("A", both, std::vector<Value>{Value::null(), Value::str("t")})),
            std::vector<NodeId>{});
  EXPECT_EQ(ok(snap.indexed_node_ids_by_property_tuple("A", both, at)), std::vector<NodeId>{id(1)});
}

TEST_F(IndexUse, AKnownUniqueAnswerIsFinal) {
  table({{id(1), 10, named("a")}}, IndexState::Paged);
  ts.f.node(ts.f.staged, id(9), 90, {0}, named("b"));
  auto unique = std::make_shared<UniqueIndex>();
  const PropertyMap held = named("a");
  const std::pair<NodeId, const PropertyMap*> rows[1] = {{id(1), &held}};
  const std::string names[1] = {"name"};
  unique->install_complete("A", names, rows, false);
  auto src = ts.f.source();
  src.unique_index = unique;
  src.has_staged_writes = true;
  auto snap = Snapshot::capture_for_write(src);
  // The index knows "b" has no owner: no other source is asked.
  auto none = ok(snap.indexed_node_ids_by_property_value("A", "name", Value::str("b"), std::nullopt));
  EXPECT_EQ(none.kind, IndexedNodeIds::Kind::Ids);
  EXPECT_TRUE(none.ids.empty());
  EXPECT_EQ(ok(snap.indexed_node_ids_by_property_value("A", "name", Value::str("a"), std::nullopt)).ids,
            std::vector<NodeId>{id(1)});
}

}  // namespace
}  // namespace velk::property_test
