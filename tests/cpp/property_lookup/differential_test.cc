// Lookups by property value against the label scan of the same snapshot,
// over random nodes in several node tables plus committed and staged
// memtable entries, under every state an index object can be in.

#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "index_fixture.h"
#include "storage/index/composite_index_key.h"
#include "storage/index/query_equal_forms.h"
#include "storage/memtable/memtable_claims.h"

namespace velk::property_test {
namespace {

using snapshot_test::ok;
using snapshot_test::TablePlan;
using snapshot_test::TableRow;

const std::string kLong = std::string(5000, 'q') + "end";

std::optional<Value> pick_name(std::mt19937& rng) {
  switch (rng() % 10) {
    case 0: return Value::str("a");
    case 1: return Value::str("b");
    case 2: return Value::str("5");
    case 3: return Value::str(kLong);
    case 4: return Value::i64(5);
    case 5: return Value::i64(1);
    case 6: return Value::f64(1.0);
    case 7: return Value::boolean(true);
    case 8: return Value::str("a");
    default: return std::nullopt;
  }
}

Value pick_tag(std::mt19937& rng) {
  switch (rng() % 4) {
    case 0: return Value::str("x");
    case 1: return Value::str("y");
    case 2: return Value::i64(1);
    default: return Value::f64(1.0);
  }
}

PropertyMap pick_props(std::mt19937& rng) {
  PropertyMap p;
  if (auto n = pick_name(rng)) p.insert("name", *n);
  if (rng() % 4 != 0) p.insert("tag", pick_tag(rng));
  return p;
}

std::vector<uint32_t> pick_labels(std::mt19937& rng) {
  switch (rng() % 3) {
    case 0: return {0};
    case 1: return {1};
    default: return {0, 1};
  }
}

struct TableContent {
  std::vector<TableRow> rows;
  bool single_label = true;
};

// The postings an index build would write for one table.
Postings equality_postings(const TableContent& t, bool scalar) {
  Postings p;
  for (const TableRow& r : t.rows) {
    if (!r.properties) continue;
    const Value* v = r.properties->get("name");
    if (!v) continue;
    std::optional<std::string> key;
    if (scalar) key = property_equality_key(*v);
    else if (const std::string* s = v->as_str()) key = *s;
    if (key) p[*key].push_back(r.id);
  }
  for (auto& [_, ids] : p) std::sort(ids.begin(), ids.end());
  return p;
}

Postings composite_postings(const TableContent& t) {
  Postings p;
  for (const TableRow& r : t.rows) {
    if (!r.properties) continue;
    const Value* name = r.properties->get("name");
    const Value* tag = r.properties->get("tag");
    if (!name || !tag) continue;
    const Value* tuple[2] = {name, tag};
    if (auto key = composite_index_key(tuple)) p[*key].push_back(r.id);
  }
  for (auto& [_, ids] : p) std::sort(ids.begin(), ids.end());
  return p;
}

bool one_id_per_key(const Postings& p) {
  return std::all_of(p.begin(), p.end(), [](const auto& kv) { return kv.second.size() == 1; });
}

void add_composite(TableStore& ts, size_t position, IndexState state, const Postings& postings) {
  if (state == IndexState::None) return;
  // Composite indexes have no legacy form: the legacy states stand for a
  // good paged object here.
  IndexState paged_state = state;
  switch (state) {
    case IndexState::Legacy:
    case IndexState::LegacyWithTwin:
    case IndexState::MiscountedTwin:
    case IndexState::V1Twin:
    case IndexState::VanishedTwin:
      paged_state = IndexState::Paged;
      break;
    default:
      break;
  }
  Placed p = place(ts, fmt::format("sst/level0/t{}.cidx", position), paged_state, postings, false);
  if (state == IndexState::V1Twin) {
    // A version-1 main object.
    std::string bytes = ts.get(p.path);
    bytes.replace(0, 8, "VELKPG01");
    ts.put(p.path, bytes);
  }
  CompositeEqualityIndexDescriptor c;
  c.properties = {"name", "tag"};
  c.path = state == IndexState::EmptyPath ? "" : p.path;
  c.size_bytes = p.size;
  c.distinct_values = p.count;
  c.mixed_type_complete = state != IndexState::Incomplete && !p.incomplete;
  c.format = IndexFormat::PagedV1;
  ts.f.manifest->manifest.ssts[position].composite_equality_indices.push_back(c);
}

struct World {
  test::SpoolDir spool;
  TableStore ts{true};
  std::vector<TableContent> tables;

