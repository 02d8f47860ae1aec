// Every node read over versions spread across the memtable and several node
// tables agrees with a model of "newest LSN wins, memtable first on a tie,
// tombstones hide, labels and predicates apply after the merge" — whole and
// ranged routes, with and without a CacheSet, with property pages present,
// absent and damaged.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdlib.h>

#include "core/profile.h"
#include "storage/snapshot/node_liveness.h"
#include "storage/snapshot/node_table_access.h"
#include "storage/snapshot/table_seam.h"
#include "table_fixture.h"

namespace velk::snapshot_test {
namespace {

struct Held {
  uint64_t lsn = 0;
  int order = 0;  // 0 the memtable, then tables in manifest order
  std::optional<StoredNode> node;
};

struct Model {
  std::map<NodeId, Held> best;
  void offer(const NodeId& id, uint64_t lsn, int order, std::optional<StoredNode> node) {
    auto it = best.find(id);
    if (it == best.end() || it->second.lsn < lsn || (it->second.lsn == lsn && order < it->second.order)) {
      best[id] = Held{lsn, order, std::move(node)};
    }
  }
  std::optional<StoredNode> live(const NodeId& id) const {
    auto it = best.find(id);
    return it == best.end() ? std::nullopt : it->second.node;
  }
  std::vector<StoredNode> scan(std::optional<std::string> label, const std::optional<std::vector<std::string>>& names,
                               const std::vector<Predicate>& preds) const {
    std::vector<StoredNode> out;
    for (const auto& [id, h] : best) {
      if (!h.node) continue;
      if (label && !label->empty() && !h.node->has_label(*label)) continue;
      if (!predicates::row_matches(h.node->properties, preds)) continue;
      StoredNode n = *h.node;
      if (names) node_sst::retain_wanted_properties(n.properties, LabelSet(names->begin(), names->end()));
      out.push_back(std::move(n));
    }
    return out;
  }
};

Predicate at_least(const std::string& name, int64_t v) {
  return Predicate::compare(Predicate::Op::Ge, name, *predicate_value::from_value(Value::i64(v)));
}
Predicate not_null(const std::string& name) { return Predicate{Predicate::Op::IsNotNull, name, {}}; }

struct World {
  TableStore ts;
  Model model;
  std::vector<NodeId> pool;
  explicit World(bool cache_set, bool in_directory = false) : ts(cache_set, in_directory) {}
};

PropertyMap random_props(std::mt19937& rng) {
  std::vector<PropertyMap::Entry> e;
  const unsigned pick = rng() % 16;
  if (pick & 1) e.emplace_back("age", Value::i64(static_cast<int64_t>(rng() % 50)));
  if (pick & 2) e.emplace_back("extra", Value::str("x" + std::to_string(rng() % 7)));
  if (pick & 4) e.emplace_back("name", Value::str("n" + std::to_string(rng() % 9)));
  if (pick & 8) e.emplace_back("score", Value::f64(static_cast<double>(rng() % 11) * 0.5));
  return PropertyMap::from_entries(std::move(e));
}

// A table of a label holds nodes of that label, which may carry others.
std::vector<uint32_t> random_labels(std::mt19937& rng, std::optional<uint32_t> scope = std::nullopt) {
  std::vector<uint32_t> out;
  const unsigned pick = 1 + rng() % 7;
  for (uint32_t l = 0; l < 3; ++l) {
    if (pick & (1u << l) || l == scope) out.push_back(l);
  }
  return out;
}

void build(World& w, uint32_t seed, Pages pages, Locator locator) {
  std::mt19937 rng(seed);
  const LabelDict& dict = w.ts.f.manifest->manifest.label_dict;
  std::set<NodeId> ids;
  while (ids.size() < 30) ids.insert(id(static_cast<uint8_t>(rng() % 200 + 10), static_cast<uint8_t>(rng())));
  w.pool.assign(ids.begin(), ids.end());
  uint64_t lsn = 10;
  // Rows per table and id, for memtable ties.
  std::map<NodeId, uint64_t> some_row_lsn;
  const int tables = 2 + static_cast<int>(rng() % 3);
  const char* labels[] = {"A", "B", "C"};
  for (int t = 0; t < tables; ++t) {
    TablePlan plan;
    const uint32_t scope = rng() % 3;
    plan.label = labels[scope];
    plan.bloom = rng() % 4 != 0;
    plan.pages = pages;
    plan.locator = locator;
    plan.row_group_rows = 4 + rng() % 8;
    const bool disjoint = rng() % 2 == 0;
    const size_t lo = rng() % 20;
    for (size_t i = 0; i < w.pool.size(); ++i) {
      const bool take = disjoint ? (i >= lo && i < lo + 8) : rng() % 3 == 0;
      if (!take) continue;
      TableRow r{w.pool[i], ++lsn, std::nullopt, random_labels(rng, scope)};
      if (rng() % 6 != 0) r.properties = random_props(rng);
      std::optional<StoredNode> node;
      if (r.properties) node = StoredNode{r.id, label_names_from_ids(r.labels, dict), *r.properties, r.lsn, 1};
      w.model.offer(r.id, r.lsn, t + 1, std::move(node));
      some_row_lsn[r.id] = r.lsn;
      plan.rows.push_back(std::move(r));
    }
    if (plan.rows.empty()) {
      TableRow r{w.pool[0], ++lsn, PropertyMap{}, {scope}};
      w.model.offer(r.id, r.lsn, t + 1, StoredNode{r.id, label_names_from_ids(r.labels, dict), {}, r.lsn, 1});
      plan.rows.push_back(std::move(r));
    }
    w.ts.add(std::move(plan));
  }
  // The memtable: newer versions, some at exactly a table row's LSN. It is
  // never empty, so every read merges all sources.
  for (const NodeId& n : w.pool) {
    if (rng() % 3 != 0 && n != w.pool.back()) continue;
    uint64_t at = ++lsn;
    if (auto it = some_row_lsn.find(n); it != some_row_lsn.end() && rng() % 3 == 0) at = it->second;
    if (rng() % 4 == 0) {
      w.ts.f.tomb(w.ts.f.committed, n, at);
      w.model.offer(n, at, 0, std::nullopt);
    } else {
      auto labels_of = random_labels(rng);
      PropertyMap props = random_props(rng);
      w.ts.f.node(w.ts.f.committed, n, at, labels_of, props);
      w.model.offer(n, at, 0, StoredNode{n, label_names_from_ids(labels_of, dict), props, at, 1});
    }
  }
}

std::vector<NodeId> ids_of(const std::vector<StoredNode>& nodes) {
  std::vector<NodeId> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

// A label scan handed on in windows of `rows`: the nodes after the last
// restart, the largest window and how many windows came.
struct Windowed {
  std::vector<StoredNode> nodes;
  size_t largest = 0;
  size_t windows = 0;
};
Windowed scan_in_windows(const Snapshot& s, const std::string& label, size_t rows, size_t stop_after = SIZE_MAX) {
  Windowed got;
  const Snapshot::NodeWindowSink sink{[&](std::vector<StoredNode>&& window) {
                                        got.largest = std::max(got.largest, window.size());
                                        std::move(window.begin(), window.end(), std::back_inserter(got.nodes));
                                        return ++got.windows < stop_after;
                                      },
                                      [&] { got.nodes.clear(); },
                                      rows};
  auto read = s.scan_label_windows(label, nullptr, sink);
  EXPECT_TRUE(read.has_value()) << read.error().to_string();
  return got;
}

void check_reads(const World& w, const Snapshot& s) {
  for (const NodeId& n : w.pool) {
    auto got = s.lookup_node_by_id(n);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, w.model.live(n));
    auto a = ok(s.lookup_node("A", n));
    auto want = w.model.live(n);
    if (want && !want->has_label("A")) want.reset();
    EXPECT_EQ(a, want);
    // Liveness and labels alone, read without the properties.
    const auto live = w.model.live(n);
    EXPECT_EQ(ok(s.node_is_live(n)), live.has_value());
    auto labelled = ok(s.lookup_node_labels(n));
    ASSERT_EQ(labelled.has_value(), live.has_value());
    if (live) {
      EXPECT_EQ(labelled->labels, live->labels);
      EXPECT_TRUE(labelled->properties.empty());
    }
  }
  std::vector<NodeId> asked = w.pool;
  asked.insert(asked.end(), w.pool.begin(), w.pool.begin() + 5);
  auto batch = s.batch_lookup_nodes("B", asked);
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  for (size_t i = 0; i < asked.size(); ++i) {
    auto want = w.model.live(asked[i]);
    if (want && !want->has_label("B")) want.reset();
    EXPECT_EQ((*batch)[i], want);
  }
  const std::vector<Predicate> none;
  const std::vector<Predicate> adults = {at_least("age", 20)};
  const std::vector<Predicate> named = {not_null("name")};
  const std::optional<std::vector<std::string>> age_only = std::vector<std::string>{"age"};
  const std::optional<std::vector<std::string>> name_extra = std::vector<std::string>{"extra", "name"};
  for (std::string label : {"A", "B", "C", ""}) {
    auto all = s.scan_label(label);
    ASSERT_TRUE(all.has_value()) << all.error().to_string();
    EXPECT_EQ(*all, w.model.scan(label, std::nullopt, none)) << label;
    EXPECT_EQ(scan_in_windows(s, label, 2).nodes, *all) << label;
    EXPECT_EQ(ok(s.scan_label_nodes(label, age_only, adults)), w.model.scan(label, age_only, adults)) << label;
    EXPECT_EQ(ok(s.scan_label_nodes(label, name_extra, adults)), w.model.scan(label, name_extra, adults)) << label;
    EXPECT_EQ(ok(s.count_nodes(label.empty() ? std::nullopt : std::optional<std::string_view>(label))),
              w.model.scan(label, std::nullopt, none).size())
        << label;
    for (uint64_t limit : {1u, 2u, 5u}) {
      auto want = w.model.scan(label, name_extra, named);
      if (want.size() > limit) want.resize(limit);
      std::optional<std::string_view> l;
      if (!label.empty()) l = label;
      auto got = s.read_projected_node_properties(l, named, name_extra, limit);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(ids_of(*got), ids_of(want)) << label << " limit " << limit;
      EXPECT_EQ(*got, want);
    }
  }
  EXPECT_EQ(ok(s.scan_all_nodes(name_extra, named)), w.model.scan(std::nullopt, name_extra, named));
}

struct Variant {
  Pages pages;
  bool cache_set;
  bool ranged;
  bool in_directory = false;
  Locator locator = Locator::Good;
};

TEST(TableModel, ReadsAgreeWithTheModel) {
  const Variant variants[] = {
      {Pages::Good, false, false},          {Pages::Good, true, true},          {Pages::None, true, false},
      {Pages::DamagedCatalog, false, true}, {Pages::DamagedPage, true, false},  {Pages::Missing, false, false},
      {Pages::WrongDigest, true, true},     {Pages::Good, false, true},         {Pages::Good, true, true, true},
      {Pages::DamagedPage, false, false, true},
      // Locator rows by ordinal (whole and ranged), damaged exact records,
      // a locator object that was never written.
      {Pages::None, true, false, false, Locator::RowsOnly}, {Pages::Good, false, true, false, Locator::RowsOnly},
      {Pages::None, false, false, false, Locator::DamagedRecords}, {Pages::None, true, true, false, Locator::Unwritten},
  };
  for (uint32_t seed = 1; seed <= 2; ++seed) {
    for (const Variant& v : variants) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " pages " << static_cast<int>(v.pages) << " cache "
                                        << v.cache_set << " ranged " << v.ranged << " directory " << v.in_directory
                                        << " locator " << static_cast<int>(v.locator));
      World w(v.cache_set, v.in_directory);
      build(w, seed, v.pages, v.locator);
      Snapshot s = w.ts.f.read();
      if (v.ranged) s.set_ranged_read_threshold_for_test(0);
      check_reads(w, s);
      // A second snapshot reads through what the first left in the caches.
      Snapshot again = w.ts.f.read();
      if (v.ranged) again.set_ranged_read_threshold_for_test(0);
      check_reads(w, again);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(TableModel, TablesAloneInIdOrderAgreeWithTheModel) {
  // No memtable and disjoint tables: predicates reach the table reader and
  // the limited read stops early; with label indexes label scans take the
  // label index route.
  for (uint32_t seed = 11; seed <= 12; ++seed) {
    for (auto [pages, label_index] : {std::pair{Pages::Good, false}, {Pages::DamagedPage, false}, {Pages::None, false},
                                      {Pages::Good, true}, {Pages::None, true}}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " pages " << static_cast<int>(pages) << " label index "
                                        << label_index);
      World w(seed % 2 == 0);
      std::mt19937 rng(seed);
      const LabelDict& dict = w.ts.f.manifest->manifest.label_dict;
      uint64_t lsn = 1;
      for (int t = 0; t < 3; ++t) {
        TablePlan plan;
        plan.label = t == 1 ? "B" : "A";
        plan.pages = pages;
        plan.label_index = label_index;
        plan.row_group_rows = 4;
        for (int i = 0; i < 9; ++i) {
          const NodeId n = id(static_cast<uint8_t>(20 + t * 40 + i), static_cast<uint8_t>(i));
          w.pool.push_back(n);
          // Only the table's label: the metadata counts rely on it.
          TableRow r{n, ++lsn, std::nullopt, {t == 1 ? 1u : 0u}};
          if (rng() % 5 != 0) r.properties = random_props(rng);
          std::optional<StoredNode> node;
          if (r.properties) node = StoredNode{n, label_names_from_ids(r.labels, dict), *r.properties, r.lsn, 1};
          w.model.offer(n, r.lsn, t + 1, std::move(node));
          plan.rows.push_back(std::move(r));
        }
        w.ts.add(std::move(plan));
      }
      Snapshot s = w.ts.f.read();
      ASSERT_TRUE(s.label_ssts_in_id_order().has_value());
      check_reads(w, s);
      // Over tables in id order the scan goes on in windows as it reads,
      // and stops when the receiver has had enough.
      for (std::string label : {"A", ""}) {
        const auto want = w.model.scan(label, std::nullopt, {});
        const Windowed got = scan_in_windows(s, label, 3);
        EXPECT_EQ(got.nodes, want) << label;
        EXPECT_EQ(got.largest, 3u) << label;
        EXPECT_GE(got.windows, want.size() / 3) << label;
        const Windowed first = scan_in_windows(s, label, 3, 1);
        EXPECT_EQ(first.windows, 1u) << label;
        EXPECT_EQ(first.nodes, std::vector<StoredNode>(want.begin(), want.begin() + 3)) << label;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
// Sets the threads a table scan parses rows with, for one scope.
struct ScanThreads {
  explicit ScanThreads(const char* n) { ::setenv(table_reads::kScanThreadsVar, n, 1); }
  ~ScanThreads() { ::unsetenv(table_reads::kScanThreadsVar); }
};

TEST(TableModel, ScansParsingRowsOnThePoolAgreeWithSerialScans) {
  // Overlapping tables of many small row groups under newer memtable
  // versions: a scan parses each table in several windows of batches, each
  // spread over tasks, and must merge them exactly as one thread does.
  World w(false);
  std::mt19937 rng(21);
  const LabelDict& dict = w.ts.f.manifest->manifest.label_dict;
  for (int i = 0; i < 1500; ++i) w.pool.push_back(id(static_cast<uint8_t>(10 + i / 256), static_cast<uint8_t>(i)));
  uint64_t lsn = 1;
  for (int t = 0; t < 3; ++t) {
    TablePlan plan;
    plan.label = t == 1 ? "B" : "A";
    plan.pages = Pages::None;
    plan.row_group_rows = 16;
    for (const NodeId& n : w.pool) {
      if (rng() % 3 == 0) continue;
      TableRow r{n, ++lsn, std::nullopt, random_labels(rng, t == 1 ? 1u : 0u)};
      if (rng() % 7 != 0) r.properties = random_props(rng);
      std::optional<StoredNode> node;
      if (r.properties) node = StoredNode{n, label_names_from_ids(r.labels, dict), *r.properties, r.lsn, 1};
      w.model.offer(n, r.lsn, t + 1, std::move(node));
      plan.rows.push_back(std::move(r));
    }
    w.ts.add(std::move(plan));
  }
  for (size_t i = 0; i < w.pool.size(); i += 11) {
    const NodeId& n = w.pool[i];
    if (i % 2) {
      w.ts.f.tomb(w.ts.f.committed, n, ++lsn);
      w.model.offer(n, lsn, 0, std::nullopt);
    } else {
      PropertyMap props = random_props(rng);
      const std::vector<uint32_t> c = {2};
      w.ts.f.node(w.ts.f.committed, n, ++lsn, c, props);
      w.model.offer(n, lsn, 0, StoredNode{n, label_names_from_ids(c, dict), props, lsn, 1});
    }
  }
  const std::optional<std::vector<std::string>> name_extra = std::vector<std::string>{"extra", "name"};
  const Snapshot s = w.ts.f.read();
  for (const char* threads : {"1", "2", "5"}) {
    SCOPED_TRACE(threads);
    ScanThreads set(threads);
    for (std::string label : {"A", "B", "C", ""}) {
      EXPECT_EQ(ok(s.scan_label(label)), w.model.scan(label, std::nullopt, {})) << label;
      EXPECT_EQ(ok(s.scan_label_nodes(label, name_extra, {})), w.model.scan(label, name_extra, {})) << label;
    }
  }
}

TEST(TableModel, ScansOnAStoppedPoolStillParseEveryRow) {
  // A pool shutting down drops the tasks it is handed: the scan parses
  // those batches itself instead of merging nothing for them.
  World w(false);
  const LabelDict& dict = w.ts.f.manifest->manifest.label_dict;
  TablePlan plan;
  plan.pages = Pages::None;
  plan.row_group_rows = 4;
  for (int i = 0; i < 200; ++i) {
    const NodeId n = id(static_cast<uint8_t>(10 + i / 256), static_cast<uint8_t>(i));
    TableRow r{n, static_cast<uint64_t>(i + 1), PropertyMap{{"age", Value::i64(i)}}, {0}};
    w.model.offer(n, r.lsn, 1, StoredNode{n, label_names_from_ids(r.labels, dict), *r.properties, r.lsn, 1});
    plan.rows.push_back(std::move(r));
  }
  w.ts.add(std::move(plan));
  const Snapshot s = w.ts.f.read();
  runtime::Runtime stopped(runtime::Runtime::Options{.workers = 2});
  stopped.shutdown();
  runtime::Runtime::EnterGuard enter(&stopped);
  ScanThreads set("2");
  EXPECT_EQ(ok(s.scan_label("A")), w.model.scan("A", std::nullopt, {}));
}

TEST(TableModel, WindowedScansMergeTheMemtableIntoTablesInIdOrder) {
  // Disjoint tables of small row groups under memtable versions that are
  // newer, older, of equal LSN, tombstones and ids between the tables: the
  // windows, whatever their size and the threads parsing, give the merge's
  // nodes in order, never more than a window at once.
  World w(false);
  std::mt19937 rng(31);
  const LabelDict& dict = w.ts.f.manifest->manifest.label_dict;
  uint64_t lsn = 100;
  for (int t = 0; t < 3; ++t) {
    TablePlan plan;
    plan.label = "A";
    plan.pages = Pages::None;
    plan.row_group_rows = 4;
    for (int i = 0; i < 40; ++i) {
      const NodeId n = id(static_cast<uint8_t>(20 + t * 60), static_cast<uint8_t>(2 * i));
      w.pool.push_back(n);
      TableRow r{n, ++lsn, random_props(rng), random_labels(rng, 0u)};
      w.model.offer(n, r.lsn, t + 1, StoredNode{n, label_names_from_ids(r.labels, dict), *r.properties, r.lsn, 1});
      plan.rows.push_back(std::move(r));
    }
    w.ts.add(std::move(plan));
  }
  std::vector<NodeId> memtable = w.pool;
  for (int i = 0; i < 30; ++i) memtable.push_back(id(static_cast<uint8_t>(50 + i), 1));
  for (size_t i = 0; i < memtable.size(); i += 3) {
    const NodeId& n = memtable[i];
    const auto held = w.model.best.find(n);
    // Newer, older or equal to the table's version (equal: the memtable's wins).
    uint64_t at = ++lsn;
    if (held != w.model.best.end()) at = i % 9 == 0 ? held->second.lsn : i % 9 == 3 ? held->second.lsn + 5 : held->second.lsn - 1;
    if (i % 4 == 1) {
      w.ts.f.tomb(w.ts.f.committed, n, at);
      w.model.offer(n, at, 0, std::nullopt);
    } else {
      PropertyMap props = random_props(rng);
      const std::vector<uint32_t> labels = random_labels(rng);
      w.ts.f.node(w.ts.f.committed, n, at, labels, props);
      w.model.offer(n, at, 0, StoredNode{n, label_names_from_ids(labels, dict), props, at, 1});
    }
  }
  const Snapshot s = w.ts.f.read();
  ASSERT_TRUE(s.node_tables_in_id_order().has_value());
  for (const char* threads : {"1", "3"}) {
    ScanThreads set(threads);
    for (std::string label : {"A", "B", ""}) {
      const auto want = w.model.scan(label, std::nullopt, {});
      ASSERT_GT(want.size(), 20u) << label;
      EXPECT_EQ(ok(s.scan_label(label)), want) << label;
      for (size_t rows : {1u, 4u, 1000u}) {
        const Windowed got = scan_in_windows(s, label, rows);
        EXPECT_EQ(got.nodes, want) << label << " " << rows << " threads " << threads;
        EXPECT_LE(got.largest, rows) << label << " " << rows;
      }
    }
  }
}

}  // namespace velk::snapshot_test

namespace velk::snapshot_test {
namespace {

// Liveness and labels answered from tables' decoded liveness indexes, built
// at the first read, agree with the model as the row-group lookups do.
TEST(TableModel, LivenessIndexesAgreeWithTheModel) {
  ::setenv(kNodeLivenessAfterVar, "0", 1);
  const Variant variants[] = {{Pages::Good, true, false}, {Pages::None, true, true}, {Pages::Good, true, true, true}};
  for (uint32_t seed = 21; seed <= 24; ++seed) {
    for (const Variant& v : variants) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " ranged " << v.ranged);
      World w(v.cache_set, v.in_directory);
      build(w, seed, v.pages, v.locator);
      const uint64_t before = profile::stats_for("storage::node_liveness_indexes").value_or(profile::Stat{}).count;
      for (int round = 0; round < 2; ++round) {
        Snapshot s = w.ts.f.read();
        if (v.ranged) s.set_ranged_read_threshold_for_test(0);
        ::setenv(kSimpleExpandVar, "1", 1);
        Snapshot simple = w.ts.f.read();
        ::unsetenv(kSimpleExpandVar);
        if (v.ranged) simple.set_ranged_read_threshold_for_test(0);
        for (const NodeId& n : w.pool) {
          EXPECT_EQ(ok(s.node_is_live(n)), w.model.live(n).has_value());
          // Labels from the same index: the version the model keeps, and all
          // of it (LSN, schema version) as the row-group lookups read it.
          const auto want = w.model.live(n);
          const auto got = ok(s.lookup_node_labels(n));
          ASSERT_EQ(got.has_value(), want.has_value());
          if (got) {
            EXPECT_EQ(got->labels, want->labels);
            EXPECT_EQ(got->lsn, want->lsn);
          }
          EXPECT_EQ(got, ok(simple.lookup_node_labels(n)));
        }
        // In one batch, every id twice, as one at a time.
        std::vector<NodeId> batch(w.pool.begin(), w.pool.end());
        batch.insert(batch.end(), w.pool.begin(), w.pool.end());
        for (const Snapshot* snap : {&s, &simple}) {
          const auto many = ok(table_reads::lookup_nodes_labels(*snap, batch));
          ASSERT_EQ(many.size(), batch.size());
          for (size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(many[i], ok(snap->lookup_node_labels(batch[i])));
          // The label check without naming labels answers as the named ones.
          for (std::string_view label : {"A", "B", "C", "D", ""}) {
            const auto live = ok(table_reads::nodes_live_with_label(*snap, batch, label));
            ASSERT_EQ(live.size(), batch.size());
            for (size_t i = 0; i < batch.size(); ++i) {
              EXPECT_EQ(live[i] != 0, many[i] && (label.empty() || many[i]->has_label(label))) << label << " " << i;
            }
          }
        }
      }
      // Every table was indexed once; the second round read the kept ones.
      EXPECT_EQ(profile::stats_for("storage::node_liveness_indexes").value_or(profile::Stat{}).count - before,
                w.ts.f.manifest->manifest.ssts.size());
    }
  }
  ::unsetenv(kNodeLivenessAfterVar);
}

// A row without label ids, or whose ids the dictionary does not name, is
// of its table's label: the label check answers as the named labels do.
TEST(TableModel, LabelCheckFallsBackToTheTablesLabel) {
  ::setenv(kNodeLivenessAfterVar, "0", 1);
  World w(true);
  TablePlan plan;
  plan.label = "B";
  plan.pages = Pages::None;
  plan.row_group_rows = 4;
  const std::vector<std::vector<uint32_t>> labels = {{}, {77}, {0}, {0, 77}, {1, 2}, {2}};
  for (size_t i = 0; i < labels.size(); ++i) {
    plan.rows.push_back(TableRow{id(0x40, static_cast<uint8_t>(i)), i + 1, PropertyMap{}, labels[i]});
  }
  w.ts.add(std::move(plan));
  std::vector<NodeId> ids;
  for (size_t i = 0; i < labels.size(); ++i) ids.push_back(id(0x40, static_cast<uint8_t>(i)));
  for (bool simple : {false, true, false}) {  // the last round reads the kept index
    if (simple) ::setenv(kSimpleExpandVar, "1", 1);
    const Snapshot s = w.ts.f.read();
    ::unsetenv(kSimpleExpandVar);
    const auto named = ok(table_reads::lookup_nodes_labels(s, ids));
    for (std::string_view label : {"A", "B", "C", ""}) {
      const auto live = ok(table_reads::nodes_live_with_label(s, ids, label));
      for (size_t i = 0; i < ids.size(); ++i) {
        ASSERT_TRUE(named[i]);
        EXPECT_EQ(live[i] != 0, label.empty() || named[i]->has_label(label)) << label << " row " << i;
      }
    }
    // The fallback is the table's label, not the row's ids.
    EXPECT_TRUE(named[0]->has_label("B"));
    EXPECT_TRUE(named[1]->has_label("B"));
    EXPECT_FALSE(named[3]->has_label("B"));
  }
  ::unsetenv(kNodeLivenessAfterVar);
}

// An index is pinned to the table it was built from; of several rows of
// one id the first in table order answers, as a row-group lookup finds it.
TEST(TableModel, LivenessIndexKeepsTheFirstRowAndIsPinnedToItsTable) {
  SstDescriptor d;
  d.id = Uuid(Uuid::Bytes{1});
  d.row_count = 4;
  d.size_bytes = 900;
  d.min_key = id(0x10, 0).bytes();
  d.max_key = id(0x30, 0).bytes();
  d.min_lsn = 3;
  d.max_lsn = 8;
  const NodeLiveness index({{id(0x30, 0), 3, true}, {id(0x10, 0), 8, false}, {id(0x30, 0), 7, false},
                            {id(0x20, 0), 5, true}},
                           {}, d);
  EXPECT_EQ(index.size(), 3u);
  const auto first = index.find(id(0x30, 0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->lsn, 3u);
  EXPECT_TRUE(first->live);
  EXPECT_FALSE(index.find(id(0x10, 0))->live);
  EXPECT_FALSE(index.find(id(0x11, 0)));
  EXPECT_TRUE(index.describes(d));
  const std::vector<std::function<void(SstDescriptor&)>> changes = {
      [](SstDescriptor& e) { e.id = Uuid(Uuid::Bytes{2}); }, [](SstDescriptor& e) { ++e.row_count; },
      [](SstDescriptor& e) { ++e.size_bytes; },              [](SstDescriptor& e) { e.min_key[15] = 1; },
      [](SstDescriptor& e) { e.max_key[15] = 1; },           [](SstDescriptor& e) { ++e.min_lsn; },
      [](SstDescriptor& e) { ++e.max_lsn; }};
  for (size_t i = 0; i < changes.size(); ++i) {
    SstDescriptor other = d;
    changes[i](other);
    EXPECT_FALSE(index.describes(other)) << i;
  }
}

// Finds answer as a map of each id's first row, at every size around the
// index's internal runs and the inserts its slots are filled ahead by, for
// ids that differ only in their first, middle or last byte, with the slots
// filled ahead and one insert after another.
TEST(TableModel, LivenessFindAnswersAsAMapOfFirstRows) {
  std::mt19937_64 rng(11);
  auto random_id = [&] {
    Uuid::Bytes b{};
    // Few distinct values per byte, so that neighbours share one word or both.
    for (size_t k : {0u, 7u, 8u, 15u}) b[k] = static_cast<uint8_t>(rng() % 6 * 51);
    return NodeId(b);
  };
  for (const char* one_by_one : {static_cast<const char*>(nullptr), "1"})
  for (size_t rows : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 129u, 1000u, 5000u}) {
    if (one_by_one) ::setenv("VELKDB_LIVENESS_SLOTS_ONE_BY_ONE", one_by_one, 1);
    else ::unsetenv("VELKDB_LIVENESS_SLOTS_ONE_BY_ONE");
    SCOPED_TRACE(::testing::Message() << "one by one " << (one_by_one != nullptr));
    std::vector<NodeLiveness::Row> table;
    std::map<NodeId, uint64_t> first;
    for (size_t r = 0; r < rows; ++r) {
      const NodeId n = r % 5 == 4 ? table[rng() % table.size()].id : random_id();
      table.push_back({n, r + 1, r % 3 != 0});
      first.emplace(n, r + 1);
    }
    const NodeLiveness index(table, {}, SstDescriptor{});
    ASSERT_EQ(index.size(), first.size()) << rows;
    std::vector<NodeId> probes;
    for (size_t k = 0; k < 400; ++k) probes.push_back(random_id());
    for (const auto& [n, lsn] : first) probes.push_back(n);
    probes.push_back(id(0x00, 0));
    probes.push_back(id(0xff, 0xff));
    for (const NodeId& n : probes) {
      const auto found = index.find(n);
      const auto it = first.find(n);
      ASSERT_EQ(found.has_value(), it != first.end()) << rows << " " << n;
      if (found) {
        EXPECT_EQ(found->lsn, it->second) << rows << " " << n;
        EXPECT_EQ(found->live, (it->second - 1) % 3 != 0) << rows << " " << n;
      }
    }
  }
  ::unsetenv("VELKDB_LIVENESS_SLOTS_ONE_BY_ONE");
}

}  // namespace
}  // namespace velk::snapshot_test

namespace velk::snapshot_test {
namespace {

// Labels read without properties before a table has a liveness index come
// from the engine columns of its row groups, kept apart: they answer as the
// model and as whole row groups do (whole tables and ranged reads), and no
// whole row group is decoded for them.
TEST(TableModel, LabelLookupsThroughEngineColumnsAgreeWithWholeGroups) {
  ::setenv(kNodeLivenessAfterVar, "never", 1);
  const Variant variants[] = {{Pages::Good, true, false}, {Pages::None, true, true}, {Pages::Good, false, false}};
  for (uint32_t seed = 31; seed <= 33; ++seed) {
    for (const Variant& v : variants) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " cache " << v.cache_set << " ranged " << v.ranged);
      World w(v.cache_set, v.in_directory);
      build(w, seed, v.pages, v.locator);
      auto read = [&] {
        Snapshot s = w.ts.f.read();
        if (v.ranged) s.set_ranged_read_threshold_for_test(0);
        return s;
      };
      auto whole_groups = [](const Snapshot& s) {
        return s.cache_set() ? s.cache_set()->stats().get(CacheStats::decoded_row_group_inserts) : 0;
      };
      std::vector<std::optional<StoredNode>> engine;
      for (int round = 0; round < 2; ++round) {
        Snapshot s = read();
        const uint64_t before = whole_groups(s);
        engine.clear();
        for (const NodeId& n : w.pool) {
          engine.push_back(ok(s.lookup_node_labels(n)));
          const auto want = w.model.live(n);
          ASSERT_EQ(engine.back().has_value(), want.has_value());
          if (want) EXPECT_EQ(engine.back()->labels, want->labels);
        }
        EXPECT_EQ(whole_groups(s), before) << "round " << round;
      }
      ::setenv("VELKDB_WHOLE_GROUP_LABELS", "1", 1);
      Snapshot whole = read();
      for (size_t i = 0; i < w.pool.size(); ++i) EXPECT_EQ(engine[i], ok(whole.lookup_node_labels(w.pool[i])));
      ::unsetenv("VELKDB_WHOLE_GROUP_LABELS");
      if (::testing::Test::HasFailure()) break;
    }
  }
  ::unsetenv(kNodeLivenessAfterVar);
}

// A node deleted, relabelled or deleted and re-created in tables newer than
// the one holding its first live version: a lone liveness or label read,
// before anything has decoded a row group, answers from the newest version
// on the record pages as on the row groups. Every id is read from a fresh
// cache, so no group another read decoded can answer for the pages.
TEST(TableModel, LoneReadsTakeNewerTablesTombstonesAndLabelsFromRecordPages) {
  ::setenv(kNodeLivenessAfterVar, "never", 1);
  const NodeId gone = id(0x30, 1), relabelled = id(0x30, 2), back = id(0x30, 3), kept = id(0x30, 4);
  const NodeId memtable_gone = id(0x30, 5), never = id(0x30, 6);
  using Labels = std::optional<std::vector<std::string>>;
  const std::vector<std::pair<NodeId, Labels>> want = {
      {gone, std::nullopt},           {relabelled, std::vector<std::string>{"B"}},
      {back, std::vector<std::string>{"B", "C"}}, {kept, std::vector<std::string>{"A"}},
      {memtable_gone, std::nullopt},  {never, std::nullopt}};
  auto world = [&] {
    auto w = std::make_unique<World>(true);
    auto table = [&](const char* label, std::vector<TableRow> rows) {
      TablePlan plan;
      plan.label = label;
      plan.row_group_rows = 2;
      plan.rows = std::move(rows);
      w->ts.add(std::move(plan));
    };
    const PropertyMap aged = PropertyMap::from_entries({{"age", Value::i64(7)}});
    table("A", {{gone, 1, aged, {0}}, {relabelled, 2, PropertyMap{}, {0, 1}}, {back, 3, aged, {0}},
                {kept, 4, PropertyMap{}, {0}}, {memtable_gone, 5, PropertyMap{}, {0}}});
    table("B", {{gone, 6, std::nullopt, {0}}, {relabelled, 7, PropertyMap{}, {1}}, {back, 8, std::nullopt, {0}}});
    table("B", {{back, 9, PropertyMap{}, {1, 2}}});
    w->ts.f.tomb(w->ts.f.committed, memtable_gone, 10);
    return w;
  };
  auto point_reads = [] { return profile::stats_for("storage::node_record_point_reads").value_or(profile::Stat{}).count; };
  std::vector<std::vector<std::optional<StoredNode>>> answers;
  for (const bool groups : {false, true}) {
    SCOPED_TRACE(groups ? "row groups" : "record pages");
    if (groups) ::setenv("VELKDB_POINT_LABELS_FROM_GROUPS", "1", 1);
    const uint64_t before = point_reads();
    answers.emplace_back();
    for (const auto& [n, labels] : want) {
      auto w = world();
      const Snapshot s = w->ts.f.read();
      EXPECT_EQ(ok(s.node_is_live(n)), labels.has_value());
      auto fresh = world();
      auto got = ok(fresh->ts.f.read().lookup_node_labels(n));
      ASSERT_EQ(got.has_value(), labels.has_value());
      if (got) EXPECT_EQ(std::vector<std::string>(got->labels.begin(), got->labels.end()), *labels);
      answers.back().push_back(std::move(got));
    }
    if (groups) {
      EXPECT_EQ(point_reads(), before);
    } else {
      EXPECT_GT(point_reads(), before);
    }
    ::unsetenv("VELKDB_POINT_LABELS_FROM_GROUPS");
  }
  EXPECT_EQ(answers[0], answers[1]);
  ::unsetenv(kNodeLivenessAfterVar);
}

// A liveness index built after label lookups kept engine columns is built
// from them and takes them out of the cache (nothing reads them once the
// index answers); its answers equal the model's and those of an index
// built from decoded row groups (VELKDB_LIVENESS_DECODE_ALL=1), which
// leaves the kept columns alone. Whole tables and ranged reads.
TEST(TableModel, LivenessIndexFromKeptEngineColumnsAgreesWithDecoded) {
  // Lone lookups keep engine columns only on the row-group road.
  ::setenv("VELKDB_POINT_LABELS_FROM_GROUPS", "1", 1);
  const Variant variants[] = {{Pages::Good, true, false}, {Pages::Good, true, true}};
  for (uint32_t seed = 41; seed <= 43; ++seed) {
    for (const Variant& v : variants) {
      std::vector<std::vector<std::optional<StoredNode>>> answers;
      for (const bool decode_all : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " ranged " << v.ranged << " decode all " << decode_all);
        if (decode_all) ::setenv("VELKDB_LIVENESS_DECODE_ALL", "1", 1);
        World w(true, v.in_directory);
        build(w, seed, v.pages, v.locator);
        auto read = [&] {
          Snapshot s = w.ts.f.read();
          if (v.ranged) s.set_ranged_read_threshold_for_test(0);
          return s;
        };
        const CacheSet& cache = *w.ts.f.caches.cache_set;
        auto kept_groups = [&](const Snapshot& s) {
          size_t n = 0;
          for (const auto& d : s.manifest().ssts) {
            for (int g = 0; g < 8; ++g) {
              n += cache.get_table_derived<RecordBatches>(s.object_path(d.path), table_reads::engine_group_key(g)) ? 1 : 0;
            }
          }
          return n;
        };
        ::setenv(kNodeLivenessAfterVar, "never", 1);
        Snapshot before = read();
        for (const NodeId& n : w.pool) ok(before.lookup_node_labels(n));
        const size_t kept = kept_groups(before);
        ASSERT_GT(kept, 0u);
        ::setenv(kNodeLivenessAfterVar, "0", 1);
        Snapshot s = read();
        answers.emplace_back();
        for (const NodeId& n : w.pool) {
          answers.back().push_back(ok(s.lookup_node_labels(n)));
          const auto want = w.model.live(n);
          ASSERT_EQ(answers.back().back().has_value(), want.has_value());
          if (want) EXPECT_EQ(answers.back().back()->labels, want->labels);
        }
        size_t indexed = 0;
        for (const auto& d : s.manifest().ssts) {
          if (d.kind == SstKind::Nodes) indexed += cache.get_node_liveness<NodeLiveness>(s.object_path(d.path)) ? 1 : 0;
        }
        EXPECT_GT(indexed, 0u);
        EXPECT_EQ(kept_groups(s), decode_all ? kept : 0u);
        ::unsetenv(kNodeLivenessAfterVar);
        ::unsetenv("VELKDB_LIVENESS_DECODE_ALL");
      }
      EXPECT_EQ(answers[0], answers[1]);
      if (::testing::Test::HasFailure()) return;
    }
  }
  ::unsetenv("VELKDB_POINT_LABELS_FROM_GROUPS");
}

}  // namespace
}  // namespace velk::snapshot_test
