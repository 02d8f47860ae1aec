// Whole compaction passes (prepare without the writer mutex, then install)
// over a writer session with the real flush, on a memory store that can
// fail chosen calls.

#include <gtest/gtest.h>

#include <set>

#include <string>
#include <vector>

#include "index/index_test_util.h"
#include "storage/lsm/compaction_due.h"
#include "storage/lsm/compaction_executor.h"
#include "storage/lsm_base/compaction_settings.h"
#include "storage/manifest_store/pointer_resolution.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/compaction_plan.h"
#include "storage/session/writer_session.h"
#include "storage/snapshot/snapshot.h"
#include "storage/store/memory_store.h"
#include "storage/store/paths.h"
#include "storage/store/testing/fault_store.h"

namespace velk {
namespace {

using testing::FaultStore;
using testing::StoreOp;

NodeId node(uint64_t n) { return NodeId(Uuid::from_u64_pair(0x33, n)); }

struct Pass {
  std::shared_ptr<FaultStore> fault = std::make_shared<FaultStore>(InMemoryStore::create());
  StoreHandle h{fault, "", "ns"};
  std::unique_ptr<WriterSession> s;
  uint64_t batches = 0;

  Pass() {
    auto opened = WriterSession::open(h);
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    s = std::move(*opened);
    Schema schema = s->manifest().schema;
    schema.labels["Item"] = LabelDef{"Item", {PropertyDef{"name", DataTypeKind::Utf8, true, false, true}}};
    EXPECT_TRUE(s->apply_schema_change(schema).has_value());
  }

