#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "snapshot/snapshot_fixture.h"
#include "storage/snapshot/lazy_owned.h"

namespace velk::snapshot_test {
namespace {

TEST(Capture, ReadViewTakesMemtableViewAndSharedCaches) {
  Fixture f;
  Snapshot a = f.read();
  Snapshot b = f.read();
  EXPECT_EQ(a.memtable_generation(), 1u);
  EXPECT_EQ(a.shared_node_cache(), f.caches.node_cache);
  EXPECT_EQ(*a.namespace_path(), "ns");
  EXPECT_FALSE(a.staged_map());
  ASSERT_TRUE(a.memtable_count_cell());
  EXPECT_EQ(a.memtable_count_cell(), b.memtable_count_cell());  // same generation, one cell
  EXPECT_TRUE(a.equality_registry());
  f.state->apply(MemtableDelta{});
  Snapshot c = f.read();
  EXPECT_EQ(c.memtable_generation(), 2u);
  EXPECT_NE(c.memtable_count_cell(), a.memtable_count_cell());
  EXPECT_FALSE(c.memtable_count_cell()->counts());
  // Keys carry the generation.
  EXPECT_EQ(c.node_cache_key("A", id(1)).generation(), 2u);
}

// Counts live instances, to show racing builders leave exactly one.
struct Counted {
  static inline std::atomic<int> live{0};
  Counted() { live.fetch_add(1); }
  ~Counted() { live.fetch_sub(1); }
};

TEST(Capture, LazyMemberIsBuiltOnceUnderRacingFirstUse) {
  {
    LazyOwned<Counted> lazy;
    EXPECT_EQ(lazy.built(), nullptr);
    std::atomic<int> makes{0};
    std::atomic<bool> go{false};
    std::vector<const Counted*> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        seen[t] = &lazy.get([&] {
          makes.fetch_add(1);
          return std::make_unique<Counted>();
        });
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_GE(makes.load(), 1);
    for (const Counted* p : seen) EXPECT_EQ(p, lazy.built());
    EXPECT_EQ(Counted::live.load(), 1);  // the losers' instances are gone
    LazyOwned<Counted> moved = std::move(lazy);
    EXPECT_EQ(moved.built(), seen[0]);
    EXPECT_EQ(lazy.built(), nullptr);
  }
  EXPECT_EQ(Counted::live.load(), 0);
}

TEST(Capture, OneSnapshotReadFromManyThreadsSharesItsCachesAndAnswersAlike) {
  Fixture f;
  for (uint64_t i = 1; i <= 40; ++i) f.node(f.committed, id(i), i, {static_cast<uint32_t>(i % 2)});
  const Snapshot s = f.read();
  std::vector<NodeId> ids;
  for (uint64_t i = 1; i <= 44; ++i) ids.push_back(id(i));
  std::atomic<bool> go{false};
  std::vector<const NodeCache*> caches(8);
  std::vector<std::vector<std::optional<StoredNode>>> answers(8);
  std::vector<std::optional<StoredNode>> singles(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < caches.size(); ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // Half the threads start with a single read, half with a batch: both
      // may be the first to build the snapshot's node cache.
      if (t % 2) singles[t] = ok(s.lookup_node("A", id(2)));
      answers[t] = ok(s.batch_lookup_nodes("A", ids));
      if (t % 2 == 0) singles[t] = ok(s.lookup_node("A", id(2)));
      caches[t] = &s.node_cache();
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < caches.size(); ++t) {
    EXPECT_EQ(caches[t], caches[0]);
    ASSERT_EQ(answers[t].size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      // Label A is label id 0: the even ids up to 40.
      const uint64_t n = i + 1;
      EXPECT_EQ(answers[t][i].has_value(), n <= 40 && n % 2 == 0) << n;
      if (answers[t][i]) EXPECT_EQ(answers[t][i]->id, id(n));
    }
    ASSERT_TRUE(singles[t]);
    EXPECT_EQ(singles[t]->id, id(2));
  }
  // Every distinct id missed the snapshot's cache once or was found there.
  const auto& c = s.node_cache().counters();
  EXPECT_EQ(c.hits.load() + c.misses.load(), 8u * (ids.size() + 1));
}

TEST(Capture, WriteViewWithNothingStagedIsTheReadView) {
  Fixture f;
  f.node(f.committed, id(1), 1, {0});
  Snapshot w = f.write();
  EXPECT_FALSE(w.staged_map());
  EXPECT_FALSE(w.has_staged_writes());
  EXPECT_EQ(w.memtable_generation(), 1u);
  EXPECT_EQ(w.shared_node_cache(), f.caches.node_cache);
}

TEST(Capture, WriteViewWithStagedNodesSharesNoNodeCacheNorView) {
  Fixture f;
  f.working = LabelDict::from_names({"A", "B", "C", "New"});
  f.node(f.staged, id(1), 1, {3});
  f.node_staged = true;
  Snapshot w = f.write();
  ASSERT_TRUE(w.staged_map());
  EXPECT_TRUE(w.has_staged_writes());
  EXPECT_FALSE(w.shared_node_cache());
  EXPECT_FALSE(w.memtable_generation());
  EXPECT_FALSE(w.memtable_count_cell());
  EXPECT_EQ(w.node_cache_key("", id(1)).generation(), 7u);  // the manifest version
  EXPECT_EQ(w.label_dict().get("New"), 3u);
  EXPECT_EQ(ok(w.lookup_node("New", id(1)))->labels, (LabelSet{"New"}));
  EXPECT_FALSE(f.caches.node_cache->get(w.node_cache_key("New", id(1))).hit);
  EXPECT_FALSE(f.read().label_dict().get("New"));

  // Staging after the capture is invisible to it.
  f.node(f.staged, id(2), 2, {0});
  EXPECT_FALSE(ok(w.lookup_node_by_id(id(2))));
}

TEST(Capture, StagedEdgesOnlyKeepTheViewAndSharedCache) {
  Fixture f;
  f.edge(f.staged, "R", id(1), id(2), 1);
  Snapshot w = f.write();
  ASSERT_TRUE(w.staged_map());
  EXPECT_FALSE(w.has_staged_writes());
  EXPECT_EQ(w.memtable_generation(), 1u);
  EXPECT_EQ(w.shared_node_cache(), f.caches.node_cache);
  EXPECT_EQ(ok(w.out_edges("R", id(1))).size(), 1u);
}

TEST(Capture, BareSnapshotHasNoViewStagedMapOrSharedCaches) {
  Fixture f;
  Snapshot s = Snapshot::new_with_caches(f.manifest, f.committed, f.store);
  EXPECT_FALSE(s.memtable_generation());
  EXPECT_FALSE(s.memtable());
  EXPECT_FALSE(s.staged_map());
  EXPECT_FALSE(s.cache_set());
  EXPECT_FALSE(s.shared_node_cache());
  EXPECT_FALSE(s.adjacency_cache());
  EXPECT_EQ(s.whole_object_limit(), 16777216u);
}

// ---- table selection from manifest metadata ----

SstDescriptor node_table(std::string scope, uint8_t lo, uint8_t hi, uint64_t rows, uint64_t tombs = 0) {
  SstDescriptor d;
  d.kind = SstKind::Nodes;
  d.scope = std::move(scope);
  d.min_key = id(lo).bytes();
  d.max_key = id(hi).bytes();
  d.row_count = rows;
  d.kind_specific.value = kind_stats::NodesStats{tombs};
  return d;
}

Snapshot with_tables(Fixture& f, std::vector<SstDescriptor> ssts) {
  f.manifest->manifest.ssts = std::move(ssts);
  f.manifest->sst_index = std::make_shared<const SstIndex>(SstIndex::build(f.manifest->manifest));
  return f.read();
}

TEST(TableSelection, IdOrderNeedsDisjointRangesAndNoMemtableNodes) {
  {
    Fixture f;
    Snapshot s = with_tables(f, {});
    EXPECT_TRUE(s.label_sst_indices().empty());
    EXPECT_EQ(s.label_ssts_in_id_order(), std::vector<size_t>{});
    EXPECT_EQ(s.label_count_from_metadata("A"), 0u);
  }
  {
    Fixture f;
    Snapshot s = with_tables(f, {node_table("B", 6, 9, 4), node_table("A", 1, 5, 5), node_table("C", 7, 8, 0)});
    EXPECT_EQ(s.label_sst_indices(), (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(s.label_ssts_in_id_order(), (std::vector<size_t>{1, 0}));
    EXPECT_EQ(s.label_count_from_metadata(std::nullopt), 9u);
    EXPECT_EQ(s.label_count_from_metadata("A"), 5u);
    EXPECT_EQ(s.label_count_from_metadata("Z"), 0u);
  }
  {
    Fixture f;
    Snapshot s = with_tables(f, {node_table("A", 1, 5, 5), node_table("B", 5, 9, 4)});
    EXPECT_FALSE(s.label_ssts_in_id_order());
    EXPECT_FALSE(s.label_count_from_metadata("A"));
  }
  {
    Fixture f;
    f.node(f.committed, id(1), 1, {0});
    Snapshot s = with_tables(f, {node_table("A", 1, 5, 5)});
    EXPECT_FALSE(s.label_ssts_in_id_order());
    EXPECT_FALSE(s.label_count_from_metadata(std::nullopt));
  }
  {
    Fixture f;
    f.edge(f.committed, "R", id(1), id(2), 1);  // edges do not count
    EXPECT_TRUE(with_tables(f, {node_table("A", 1, 5, 5)}).label_ssts_in_id_order());
  }
}

TEST(TableSelection, CountsFromPerLabelMetadata) {
  auto multi = [](std::vector<std::pair<uint32_t, uint64_t>> counts, uint64_t posting) {
    SstDescriptor d = node_table("", 1, 5, 10, 2);
    LabelIndexDescriptor li;
    li.label_count = counts.size();
    li.posting_count = posting;
    li.per_label_counts = std::move(counts);
    d.label_index = li;
    return d;
  };
  Fixture f;
  EXPECT_EQ(with_tables(f, {multi({{0, 5}, {2, 3}}, 8)}).label_count_from_metadata("C"), 3u);
  EXPECT_EQ(with_tables(f, {multi({{0, 5}, {2, 3}}, 8)}).label_count_from_metadata("B"), 0u);
  EXPECT_EQ(with_tables(f, {multi({{0, 5}, {2, 3}}, 8)}).label_count_from_metadata(std::nullopt), 8u);
  EXPECT_FALSE(with_tables(f, {multi({{0, 5}, {2, 3}}, 9)}).label_count_from_metadata("A"));   // sum off by one
  EXPECT_FALSE(with_tables(f, {multi({{2, 3}, {0, 5}}, 8)}).label_count_from_metadata("A"));   // not increasing
  EXPECT_FALSE(with_tables(f, {multi({{0, 9}}, 9)}).label_count_from_metadata("A"));           // above live
  EXPECT_FALSE(with_tables(f, {multi({}, 0)}).label_count_from_metadata("A"));                 // no per-label list
  EXPECT_EQ(with_tables(f, {multi({}, 0)}).label_count_from_metadata(std::nullopt), 8u);
  EXPECT_FALSE(with_tables(f, {node_table("", 1, 5, 3)}).label_count_from_metadata("A"));      // no label index
  EXPECT_FALSE(with_tables(f, {node_table("A", 1, 5, 3, 4)}).label_count_from_metadata("A"));  // tombs > rows

  Snapshot s = with_tables(f, {multi({{0, 5}}, 5), node_table("", 6, 7, 1), node_table("B", 8, 9, 1)});
  EXPECT_TRUE(sst_holds_label(s.manifest(), 0, "A"));
  EXPECT_FALSE(sst_holds_label(s.manifest(), 0, "B"));
  EXPECT_FALSE(sst_holds_label(s.manifest(), 0, "Unknown"));
  EXPECT_TRUE(sst_holds_label(s.manifest(), 1, "Unknown"));
  EXPECT_TRUE(sst_holds_label(s.manifest(), 2, "B"));
  EXPECT_FALSE(sst_holds_label(s.manifest(), 2, "A"));
}

TEST(TableSelection, LabelNamesAndDeclaredProperties) {
  Fixture f;
  f.manifest->manifest.schema.labels["Declared"] =
      LabelDef{"Declared", {PropertyDef{"p", DataType(), false, false, false}}};
  Snapshot s = with_tables(f, {node_table("ScopeOnly", 1, 2, 1)});
  EXPECT_EQ(s.label_names(), (std::vector<std::string>{"A", "B", "C", "Declared", "ScopeOnly"}));
  EXPECT_EQ(s.label_property_defs("Declared").properties.size(), 1u);
  LabelDef undeclared = s.label_property_defs("Other");
  EXPECT_EQ(undeclared.name, "Other");
  EXPECT_TRUE(undeclared.properties.empty());
}

}  // namespace
}  // namespace velk::snapshot_test
