// Lookups of a label's nodes by a text value, and the executor's lookups by
// a query value over them: under every index state they answer as the label
// scan does, each single-node form by its own rule for several holders.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "index_fixture.h"
#include "query/exec/walker/walker_ops.h"

namespace velk::property_test {
namespace {

using snapshot_test::ok;
using snapshot_test::TablePlan;
using snapshot_test::TableRow;
using Ids = std::vector<NodeId>;

Ids ids_of(const std::vector<StoredNode>& nodes) {
  Ids out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

std::optional<NodeId> id_of(const std::optional<StoredNode>& n) {
  return n ? std::optional<NodeId>(n->id) : std::nullopt;
}

template <class T>
T exec_ok(exec::ExecResult<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return std::move(*r);
}

bool holds_text(const StoredNode& n, std::string_view p, std::string_view text) {
  const Value* v = n.properties.get(p);
  return v && v->as_str() && *v->as_str() == text;
}

// The holders of a text among scanned nodes, in id order.
std::vector<StoredNode> scan_holders(const std::vector<StoredNode>& scanned, std::string_view p, std::string_view text) {
  std::vector<StoredNode> out;
  for (const auto& n : scanned)
    if (holds_text(n, p, text)) out.push_back(n);
  return out;
}

// Of several holders found through indexes: highest LSN, then smaller id.
std::optional<NodeId> index_winner(const std::vector<StoredNode>& holders) {
  const StoredNode* best = nullptr;
  for (const auto& n : holders)
    if (!best || n.lsn > best->lsn || (n.lsn == best->lsn && n.id < best->id)) best = &n;
  return best ? std::optional<NodeId>(best->id) : std::nullopt;
}

bool index_answers(IndexState s) {
  switch (s) {
    case IndexState::Legacy:
    case IndexState::Paged:
    case IndexState::LegacyWithTwin:
    case IndexState::MiscountedTwin:
    case IndexState::V1Twin:
    case IndexState::VanishedTwin:
      return true;
    default:
      return false;
  }
}

// Long enough that a leaf page holds one such key, short enough for one.
const std::string kLong = std::string(3000, 'L');

// Three tables of A and one of B; "email" repeats values, "code" is unique.
// Later memtable versions change values, delete nodes and add new ones; a
// staged batch does the same for write snapshots.
struct World {
  TableStore ts;
  std::vector<std::string> texts = {"v0", "v1", "v2", "v3", "5", "1", kLong, "absent"};

  World(IndexState email_index, IndexState code_index, uint32_t seed) {
    std::mt19937 rng(seed);
    const Value pool[] = {Value::str("v0"), Value::str("v1"), Value::str("v2"), Value::str("v3"), Value::str("5"),
                          Value::i64(5),    Value::i64(1),    Value::f64(1.0),  Value::str("1"),  Value::str(kLong)};
    std::vector<NodeId> all;
    uint8_t next = 1;
    for (int t = 0; t < 4; ++t) {
      const bool b = t == 3;
      std::vector<TableRow> rows;
      for (int i = 0; i < 12; ++i) {
        const NodeId n = id(next++, uint8_t(rng()));
        all.push_back(n);
        PropertyMap props;
        if (rng() % 6) props.insert("email", pool[rng() % std::size(pool)]);
        if (rng() % 4) props.insert("code", Value::str(fmt::format("c{}", n.to_string())));
        // Equal LSNs within a table make the id break ties.
        rows.push_back({n, uint64_t(10 + t), props, {b ? 1u : 0u}});
      }
      ts.add(TablePlan{b ? "B" : "A", rows});
      if (b) continue;
      const size_t pos = ts.f.manifest->manifest.ssts.size() - 1;
      add_equality(ts, pos, "email", email_index, string_postings(rows, "email"));
      Postings codes;
      for (auto& [k, ids] : string_postings(rows, "code")) codes[k] = {ids.front()};
      add_unique(ts, pos, "code", code_index, codes);
    }
    auto change = [&](MemtableMap& m, uint64_t lsn) {
      const NodeId& n = all[rng() % all.size()];
      if (rng() % 4 == 0) {
        ts.f.tomb(m, n, lsn);
      } else {
        PropertyMap props{{"email", pool[rng() % std::size(pool)]}};
        if (rng() % 2) props.insert("code", Value::str(fmt::format("m{}", lsn)));
        ts.f.node(m, n, lsn, {uint32_t(rng() % 2)}, props);
      }
    };
    for (uint64_t i = 0; i < 12; ++i) change(ts.f.committed, 100 + i);
    for (uint64_t i = 0; i < 3; ++i) {
      ts.f.node(ts.f.committed, id(uint8_t(200 + i)), 120, {0}, {{"email", Value::str("v1")}});
    }
    for (uint64_t i = 0; i < 6; ++i) change(ts.f.staged, 300 + i);
    texts.push_back("m100");
    texts.push_back(fmt::format("c{}", all[0].to_string()));
  }

  Snapshot write_snapshot() {
    SnapshotSource s = ts.f.source();
    s.has_staged_writes = true;
    s.unique_index = std::make_shared<UniqueIndex>();
    return Snapshot::capture_for_write(s);
  }
};

TEST(TextLookupTest, EveryIndexStateGivesTheScansAnswer) {
  const IndexState states[] = {IndexState::None,          IndexState::Legacy,         IndexState::Paged,
                               IndexState::LegacyWithTwin, IndexState::MiscountedTwin, IndexState::V1Twin,
                               IndexState::VanishedTwin,  IndexState::Vanished,       IndexState::MiscountedPaged,
                               IndexState::Incomplete,    IndexState::EmptyPath,      IndexState::CorruptPage};
  uint32_t seed = 0;
  for (IndexState state : states) {
    SCOPED_TRACE(state_name(state));
    World w(state, state == IndexState::Incomplete ? IndexState::None : state, ++seed);
    for (bool write : {false, true}) {
      SCOPED_TRACE(write ? "write snapshot" : "read snapshot");
      const Snapshot snap = write ? w.write_snapshot() : w.ts.f.read();
      const auto scanned = ok(snap.scan_label("A"));
      const auto everyone = ok(snap.scan_all_nodes(std::nullopt));
      for (const char* property : {"email", "code"}) {
        // Index paths (and the writer's unique index) pick by LSN, the
        // label scan by the largest id.
        const bool by_index = write || index_answers(state);
        for (const std::string& text : w.texts) {
          SCOPED_TRACE(text.substr(0, 16));
          const auto holders = scan_holders(scanned, property, text);
          const Ids want = ids_of(holders);
          std::optional<NodeId> single;
          if (!holders.empty()) single = by_index ? index_winner(holders) : holders.back().id;

          EXPECT_EQ(ids_of(ok(snap.lookup_nodes_by_property("A", property, text))), want);
          EXPECT_EQ(id_of(ok(snap.lookup_node_by_property("A", property, text))), single);
          // The executor: strings through the same lookups; without a label
          // across every label.
          const auto q = exec::RuntimeValue::string(text);
          EXPECT_EQ(ids_of(exec_ok(exec::walker::nodes_by_property_value(snap, "A", property, q))), want);
          EXPECT_EQ(id_of(exec_ok(exec::walker::node_by_property_value(snap, "A", property, q))), single);
          EXPECT_EQ(ids_of(exec_ok(exec::walker::nodes_by_property_value(snap, "", property, q))),
                    ids_of(scan_holders(everyone, property, text)));
        }
      }
      // 1 and 1.0 are one query value; the scan answers, smallest id first.
      Ids ones;
      for (const auto& n : scanned) {
        const Value* v = n.properties.get("email");
        if (v && ((v->as_i64() && *v->as_i64() == 1) || (v->as_f64() && *v->as_f64() == 1.0))) ones.push_back(n.id);
      }
      for (const auto& q : {exec::RuntimeValue::integer(1), exec::RuntimeValue::float_(1.0)}) {
        EXPECT_EQ(ids_of(exec_ok(exec::walker::nodes_by_property_value(snap, "A", "email", q))), ones);
        EXPECT_EQ(id_of(exec_ok(exec::walker::node_by_property_value(snap, "A", "email", q))),
                  ones.empty() ? std::nullopt : std::optional<NodeId>(ones.front()));
      }
      EXPECT_TRUE(exec_ok(exec::walker::nodes_by_property_value(snap, "A", "email", exec::RuntimeValue::null())).empty());
    }
  }
}

TEST(TextLookupTest, CompleteIndexesLoadOnlyTheirCandidates) {
  // Tables the lookup has no candidate in are never read: with their node
  // objects gone a scan fails, the index lookups do not.
  TableStore ts;
  std::vector<TableRow> first = {{id(1), 1, PropertyMap{{"email", Value::str("a")}}}};
  std::vector<TableRow> second = {{id(9), 1, PropertyMap{{"email", Value::str("b")}}}};
  ts.add(TablePlan{"A", first});
  add_equality(ts, 0, "email", IndexState::Paged, string_postings(first, "email"));
  const std::string gone = ts.add(TablePlan{"A", second}).path;
  add_equality(ts, 1, "email", IndexState::Legacy, string_postings(second, "email"));
  ASSERT_TRUE(ts.mem->delete_object(ObjectPath::from_text("ns/" + gone)).has_value());

  const Snapshot snap = ts.f.read();
  EXPECT_FALSE(snap.scan_label("A").has_value());
  EXPECT_EQ(ids_of(ok(snap.lookup_nodes_by_property("A", "email", "a"))), Ids{id(1)});
  EXPECT_EQ(id_of(ok(snap.lookup_node_by_property("A", "email", "a"))), id(1));
  EXPECT_EQ(ids_of(ok(snap.lookup_nodes_by_property("A", "email", "zz"))), Ids{});
}

TEST(TextLookupTest, TheWritersUniqueIndexIsFinal) {
  // A complete table of the constraint that knows no holder of "a" answers
  // nothing, although a table's index lists one; so do the batched forms.
  TableStore ts;
  std::vector<TableRow> rows = {{id(1), 1, PropertyMap{{"email", Value::str("a")}}}};
  ts.add(TablePlan{"A", rows});
  add_equality(ts, 0, "email", IndexState::Legacy, string_postings(rows, "email"));
  ts.f.node(ts.f.staged, id(2), 2, {0}, {{"other", Value::i64(1)}});
  auto index = std::make_shared<UniqueIndex>();
  index->install_complete_table({"A", {"email"}}, UniqueConstraintIndex{}, false);
  index->install_complete_table({"", {"email"}}, UniqueConstraintIndex{}, false);
  SnapshotSource s = ts.f.source();
  s.has_staged_writes = true;
  s.unique_index = index;
  const Snapshot snap = Snapshot::capture_for_write(s);
  EXPECT_TRUE(ok(snap.lookup_nodes_by_property("A", "email", "a")).empty());
  EXPECT_EQ(ok(snap.lookup_node_by_property("A", "email", "a")), std::nullopt);
  const std::string texts[] = {"a"};
  EXPECT_EQ(ok(snap.batch_lookup_nodes_by_property("A", "email", texts)).at(0), std::nullopt);
  EXPECT_TRUE(ok(snap.batch_lookup_nodes_by_property_any_label("email", texts)).at(0).empty());
  EXPECT_EQ(ids_of(ok(ts.f.read().lookup_nodes_by_property("A", "email", "a"))), Ids{id(1)});
}

TEST(TextLookupTest, ScanFillsTheGenerationsCache) {
  TableStore ts;
  // No index: the single lookup scans and caches every text of the label.
  ts.add(TablePlan{"A", {{id(1), 1, PropertyMap{{"email", Value::str("a")}}},
                         {id(3), 1, PropertyMap{{"email", Value::str("a")}}},
                         {id(2), 1, PropertyMap{{"email", Value::str("b")}}}}});
  const uint64_t gen = ts.f.state->generation();
  EXPECT_EQ(ts.f.state->cached_property_lookup("A", "email", gen), nullptr);
  EXPECT_EQ(id_of(ok(ts.f.read().lookup_node_by_property("A", "email", "a"))), id(3));
  auto cached = ts.f.state->cached_property_lookup("A", "email", gen);
  ASSERT_NE(cached, nullptr);
  // (Tables with different seeds: compared key by key.)
  EXPECT_EQ(cached->size(), 2u);
  EXPECT_EQ(cached->at("a"), id(3));
  EXPECT_EQ(cached->at("b"), id(2));

  // Answers come from the map: a text it lacks reads nothing.
  const auto gets = ts.calls(testing::StoreOp::Get);
  const auto heads = ts.calls(testing::StoreOp::Head);
  EXPECT_EQ(ok(ts.f.read().lookup_node_by_property("A", "email", "zz")), std::nullopt);
  EXPECT_EQ(ts.calls(testing::StoreOp::Get), gets);
  EXPECT_EQ(ts.calls(testing::StoreOp::Head), heads);
  EXPECT_EQ(id_of(ok(ts.f.read().lookup_node_by_property("A", "email", "b"))), id(2));

  // A node-mutating commit moves the generation on: the old map is ignored
  // and the next scan fills a new one.
  ts.f.node(ts.f.committed, id(4), 5, {0}, {{"email", Value::str("zz")}});
  ts.f.state->apply(MemtableDelta{});
  EXPECT_EQ(id_of(ok(ts.f.read().lookup_node_by_property("A", "email", "zz"))), id(4));
  ASSERT_NE(ts.f.state->cached_property_lookup("A", "email", ts.f.state->generation()), nullptr);

  // A write snapshot with staged nodes neither reads nor fills it.
  ts.f.node(ts.f.staged, id(5), 6, {0}, {{"email", Value::str("new")}});
  SnapshotSource s = ts.f.source();
  s.has_staged_writes = true;
  const Snapshot w = Snapshot::capture_for_write(s);
  EXPECT_EQ(id_of(ok(w.lookup_node_by_property("A", "email", "new"))), id(5));
  EXPECT_EQ(ts.f.state->cached_property_lookup("A", "email", ts.f.state->generation())->count("new"), 0u);
}

}  // namespace
}  // namespace velk::property_test