  // Ten nodes (overwriting half of the previous batch's), a tombstone of an
  // older node and edges of two types.
  void commit(bool flush = true) {
    const uint64_t b = batches++;
    for (uint64_t i = b * 5; i < b * 5 + 10; ++i) {
      NodeWriteRecord rec{PropertyMap{{"name", Value::str(fmt::format("item-{}-{}", i, b))}}, 0, {}};
      ASSERT_TRUE(s->upsert_node("Item", node(i), rec).has_value());
      ASSERT_TRUE(s->upsert_edge(i % 2 ? "A" : "B", node(i), node(i + 1), PropertyMap{}, 0).has_value());
    }
    if (b >= 2) {
      ASSERT_TRUE(s->tombstone_node(node(b - 2)).has_value());
      ASSERT_TRUE(s->tombstone_edge("B", node(b * 5 - 10), node(b * 5 - 9)).has_value());
    }
    ASSERT_TRUE(s->commit_batch().has_value());
    if (flush) {
      auto r = s->flush(s->manifest().schema);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
  }

  StorageResult<PreparedCompaction> prepare(const CompactionBasis& basis) const {
    return execute_compaction(basis, CompactionContext{h, nullptr}, basis.manifest().schema,
                              compaction_base_bytes(), compaction_level_ratio());
  }

  StorageResult<CompactionInstallOutcome> run() {
    const CompactionBasis basis = s->compaction_basis();
    PreparedCompaction p = VELK_TRY(prepare(basis));
    return s->install_compaction(std::move(p));
  }

  // Everything a reader sees: live nodes with their names, edges of both
  // types, and one node's incoming edges (read through inverse tables).
  std::vector<std::string> dump() const {
    std::vector<std::string> out;
    const Snapshot snap = Snapshot::capture(*s);
    auto nodes = snap.scan_label("Item");
    EXPECT_TRUE(nodes.has_value()) << nodes.error().to_string();
    if (!nodes) return {"unreadable"};
    for (const auto& n : *nodes) {
      const Value* v = n.properties.get("name");
      out.push_back(fmt::format("{} {}", n.id.uuid(), v && v->as_str() ? std::string(*v->as_str()) : "?"));
    }
    for (const char* type : {"A", "B"}) {
      auto edges = snap.scan_edge_type(type);
      EXPECT_TRUE(edges.has_value()) << edges.error().to_string();
      if (!edges) return {"unreadable"};
      for (const auto& e : *edges) out.push_back(fmt::format("{} {}->{}", type, e.src.uuid(), e.dst.uuid()));
      auto in = snap.in_edges(type, node(batches * 5));
      EXPECT_TRUE(in.has_value()) << in.error().to_string();
      if (!in) return {"unreadable"};
      for (const auto& e : *in) out.push_back(fmt::format("in {} {}", type, e.src.uuid()));
    }
    return out;
  }

  std::set<std::string> objects() const {
    std::set<std::string> out;
    const auto all = fault->inner().list_all(ObjectPath()).value();
    for (const auto& m : all) out.insert(m.location.as_str());
    return out;
  }

  size_t tables(SstKind kind) const {
    const auto& ssts = s->manifest().ssts;
    return std::count_if(ssts.begin(), ssts.end(), [&](const SstDescriptor& d) { return d.kind == kind; });
  }
};

TEST(CompactionExecutorTest, EmptyManifestPreparesNothing) {
  Pass p;
  const CompactionBasis basis = p.s->compaction_basis();
  const uint64_t gets = p.fault->calls(StoreOp::Get);
  auto r = p.prepare(basis);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->new_ssts.empty() && r->removed_sst_ids.empty() && r->nodes_rewrites.empty());
  EXPECT_TRUE(r->legacy_index_builds.empty() && r->base_index_builds.empty() && r->rebuilt_indexes.empty());
  EXPECT_TRUE(r->index_outputs.adopted.empty() && r->index_outputs.stale_indexes.empty());
  EXPECT_EQ(r->bloom_sidecars_written, 0u);
  EXPECT_EQ(r->basis_version, basis.manifest().version);
  EXPECT_EQ(r->basis_schema, basis.manifest().schema);
  EXPECT_EQ(p.fault->calls(StoreOp::Get), gets);
}

TEST(CompactionExecutorTest, FencedBeforeAnyRead) {
  Pass p;
  p.commit();
  p.commit();
  CompactionBasis basis = p.s->compaction_basis();
  basis.resolved.manifest.epoch = basis.writer_epoch + 1;
  const uint64_t gets = p.fault->calls(StoreOp::Get);
  const uint64_t puts = p.fault->calls(StoreOp::Put);
  auto r = p.prepare(basis);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StorageError(StorageError::Fenced{basis.writer_epoch, basis.manifest().epoch}));
  EXPECT_EQ(p.fault->calls(StoreOp::Get), gets);
  EXPECT_EQ(p.fault->calls(StoreOp::Put), puts);
}

TEST(CompactionExecutorTest, CommitsAndAFlushDuringPrepareStillInstall) {
  Pass p;
  p.commit();
  p.commit();
  const CompactionBasis basis = p.s->compaction_basis();
  auto prepared = p.prepare(basis);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();
  // Nodes first, then forward edges, then inverse edges, each by scope.
  std::vector<std::pair<SstKind, std::string>> order;
  for (const auto& d : prepared->new_ssts) order.emplace_back(d.kind, d.scope);
  EXPECT_EQ(order, (std::vector<std::pair<SstKind, std::string>>{{SstKind::Nodes, ""},
                                                                 {SstKind::EdgesFwd, "A"},
                                                                 {SstKind::EdgesFwd, "B"},
                                                                 {SstKind::EdgesInv, "A"},
                                                                 {SstKind::EdgesInv, "B"}}));
  EXPECT_EQ(prepared->removed_sst_ids.size(), 10u);
  ASSERT_EQ(prepared->nodes_rewrites.size(), 1u);
  EXPECT_EQ(prepared->nodes_rewrites[0].removed.size(), 2u);

  p.commit();         // flushed while the pass was preparing
  p.commit(false);    // and one left in the memtable
  const auto expected = p.dump();
  auto installed = p.s->install_compaction(std::move(*prepared));
  ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
  EXPECT_TRUE(installed->published);
  EXPECT_EQ(installed->source_ssts_removed, 10u);
  EXPECT_EQ(installed->new_ssts_written, 5u);
  EXPECT_EQ(p.tables(SstKind::Nodes), 2u);  // the merged table and the late flush
  EXPECT_EQ(p.dump(), expected);

  // A second pass merges the rest; reads still answer the same.
  auto second = p.run();
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(p.tables(SstKind::Nodes), 1u);
  EXPECT_EQ(p.dump(), expected);
  EXPECT_EQ(p.s->l0_depth(), 0u);
}

TEST(CompactionExecutorTest, EdgeFailureReturnsOnlyTheErrorAndTakesBackMergedObjects) {
  Pass p;
  p.commit();
  p.commit();
  const CompactionBasis basis = p.s->compaction_basis();
  const auto before = p.fault->inner().list_all(ObjectPath()).value().size();
  const SstDescriptor* inv = nullptr;
  for (const auto& d : basis.manifest().ssts) {
    if (d.kind == SstKind::EdgesInv && !inv) inv = &d;
  }
  ASSERT_NE(inv, nullptr);
  ASSERT_TRUE(p.fault->inner().delete_object(paths::join(p.h, {inv->path})).has_value());
  auto r = p.prepare(basis);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_not_found()) << r.error().to_string();
  // The merged Nodes table and forward edge tables were uploaded, and
  // deleted again: no manifest will name them.
  EXPECT_EQ(p.fault->inner().list_all(ObjectPath()).value().size(), before - 1);
  EXPECT_EQ(p.s->manifest(), basis.manifest());
}

