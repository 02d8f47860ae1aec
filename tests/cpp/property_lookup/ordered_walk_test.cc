// The ordered walk of a string property: its answer is the label's first k
// nodes by (value, id), as a scan and a sort give them, or nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/profile.h"
#include "index_fixture.h"
#include "storage/snapshot/ordered_string_walk.h"
#include "walker/walker_fixture.h"

namespace velk::property_test {
namespace {

using snapshot_test::ok;
using snapshot_test::TablePlan;
using snapshot_test::TableRow;
using Ids = std::vector<NodeId>;

constexpr const char* kPasses = "Snapshot::ordered_node_ids_by_string_property.pass";

uint64_t passes() {
  auto s = profile::stats_for(kPasses);
  return s ? s->count : 0;
}

void declare_name(TableStore& ts, bool unique, bool indexed, DataTypeKind type = DataTypeKind::Utf8) {
  ts.f.manifest->manifest.schema.labels["A"] = LabelDef{"A", {{"name", type, true, unique, indexed}}};
}

// What the scan and the sort answer: the live nodes of A with a string name,
// by (name bytes, id); none when fewer than k.
std::optional<Ids> by_scan(const Snapshot& snap, uint64_t k) {
  std::vector<std::pair<std::string, NodeId>> rows;
  for (const auto& n : ok(snap.scan_label("A"))) {
    const Value* v = n.properties.get("name");
    if (v && v->as_str()) rows.emplace_back(*v->as_str(), n.id);
  }
  std::sort(rows.begin(), rows.end());
  if (rows.size() < k) return std::nullopt;
  Ids out;
  for (uint64_t i = 0; i < k; ++i) out.push_back(rows[i].second);
  return out;
}

std::optional<Ids> walk(const Snapshot& snap, uint64_t k) {
  return ok(snap.ordered_node_ids_by_string_property("A", "name", k));
}

TEST(OrderedWalkTest, RandomDataMatchesScanAndSort) {
  const IndexState states[] = {IndexState::Legacy, IndexState::Paged, IndexState::LegacyWithTwin,
                               IndexState::MiscountedTwin, IndexState::VanishedTwin, IndexState::V1Twin};
  std::mt19937 rng(27);
  auto name = [&] { return fmt::format("n{}", rng() % 40); };  // ties are common
  for (IndexState state : states) {
    SCOPED_TRACE(state_name(state));
    TableStore ts;
    declare_name(ts, false, true);
    uint8_t next = 1;
    std::vector<NodeId> all;
    for (int t = 0; t < 3; ++t) {
      std::vector<TableRow> rows;
      for (int i = 0; i < 30; ++i) {
        const NodeId n = id(next, uint8_t(rng()));
        ++next;
        all.push_back(n);
        PropertyMap props;
        if (rng() % 8) props.insert("name", Value::str(name()));
        rows.push_back({n, uint64_t(10 + t), props});
      }
      ts.add(TablePlan{"A", rows});
      add_equality(ts, ts.f.manifest->manifest.ssts.size() - 1, "name", state, string_postings(rows, "name"));
    }
    // Later versions in the memtable: changed values, deletions, new nodes.
    for (int i = 0; i < 25; ++i) {
      const NodeId& n = all[rng() % all.size()];
      if (rng() % 3 == 0) {
        ts.f.tomb(ts.f.committed, n, 100 + i);
      } else {
        ts.f.node(ts.f.committed, n, 100 + i, {0}, {{"name", Value::str(name())}});
      }
    }
    for (int i = 0; i < 5; ++i) ts.f.node(ts.f.committed, id(200 + i), 200, {0}, {{"name", Value::str(name())}});

    const Snapshot snap = ts.f.read();
    for (uint64_t k : {1, 3, 10, 40, 80, 150}) {
      EXPECT_EQ(walk(snap, k), by_scan(snap, k)) << "k=" << k;
    }
    EXPECT_EQ(walk(snap, 0), Ids{});
  }
}

TEST(OrderedWalkTest, TiesByIdAndEveryNodeOnce) {
  TableStore ts;
  declare_name(ts, false, true);
  // The same node listed under the same value by two tables, and equal
  // values ordered by id whatever table or memtable holds them.
  ts.add(TablePlan{"A", {{id(3), 1, PropertyMap{{"name", Value::str("b")}}},
                         {id(5), 1, PropertyMap{{"name", Value::str("a")}}}}});
  add_equality(ts, 0, "name", IndexState::Legacy, {{"a", {id(5)}}, {"b", {id(3)}}});
  ts.add(TablePlan{"A", {{id(5), 2, PropertyMap{{"name", Value::str("a")}}},
                         {id(1), 2, PropertyMap{{"name", Value::str("b")}}}}});
  add_equality(ts, 1, "name", IndexState::Paged, {{"a", {id(5)}}, {"b", {id(1)}}});
  ts.f.node(ts.f.committed, id(4), 3, {0}, {{"name", Value::str("a")}});
  const Snapshot snap = ts.f.read();
  EXPECT_EQ(walk(snap, 4), (Ids{id(4), id(5), id(1), id(3)}));
  // Fewer named nodes than asked for, every index read in full: no answer.
  EXPECT_EQ(walk(snap, 5), std::nullopt);
}

TEST(OrderedWalkTest, StalePrefixWidensTheWindowFourfold) {
  TableStore ts;
  declare_name(ts, false, true);
  // Keys of 900 bytes: at most four per leaf page, so a window of 4^i keys
  // (i >= 1) reads exactly 4^i keys. The first 20 keys are stale: their
  // nodes now hold other values.
  std::vector<TableRow> rows;
  for (int i = 0; i < 30; ++i) {
    rows.push_back({id(uint8_t(i + 1)), 1, PropertyMap{{"name", Value::str(fmt::format("{:02}", i) + std::string(900, 'x'))}}});
  }
  ts.add(TablePlan{"A", rows});
  add_equality(ts, 0, "name", IndexState::Paged, string_postings(rows, "name"));
  for (int i = 0; i < 20; ++i) ts.f.node(ts.f.committed, id(uint8_t(i + 1)), 2, {0}, {{"name", Value::str("zz")}});

  const Snapshot snap = ts.f.read();
  const uint64_t before = passes();
  // Windows 1, 4, 16 hold only stale keys; 64 reaches the fresh ones.
  EXPECT_EQ(walk(snap, 1), Ids{id(21)});
  EXPECT_EQ(passes() - before, 4u);
  EXPECT_EQ(walk(snap, 2), (Ids{id(21), id(22)}));
  EXPECT_EQ(walk(snap, 10), by_scan(snap, 10));
  // Past the fresh keys come the stale nodes' new values from the memtable.
  EXPECT_EQ(walk(snap, 12), by_scan(snap, 12));
}

TEST(OrderedWalkTest, GivesUpWhenNoIndexCanOrder) {
  struct Case {
    const char* what;
    bool unique, indexed;
    DataTypeKind type;
    IndexState equality, unique_index;
  };
  const Case cases[] = {
      {"integer property", false, true, DataTypeKind::Int64, IndexState::Legacy, IndexState::None},
      {"neither unique nor indexed", false, false, DataTypeKind::Utf8, IndexState::Legacy, IndexState::None},
      {"table without an index", false, true, DataTypeKind::Utf8, IndexState::None, IndexState::None},
      {"paged-only unique index", true, false, DataTypeKind::Utf8, IndexState::None, IndexState::Paged},
      {"vanished paged equality", false, true, DataTypeKind::Utf8, IndexState::Vanished, IndexState::None},
      {"miscounted paged equality", false, true, DataTypeKind::Utf8, IndexState::MiscountedPaged, IndexState::None},
      {"corrupt page", false, true, DataTypeKind::Utf8, IndexState::CorruptPage, IndexState::None},
      {"incomplete equality", false, true, DataTypeKind::Utf8, IndexState::Incomplete, IndexState::None},
      {"equality with an empty path", false, true, DataTypeKind::Utf8, IndexState::EmptyPath, IndexState::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableStore ts;
    declare_name(ts, c.unique, c.indexed, c.type);
    std::vector<TableRow> rows = {{id(1), 1, PropertyMap{{"name", Value::str("a")}}},
                                  {id(2), 1, PropertyMap{{"name", Value::str("b")}}}};
    ts.add(TablePlan{"A", rows});
    add_equality(ts, 0, "name", c.equality, string_postings(rows, "name"));
    add_unique(ts, 0, "name", c.unique_index, string_postings(rows, "name"));
    EXPECT_EQ(walk(ts.f.read(), 1), std::nullopt);
  }

  // The legacy form of the same unique index orders.
  TableStore ts;
  declare_name(ts, true, false);
  std::vector<TableRow> rows = {{id(2), 1, PropertyMap{{"name", Value::str("a")}}},
                                {id(1), 1, PropertyMap{{"name", Value::str("b")}}}};
  ts.add(TablePlan{"A", rows});
  add_unique(ts, 0, "name", IndexState::Legacy, string_postings(rows, "name"));
  EXPECT_EQ(walk(ts.f.read(), 2), (Ids{id(2), id(1)}));
}

TEST(OrderedWalkTest, GivesUpWhenTheNameMayHoldAnotherType) {
  // Writes are not type-checked, and ORDER BY puts lists, dates, numbers and
  // booleans apart from strings: index entries alone would miss them.
  struct Case {
    const char* what;
    Value odd;
  };
  const Case cases[] = {
      {"list", Value::list({Value::i64(1), Value::i64(2)})},
      {"date", Value::date(18262)},
      {"integer", Value::i64(5)},
      {"boolean", Value::boolean(true)},
  };
  std::vector<TableRow> rows = {{id(1), 1, PropertyMap{{"name", Value::str("a")}}},
                                {id(2), 1, PropertyMap{{"name", Value::str("b")}}},
                                {id(3), 1, PropertyMap{}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool in_table : {false, true}) {
      SCOPED_TRACE(in_table ? "in a table" : "in the memtable");
      TableStore ts;
      declare_name(ts, false, true);
      std::vector<TableRow> table = rows;
      if (in_table) table.push_back({id(4), 1, PropertyMap{{"name", c.odd}}});
      ts.add(TablePlan{"A", table});
      add_equality(ts, 0, "name", IndexState::Paged, string_postings(table, "name"));
      if (!in_table) ts.f.node(ts.f.committed, id(4), 2, {0}, {{"name", c.odd}});
      EXPECT_EQ(walk(ts.f.read(), 1), std::nullopt);
    }
  }

  // Strings, a node without the name and a null name: the walk answers.
  TableStore ts;
  declare_name(ts, false, true);
  ts.add(TablePlan{"A", rows});
  add_equality(ts, 0, "name", IndexState::Paged, string_postings(rows, "name"));
  ts.f.node(ts.f.committed, id(4), 2, {0}, {{"name", Value::null()}});
  const Snapshot snap = ts.f.read();
  const uint64_t before = passes();
  EXPECT_EQ(walk(snap, 2), (Ids{id(1), id(2)}));
  EXPECT_EQ(passes() - before, 1u);
}

TEST(OrderedWalkTest, CursorSkipsEmptyPostingsAndRemembersItsLast) {
  auto map = std::make_shared<EqualityKeyMap>(EqualityKeyMap{{"a", {}}, {"b", {id(2), id(3)}}, {"c", {}}, {"d", {id(1)}}});
  auto c = OrderedKeyCursor::make(map, true);
  ASSERT_TRUE(c.has_value());
  std::vector<std::pair<std::string, NodeId>> seen;
  while (auto cur = c->current()) {
    seen.emplace_back(std::string(cur->key), cur->id);
    c->advance();
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, NodeId>>{{"b", id(2)}, {"b", id(3)}, {"d", id(1)}}));
  ASSERT_TRUE(c->exhausted() && c->last());
  EXPECT_EQ(*c->last(), (OrderedCandidate{"d", id(1)}));
  EXPECT_FALSE(OrderedKeyCursor::make(std::make_shared<EqualityKeyMap>(EqualityKeyMap{{"a", {}}}), false));
}

TEST(OrderedWalkTest, MemtableEntriesInKeyOrder) {
  MemtableEqualityIndex index;
  for (const char* key : {"b", "ab", "a", ""}) {
    MemtablePostings ids;
    ids.insert(id(uint8_t(key[0])));
    index.insert_or_assign(key, ids);
  }
  auto sorted = collect_sorted_by_key(index);
  std::vector<std::string> keys;
  for (const auto& [k, ids] : *sorted) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "a", "ab", "b"}));
  EXPECT_TRUE(collect_sorted_by_key(MemtableEqualityIndex())->empty());
}

}  // namespace
}  // namespace velk::property_test