  World(uint32_t seed, IndexState state_of_middle, IndexState state_of_others) {
    std::mt19937 rng(seed);
    auto& schema = ts.f.manifest->manifest.schema;
    schema.labels["A"] = LabelDef{"A", {{"name", DataTypeKind::Utf8, true, false, true}}};
    schema.labels["B"] = LabelDef{"B", {{"name", DataTypeKind::Utf8, true, false, true}}};
    schema.indexes.push_back(IndexDef{"by_name_tag", "A", {"name", "tag"}});

    // Three tables: A only, B only, and one of mixed labels.
    for (size_t t = 0; t < 3; ++t) {
      TableContent content;
      content.single_label = t < 2;
      std::vector<uint8_t> pool(40);
      std::iota(pool.begin(), pool.end(), 1);
      std::shuffle(pool.begin(), pool.end(), rng);
      for (size_t i = 0; i < 12; ++i) {
        TableRow r;
        r.id = id(pool[i]);
        r.lsn = 100 * (t + 1) + i;
        if (rng() % 8 == 0) {
          r.properties = std::nullopt;
        } else {
          r.properties = pick_props(rng);
        }
        r.labels = t == 0 ? std::vector<uint32_t>{0} : t == 1 ? std::vector<uint32_t>{1} : pick_labels(rng);
        content.rows.push_back(r);
      }
      // The mixed table declares no columns: it is read with no single
      // label's declaration.
      TablePlan plan{t == 0 ? "A" : t == 1 ? "B" : "M", content.rows};
      ts.add(plan);
      if (t == 2) ts.f.manifest->manifest.ssts[t].scope.clear();
      tables.push_back(std::move(content));
    }
    for (size_t t = 0; t < 3; ++t) {
      const IndexState state = t == 1 ? state_of_middle : state_of_others;
      const bool scalar = t == 2;
      const Postings eq = equality_postings(tables[t], scalar);
      if (t == 0 && one_id_per_key(eq)) add_unique(ts, t, "name", state, eq);
      add_equality(ts, t, "name", state, eq, scalar ? EqualityKeyEncoding::ScalarV1 : EqualityKeyEncoding::StringV0);
      add_composite(ts, t, state, composite_postings(tables[t]));
    }
    ts.f.manifest->sst_index = std::make_shared<const SstIndex>(SstIndex::build(ts.f.manifest->manifest));

    // Later writes: changed values, deletions and new nodes, committed and
    // staged.
    for (uint64_t i = 0; i < 10; ++i) {
      const NodeId n = id(1 + rng() % 45);
      if (rng() % 4 == 0) {
        ts.f.tomb(ts.f.committed, n, 1000 + i);
      } else {
        ts.f.node(ts.f.committed, n, 1000 + i, pick_labels(rng), pick_props(rng));
      }
    }
    for (uint64_t i = 0; i < 4; ++i) {
      const NodeId n = id(1 + rng() % 45);
      if (rng() % 4 == 0) {
        ts.f.tomb(ts.f.staged, n, 2000 + i);
      } else {
        ts.f.node(ts.f.staged, n, 2000 + i, pick_labels(rng), pick_props(rng));
      }
    }
  }