TEST(CompactionExecutorTest, OversizedEqualityKeyWithoutLegacySidecarsIsRewrittenOnce) {
  test::ScopedEnv env("VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES", "0");
  Pass p;
  p.commit();
  NodeWriteRecord big{PropertyMap{{"name", Value::str(std::string(200000, 'k'))}}, 0, {}};
  ASSERT_TRUE(p.s->upsert_node("Item", node(1000), big).has_value());
  ASSERT_TRUE(p.s->commit_batch().has_value());
  ASSERT_TRUE(p.s->flush(p.s->manifest().schema).has_value());
  auto first = p.run();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_GT(first->source_ssts_removed, 0u);
  auto second = p.run();
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(second->source_ssts_removed, 0u);
  EXPECT_FALSE(second->published);
}

TEST(CompactionExecutorTest, BaseBuildRecordsNameOnlyDeclaredIndexes) {
  Manifest m;
  m.schema.labels["Doc"] = LabelDef{"Doc", {PropertyDef{"body", DataTypeKind::Utf8, true, false, false}}};
  m.text_indexes.push_back(TextIndexDescriptor{"t", "Doc", {"body"}});
  m.vector_indexes.push_back(VectorIndexDescriptor{"v", "Doc", "emb"});
  const std::vector<SearchIndexKey> done = {
      {SstKind::VectorGraph, "v"}, {SstKind::TextIndex, "gone"}, {SstKind::TextIndex, "t"}, {SstKind::TextIndex, "v"}};
  EXPECT_EQ(base_index_builds(done, m, 42),
            (std::vector<SearchIndexBuildState>{
                {SstKind::VectorGraph, "v", vector_catalog_signature(m.schema.labels, m.vector_indexes[0]), 42},
                {SstKind::TextIndex, "t", text_catalog_signature(m.text_indexes[0]), 42}}));

  std::vector<SstDescriptor> ssts(3);
  EXPECT_EQ(max_nodes_max_lsn(std::span<const SstDescriptor>()), std::nullopt);
  ssts[0].kind = SstKind::EdgesFwd;
  ssts[0].max_lsn = 99;
  ssts[1].max_lsn = 7;
  ssts[2].max_lsn = 12;
  EXPECT_EQ(max_nodes_max_lsn(ssts), 12u);
  EXPECT_EQ(max_nodes_max_lsn(std::span(ssts).first(1)), std::nullopt);
}

// A full pass (an index declared over flushed data needs its base) rebuilds
// every declared index's whole-corpus artifact from the merge: the one with
// documents gets an artifact named safely after it, the one without loses
// its old artifacts and gets none; both get a build record, and a physical
// compaction planned for a rebuilt index is dropped.
TEST(CompactionExecutorTest, FullPassRebuildsWholeCorpusArtifacts) {
  test::ScopedEnv force("VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION", "1");
  Pass p;
  auto declare = [&](const std::string& name, const std::string& label) {
    Manifest next = p.s->manifest().next_version(p.s->writer_id());
    next.text_indexes.push_back(TextIndexDescriptor{name, label, {"name"}});
    auto r = p.s->apply_schema_change(std::move(next), SchemaInstall::Create);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  };
  declare("a/b", "Item");
  p.commit();
  declare("ghost", "Ghost");
  p.commit();
  SstDescriptor old_ghost;
  old_ghost.id = Uuid::new_v7();
  old_ghost.kind = SstKind::TextIndex;
  old_ghost.scope = "ghost";
  old_ghost.path = "sst/level1/old-ghost.ft";
  CompactionBasis basis = p.s->compaction_basis();
  basis.resolved.manifest.ssts.push_back(old_ghost);
  const Manifest& m = basis.manifest();
  ASSERT_FALSE(plan_search_lsm_compaction(m, SearchLsmPolicy::from_env().value()).value().empty());

  auto r = p.prepare(basis);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->search_outputs.empty());
  EXPECT_EQ(r->rebuilt_indexes,
            (std::vector<SearchIndexKey>{{SstKind::TextIndex, "a/b"}, {SstKind::TextIndex, "ghost"}}));
  const uint64_t lsn = max_nodes_max_lsn(m.ssts).value();
  EXPECT_EQ(r->legacy_index_builds,
            (std::vector<SearchIndexBuildState>{{SstKind::TextIndex, "a/b", text_catalog_signature(m.text_indexes[0]), lsn},
                                                {SstKind::TextIndex, "ghost", text_catalog_signature(m.text_indexes[1]), lsn}}));
  std::vector<const SstDescriptor*> artifacts;
  for (const auto& d : r->new_ssts) {
    if (d.kind == SstKind::TextIndex && !d.is_compat_barrier()) artifacts.push_back(&d);
  }
  ASSERT_EQ(artifacts.size(), 1u);
  const SstDescriptor& a = *artifacts[0];
  EXPECT_EQ(a.scope, "a/b");
  EXPECT_TRUE(a.path.starts_with("sst/level1/" + a.id.to_string() + "-text-index-a%2Fb.ft")) << a.path;
  EXPECT_EQ(a.max_lsn, lsn);
  const auto* stats = std::get_if<KindSpecificStats::TextIndex>(&a.kind_specific.value);
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->doc_count, 15u);  // live Item nodes after two batches
  EXPECT_EQ(a.row_count, 15u);
  auto head = p.fault->inner().head(paths::join(p.h, {a.path}));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  EXPECT_EQ(head->size, a.size_bytes);
  EXPECT_NE(std::find(r->removed_sst_ids.begin(), r->removed_sst_ids.end(), old_ghost.id), r->removed_sst_ids.end());
}