namespace velk::property_test {
namespace {

// The walk over what the product writes. Flushed node tables keep every
// property in the overflow text, and compaction keeps their unscoped form,
// so no stored fact shows that a table holds strings alone: the per-label
// statistics fold scalars only (a list counts as null), the equality index
// skips other values without marking itself incomplete, and the property
// pages count cells, not kinds. Over such tables the walk has no ordered
// answer and the query scans and sorts; it must still place a value of
// another type where the sort does.
TEST(OrderedWalkOverWrittenTables, FlushedAndCompactedTablesAnswerAsTheSort) {
  walker_test::MemtableGraph g;
  Manifest next = g.session->manifest().next_version(g.session->writer_id());
  next.schema.labels["A"] = LabelDef{"A", {PropertyDef{"name", DataType(DataTypeKind::Utf8), true, false, true}}};
  ASSERT_TRUE(g.session->apply_schema_change(std::move(next), SchemaInstall::Create));
  std::vector<NodeId> ids;
  for (int i = 0; i < 30; ++i) {
    ids.push_back(g.node("A", PropertyMap{{"name", Value::str(fmt::format("n{:02}", (i * 7) % 20))}}));
  }
  g.node("A", PropertyMap{{"other", Value::i64(1)}});
  g.commit();

  const char* limited = "MATCH (n:A) RETURN n.name AS v ORDER BY n.name LIMIT 6";
  auto check = [&](const char* what, bool walk_answers) {
    SCOPED_TRACE(what);
    const Snapshot snap = g.snap();
    EXPECT_EQ(walk(snap, 6).has_value(), walk_answers);
    if (walk_answers) EXPECT_EQ(walk(snap, 6), by_scan(snap, 6));
    profile::set_dump_for_testing(true);
    const uint64_t asked = walker_test::profile_count("Snapshot::ordered_node_ids_by_string_property");
    auto rows = walker_test::lines(walker_test::run(g, limited));
    // The query asked the walk, then answered as the full sort does.
    EXPECT_EQ(walker_test::profile_count("Snapshot::ordered_node_ids_by_string_property") - asked, 1u);
    profile::set_dump_for_testing(false);
    auto sorted = walker_test::lines(walker_test::run(g, "MATCH (n:A) RETURN n.name AS v ORDER BY n.name"));
    sorted.resize(6);
    EXPECT_EQ(rows, sorted);
    return rows;
  };
  check("memtable", true);
  g.flush();
  check("flushed", false);

  // Later versions: a changed value, a deleted node and a list, which sorts
  // before every string; then the tables merged by compaction.
  g.upsert(ids[3], "A", PropertyMap{{"name", Value::str("a")}});
  ASSERT_TRUE(g.session->tombstone_node(ids[0]));
  g.node("A", PropertyMap{{"name", Value::list({Value::i64(1), Value::i64(2)})}});
  g.commit();
  g.flush();
  test::compact_if_due(*g.session);
  const Manifest& m = g.session->manifest();
  ASSERT_TRUE(std::any_of(m.ssts.begin(), m.ssts.end(), [](const SstDescriptor& d) { return d.level > 0; }));
  const auto rows = check("compacted", false);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front(), "v=[Integer(1),Integer(2)]");
  EXPECT_EQ(rows.at(1), "v=String(\"a\")");
}

}  // namespace
}  // namespace velk::property_test