  // A fresh memtable state, so no answer cached by an earlier snapshot
  // hides the index path.
  Snapshot read() {
    ts.f.state = std::make_shared<MemtableIndexState>(1);
    return ts.f.read();
  }
  Snapshot write() {
    ts.f.node_staged = true;
    Snapshot s = ts.f.write();
    ts.f.node_staged = false;
    return s;
  }
};

const std::vector<std::string> kTexts = {"a", "b", "5", kLong, "zz", "a", "1"};

// Kinds compared, or (`query`) numbers as the query's equality has them.
bool holds(const StoredNode& n, std::string_view property, const Value& v, bool query = false) {
  const Value* got = n.properties.get(property);
  return got && (query ? query_equal(*got, v) : *got == v);
}

std::vector<NodeId> scan_ids(const std::vector<StoredNode>& nodes, const std::vector<std::pair<std::string, Value>>& want,
                             bool query = false) {
  std::vector<NodeId> out;
  for (const auto& n : nodes) {
    if (std::all_of(want.begin(), want.end(), [&](const auto& kv) { return holds(n, kv.first, kv.second, query); })) {
      out.push_back(n.id);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void check_all_lookups(const Snapshot& snap) {
  const auto scan_a = ok(snap.scan_label("A"));
  const auto scan_all = ok(snap.scan_all_nodes(std::nullopt));

  // One node per text, by the winner rule.
  const auto batch = ok(snap.batch_lookup_nodes_by_property("A", "name", kTexts));
  ASSERT_EQ(batch.size(), kTexts.size());
  for (size_t i = 0; i < kTexts.size(); ++i) {
    const StoredNode* best = nullptr;
    for (const auto& n : scan_a) {
      if (!holds(n, "name", Value::str(kTexts[i]))) continue;
      if (!best || n.lsn > best->lsn || (n.lsn == best->lsn && n.id < best->id)) best = &n;
    }
    ASSERT_EQ(batch[i].has_value(), best != nullptr) << kTexts[i].substr(0, 8);
    if (best) {
      EXPECT_EQ(*batch[i], *best);
    }
  }

  // Every node of any label per text, ascending.
  const auto any = ok(snap.batch_lookup_nodes_by_property_any_label("name", kTexts));
  ASSERT_EQ(any.size(), kTexts.size());
  for (size_t i = 0; i < kTexts.size(); ++i) {
    std::vector<NodeId> got;
    for (const auto& n : any[i]) got.push_back(n.id);
    EXPECT_EQ(got, scan_ids(scan_all, {{"name", Value::str(kTexts[i])}})) << kTexts[i].substr(0, 8);
  }
  EXPECT_EQ(ok(snap.lookup_nodes_by_property_any_label("name", "a")), any[0]);

  // Index-only ids, whenever they answer.
  for (const Value& v : {Value::str("a"), Value::str(kLong), Value::str("zz"), Value::boolean(true), Value::i64(5)}) {
    const auto want = scan_ids(scan_a, {{"name", v}});
    auto all = ok(snap.indexed_node_ids_by_property_value("A", "name", v, std::nullopt));
    if (all.kind == IndexedNodeIds::Kind::Ids) {
      EXPECT_EQ(all.ids, want);
    }
    EXPECT_NE(all.kind, IndexedNodeIds::Kind::Unconfirmed);
    auto two = ok(snap.indexed_node_ids_by_property_value("A", "name", v, 2, std::nullopt, 1));
    if (two.kind == IndexedNodeIds::Kind::Ids) {
      EXPECT_EQ(two.ids, std::vector<NodeId>(want.begin(), want.begin() + std::min<size_t>(2, want.size())));
    }
    auto any_label = ok(snap.indexed_node_ids_by_property_value("", "name", v, std::nullopt));
    if (any_label.kind == IndexedNodeIds::Kind::Ids) {
      EXPECT_EQ(any_label.ids, scan_ids(scan_all, {{"name", v}}));
    }
  }

  // Tuples: answers equal the scan with kinds compared, numbers compared
  // as the query does; a snapshot carrying the writer's unique index does
  // not answer numbers.
  const std::vector<std::string> props = {"name", "tag"};
  for (const auto& tuple : std::vector<std::vector<Value>>{{Value::str("a"), Value::str("x")},
                                                           {Value::str("b"), Value::str("y")},
                                                           {Value::str(kLong), Value::str("x")},
                                                           {Value::i64(1), Value::str("x")},
                                                           {Value::str("a"), Value::f64(1.0)}}) {
    auto got = ok(snap.indexed_node_ids_by_property_tuple("A", props, tuple));
    const bool numeric = tuple[0].as_i64() || tuple[1].as_f64();
    if (numeric && snap.unique_index()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    if (got) {
      EXPECT_EQ(*got, scan_ids(scan_a, {{"name", tuple[0]}, {"tag", tuple[1]}}, numeric));
    }
  }
}

const IndexState kStates[] = {IndexState::None,          IndexState::Legacy,         IndexState::Paged,
                              IndexState::LegacyWithTwin, IndexState::MiscountedTwin, IndexState::V1Twin,
                              IndexState::VanishedTwin,  IndexState::Vanished,       IndexState::MiscountedPaged,
                              IndexState::Incomplete,    IndexState::EmptyPath,      IndexState::CorruptPage};

TEST(PropertyLookupDifferential, EveryIndexStateGivesTheScansAnswer) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    for (IndexState middle : kStates) {
      // One table in the state, the others good, or all of them in it.
      const IndexState others = seed == 2 ? IndexState::Legacy : seed == 4 ? IndexState::Paged : middle;
      {
        SCOPED_TRACE(fmt::format("seed {} middle {} others {}", seed, state_name(middle), state_name(others)));
        World w(seed, middle, others);
        check_all_lookups(w.read());
        check_all_lookups(w.write());
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace velk::property_test