// The check a pass makes before any read: due for level-0 tables to merge,
// for an index with no base yet, for a planned search compaction; not due
// once compacted.
TEST(CompactionExecutorTest, DueOnlyWithWorkToDo) {
  Pass p;
  auto due = [&] { return compaction_due(p.s->manifest(), compaction_base_bytes(), compaction_level_ratio()); };
  EXPECT_FALSE(due());
  p.commit();
  EXPECT_FALSE(due());
  p.commit();
  EXPECT_TRUE(due());
  ASSERT_TRUE(p.run().has_value());
  EXPECT_FALSE(due());

  // An index declared over the compacted table needs its base built.
  Manifest next = p.s->manifest().next_version(p.s->writer_id());
  next.text_indexes.push_back(TextIndexDescriptor{"docs", "Item", {"name"}});
  ASSERT_TRUE(p.s->apply_schema_change(std::move(next), SchemaInstall::Create).has_value());
  EXPECT_TRUE(due());
  auto built = p.run();
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  EXPECT_FALSE(due());

  // A forced base rebuild is planned for the index once it has a delta.
  p.commit(false);
  ASSERT_TRUE(p.s->flush(p.s->manifest().schema).has_value());
  test::ScopedEnv force("VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION", "1");
  ASSERT_FALSE(plan_search_lsm_compaction(p.s->manifest(), SearchLsmPolicy::from_env().value()).value().empty());
  EXPECT_TRUE(due());
}

// Every GET and every put of a pass, failed in turn: the pass fails or (for
// the hint written after the pointer) lands; either way the current
// manifest is one the store can resolve, reads answer as before, and a
// later pass succeeds.
TEST(CompactionExecutorTest, EveryFailedCallLeavesAReadableManifestAndALaterPassSucceeds) {
  uint64_t gets = 0, puts = 0;
  std::vector<std::string> expected;
  {
    Pass p;
    p.commit();
    p.commit();
    p.commit();
    expected = p.dump();
    const uint64_t g = p.fault->calls(StoreOp::Get), u = p.fault->calls(StoreOp::Put);
    auto r = p.run();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    gets = p.fault->calls(StoreOp::Get) - g;
    puts = p.fault->calls(StoreOp::Put) - u;
    EXPECT_EQ(p.dump(), expected);
  }
  ASSERT_GT(gets, 5u);
  ASSERT_GT(puts, 10u);

  for (StoreOp op : {StoreOp::Get, StoreOp::Put}) {
    const uint64_t calls = op == StoreOp::Get ? gets : puts;
    for (uint64_t k = 1; k <= calls; ++k) {
      SCOPED_TRACE(fmt::format("{} {}", op == StoreOp::Get ? "get" : "put", k));
      Pass p;
      p.commit();
      p.commit();
      p.commit();
      const uint64_t version = p.s->manifest().version;
      const auto listed = p.objects();
      p.fault->fail_nth(op, k, ObjectStoreError::generic("Fault", "refused"));
      auto r = p.run();
      p.fault->clear_rules();
      // A failed pass leaves no object behind that no manifest names.
      if (!r && !p.s->poisoned()) EXPECT_EQ(p.objects(), listed);
      auto resolved = manifest::resolve_pointer(p.h);
      ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
      EXPECT_EQ(resolved->manifest, p.s->manifest());
      if (!r) {
        EXPECT_EQ(p.s->manifest().version, version) << r.error().to_string();
      }
      EXPECT_EQ(p.dump(), expected);
      auto later = p.run();
      ASSERT_TRUE(later.has_value()) << later.error().to_string();
      EXPECT_EQ(p.tables(SstKind::Nodes), 1u);
      EXPECT_EQ(p.dump(), expected);
    }
  }
}

}  // namespace
}  // namespace velk
