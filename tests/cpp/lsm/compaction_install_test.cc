// Installing prepared compactions against a writer session whose manifest
// moved on after the basis was captured.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "compaction_fixture.h"
#include "storage/lsm/compaction_install.h"
#include "storage/lsm/prepared_compaction_checks.h"
#include "storage/manifest_store/pointer_resolution.h"
#include "storage/search_lsm/barrier_record.h"
#include "storage/session/writer_session.h"

namespace velk {
namespace {

using compaction_test::Fixture;
using compaction_test::merge_of;
using compaction_test::node;

bool lists(const Manifest& m, const Uuid& id) {
  return std::any_of(m.ssts.begin(), m.ssts.end(), [&](const SstDescriptor& d) { return d.id == id; });
}

TEST(CompactionInstallTest, CommitsAndAFlushDuringPrepareStillInstallOnce) {
  Fixture f;
  f.commit_and_flush();
  f.commit_and_flush();
  const CompactionBasis basis = f.s->compaction_basis();
  EXPECT_EQ(basis.writer_epoch, f.s->epoch());
  const auto inputs = f.tables(SstKind::Nodes);
  ASSERT_EQ(inputs.size(), 2u);
  PreparedCompaction p = merge_of(basis.manifest(), inputs, true);
  const Uuid output = p.new_ssts.front().id;

  f.commit_and_flush();  // a third Nodes table the pass never saw
  const Uuid late = f.tables(SstKind::Nodes).back().id;
  ASSERT_TRUE(f.s->upsert_node("Item", node(99), NodeWriteRecord{PropertyMap{}, 0, {}}).has_value());
  ASSERT_TRUE(f.s->commit_batch().has_value());
  const uint64_t before = f.s->manifest().version;

  auto r = f.s->install_compaction(p);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->published);
  EXPECT_EQ(r->source_ssts_removed, 2u);
  EXPECT_EQ(r->new_ssts_written, 1u);
  EXPECT_EQ(r->bloom_sidecars_written, 1u);
  EXPECT_EQ(r->basis_version, basis.manifest().version);
  EXPECT_EQ(r->manifest.manifest.version, before + 1);
  const Manifest& m = f.s->manifest();
  EXPECT_EQ(m, r->manifest.manifest);
  EXPECT_TRUE(lists(m, output));
  EXPECT_TRUE(lists(m, late));
  EXPECT_FALSE(lists(m, inputs[0].id) || lists(m, inputs[1].id));
  // The commit after the flush is still listed and still in the memtable.
  EXPECT_EQ(m.wal_segments.size(), 1u);
  EXPECT_EQ(f.s->memtable().entry_count(), 1u);
  auto resolved = manifest::resolve_pointer(f.h);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->manifest, m);

  // The same work a second time no longer fits.
  auto again = f.s->install_compaction(p);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), StorageError::Kind::Precondition);
  EXPECT_NE(again.error().to_string().find(fmt::format("Nodes input {} is missing", inputs[0].id)), std::string::npos)
      << again.error().to_string();
  EXPECT_EQ(f.s->manifest().version, before + 1);
}

TEST(CompactionInstallTest, NothingToInstallReturnsTheCurrentStateEvenWhenFenced) {
  Fixture f;
  f.commit_and_flush();
  const Manifest basis = f.s->manifest();
  // Another writer claimed the namespace.
  f.publish_successor([](Manifest& m) { m.epoch += 1; });
  const ResolvedManifest current = *f.s->current();

  PreparedCompaction empty = merge_of(basis, f.tables(SstKind::Nodes), false);
  empty.removed_sst_ids.clear();  // outputs alone are nothing to install
  auto r = f.s->install_compaction(empty);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(r->published);
  EXPECT_EQ(r->manifest.manifest, current.manifest);
  EXPECT_EQ(r->source_ssts_removed + r->new_ssts_written + r->bloom_sidecars_written + r->basis_version, 0u);

  auto fenced = f.s->install_compaction(merge_of(basis, f.tables(SstKind::Nodes), false));
  ASSERT_FALSE(fenced.has_value());
  EXPECT_EQ(fenced.error(), StorageError(StorageError::Fenced{f.s->epoch(), current.manifest.epoch}));
  EXPECT_EQ(f.s->manifest(), current.manifest);
}

TEST(CompactionInstallTest, AbandonsWhenDefinitionsOrInputsChanged) {
  Fixture f;
  f.commit_and_flush();
  f.commit_and_flush();
  const Manifest basis = f.s->manifest();
  const auto edges = f.tables(SstKind::EdgesFwd);
  const PreparedCompaction edge_merge = merge_of(basis, edges, false);

  {  // another pass merged the same tables first
    Fixture& g = f;
    auto first = g.s->install_compaction(merge_of(basis, edges, false));
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    const uint64_t version = g.s->manifest().version;
    auto r = g.s->install_compaction(edge_merge);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              fmt::format("precondition failed: abandoning prepared compaction (basis v{}): input SST {} is no "
                          "longer referenced by manifest v{}; the prepared bodies are left for the orphan sweep",
                          basis.version, edges[0].id, version));
    EXPECT_EQ(g.s->manifest().version, version);
  }

  const Manifest basis2 = f.s->manifest();
  const PreparedCompaction nodes_merge = merge_of(basis2, f.tables(SstKind::Nodes), true);
  f.publish_successor([](Manifest& m) {
    m.schema.labels["Other"] = LabelDef{"Other", {}};
    m.text_indexes.push_back(TextIndexDescriptor{"body", "Other", {"text"}});
  });
  const uint64_t version = f.s->manifest().version;
  auto r = f.s->install_compaction(nodes_merge);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            fmt::format("precondition failed: abandoning prepared compaction (basis v{}): schema, text indexes "
                        "changed in manifest v{}; the prepared bodies are left for the orphan sweep",
                        basis2.version, version));
  EXPECT_EQ(f.s->manifest().version, version);
}

TEST(CompactionInstallTest, BuildRecordsAreReplacedRemovedAndUpdated) {
  Fixture f;
  f.commit_and_flush();
  auto rec = [](SstKind k, std::string name, uint64_t lsn) { return SearchIndexBuildState{k, name, "sig", lsn}; };
  f.publish_successor([&](Manifest& m) {
    m.search_index_builds = {rec(SstKind::TextIndex, "stale", 1), rec(SstKind::VectorGraph, "base", 1),
                             rec(SstKind::TextIndex, "legacy", 1), rec(SstKind::VectorGraph, "stale", 1)};
  });
  const Manifest basis = f.s->manifest();

  // Only stale records: removing one still publishes; removing none does not.
  PreparedCompaction nothing = merge_of(basis, f.tables(SstKind::Nodes), false);
  nothing.removed_sst_ids.clear();
  nothing.new_ssts.clear();
  nothing.index_outputs.stale_indexes = {SearchIndexKey{SstKind::TextIndex, "absent"}};
  auto none = f.s->install_compaction(nothing);
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_FALSE(none->published);
  EXPECT_EQ(f.s->manifest().version, basis.version);

  PreparedCompaction p = merge_of(basis, f.tables(SstKind::Nodes), false);
  p.index_outputs.stale_indexes = {SearchIndexKey{SstKind::TextIndex, "stale"}};
  p.legacy_index_builds = {rec(SstKind::TextIndex, "legacy", 7)};
  p.base_index_builds = {rec(SstKind::VectorGraph, "base", 9), rec(SstKind::VectorGraph, "new", 9)};
  auto r = f.s->install_compaction(p);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(f.s->manifest().search_index_builds,
            (std::vector<SearchIndexBuildState>{rec(SstKind::VectorGraph, "base", 9),
                                                rec(SstKind::VectorGraph, "stale", 1),
                                                rec(SstKind::TextIndex, "legacy", 7),
                                                rec(SstKind::VectorGraph, "new", 9)}));
}

TEST(CompactionInstallTest, RefusedPointerLeavesTheVersionAndALaterInstallSucceeds) {
  Fixture f;
  f.commit_and_flush();
  f.commit_and_flush();
  const Manifest basis = f.s->manifest();
  const auto inputs = f.tables(SstKind::Nodes);
  f.rs->on_put({"manifest/pointer", {}, ObjectStoreError::generic("Fault", "refused"), 1});
  auto r = f.s->install_compaction(merge_of(basis, inputs, true));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(f.s->manifest(), basis);
  EXPECT_FALSE(f.s->poisoned());
  // The refused version's body is gone, so the next attempt can take it.
  EXPECT_FALSE(f.rs->exists(paths::manifest_body(f.h, basis.version + 1)));
  auto again = f.s->install_compaction(merge_of(basis, inputs, true));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(f.s->manifest().version, basis.version + 1);

  // A failed hint write after the pointer landed is settled as published.
  f.commit_and_flush();
  f.commit_and_flush();
  const Manifest basis2 = f.s->manifest();
  f.rs->on_put({"current.json", {}, ObjectStoreError::generic("Fault", "hint lost"), 1});
  auto hinted = f.s->install_compaction(merge_of(basis2, f.tables(SstKind::EdgesInv), false));
  ASSERT_TRUE(hinted.has_value()) << hinted.error().to_string();
  EXPECT_TRUE(hinted->published);
  EXPECT_EQ(f.s->manifest().version, basis2.version + 1);
}

TEST(CompactionInstallTest, PointerWriteOfUnknownOutcomePoisonsTheSession) {
  Fixture f;
  f.commit_and_flush();
  f.commit_and_flush();
  const Manifest basis = f.s->manifest();
  // A remote store's failed put may still land later: the install cannot
  // tell whether its version is current, so the session stops.
  f.rs->set_in_process(false);
  f.rs->on_put({"manifest/pointer", {}, ObjectStoreError::generic("Fault", "connection reset"), 1});
  auto r = f.s->install_compaction(merge_of(basis, f.tables(SstKind::Nodes), true));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("compaction publish outcome indeterminate"), std::string::npos)
      << r.error().to_string();
  EXPECT_TRUE(f.s->poisoned());
  EXPECT_EQ(f.s->manifest(), basis);
  auto refused = f.s->install_compaction(merge_of(basis, f.tables(SstKind::Nodes), true));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), StorageError::precondition(kPoisonedMessage));
}

TEST(PreparedNodesRewriteTest, ShapeAndIdentityChecks) {
  auto desc = [](uint64_t n, SstKind k = SstKind::Nodes) {
    SstDescriptor d;
    d.id = Uuid::from_u64_pair(1, n);
    d.kind = k;
    d.max_lsn = n;
    return d;
  };
  const std::vector<SstDescriptor> current = {desc(1), desc(2), desc(3), desc(3), desc(4, SstKind::EdgesFwd)};
  SstDescriptor changed = desc(2);
  changed.size_bytes = 9;
  struct Case {
    std::vector<NodesRewrite> rewrites;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{NodesRewrite{{desc(1), desc(2)}, desc(9)}}, ""},
      {{NodesRewrite{{desc(1)}, std::nullopt}}, ""},
      {{NodesRewrite{{}, desc(9)}}, "invariant violation: prepared Nodes rewrite has no input descriptors"},
      {{NodesRewrite{{desc(1)}, {}}, NodesRewrite{{desc(1)}, {}}},
       "invariant violation: prepared Nodes rewrite inputs are not unique Nodes descriptors"},
      {{NodesRewrite{{desc(4, SstKind::EdgesFwd)}, {}}},
       "invariant violation: prepared Nodes rewrite inputs are not unique Nodes descriptors"},
      {{NodesRewrite{{desc(1)}, desc(9, SstKind::EdgesInv)}},
       "invariant violation: prepared Nodes rewrite output is not a Nodes descriptor"},
      {{NodesRewrite{{desc(5)}, {}}},
       fmt::format("precondition failed: abandoning prepared compaction: Nodes input {} is missing or ambiguous",
                   desc(5).id)},
      {{NodesRewrite{{desc(3)}, {}}},
       fmt::format("precondition failed: abandoning prepared compaction: Nodes input {} is missing or ambiguous",
                   desc(3).id)},
      {{NodesRewrite{{changed}, {}}},
       fmt::format("precondition failed: abandoning prepared compaction: Nodes input {} changed after prepare",
                   changed.id)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = check_prepared_nodes_rewrites(current, cases[i].rewrites);
    if (cases[i].error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), cases[i].error);
    }
  }
}

SearchLsmState text_state(SearchLsmStatus status, std::optional<Uuid> barrier) {
  SearchLsmState s;
  s.kind = SearchIndexKind::Text;
  s.index_name = "notes/body";
  s.catalog_signature = "search-lsm-v1:abc";
  s.generation_id = Uuid::from_u64_pair(7, 7);
  s.status = status;
  s.next_event_seq = 4;
  s.compat_barrier_sst_id = barrier;
  s.coverage.push_back(SearchCoverage{Uuid::from_u64_pair(8, 1), 3, {{0, 4}}, {}});
  return s;
}

TEST(PreparedNodesRewriteTest, RebasedBarrierNamesAFreshSelfCheckedObject) {
  const StoreHandle h{InMemoryStore::create(), "pre", "ns"};
  auto none = rebase_compat_barrier(h, text_state(SearchLsmStatus::Building, std::nullopt));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto bad = rebase_compat_barrier(h, text_state(SearchLsmStatus::Active, std::nullopt));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "invariant violation: active Search-LSM rewrite has no compatibility barrier");

  const Uuid old = Uuid::from_u64_pair(9, 9);
  auto r = rebase_compat_barrier(h, text_state(SearchLsmStatus::Active, old));
  ASSERT_TRUE(r.has_value() && r->has_value());
  const RebasedBarrier& b = **r;
  EXPECT_EQ(b.previous_barrier_id, old);
  ASSERT_TRUE(b.state.compat_barrier_sst_id.has_value());
  const Uuid id = *b.state.compat_barrier_sst_id;
  EXPECT_NE(id, old);
  EXPECT_EQ(b.descriptor.id, id);
  EXPECT_TRUE(b.descriptor.is_compat_barrier());
  EXPECT_EQ(b.descriptor.kind, SstKind::TextIndex);
  EXPECT_EQ(b.descriptor.level, 0u);
  EXPECT_EQ(b.descriptor.size_bytes, b.bytes.size());
  // The index name cannot add a path segment of its own.
  std::string hex = id.to_string();
  std::erase(hex, '-');
  const std::string file = hex + "-text-index-notes%2Fbody.slb";
  EXPECT_EQ(b.descriptor.path, "sst/level0/" + file);
  EXPECT_EQ(b.path, paths::join(h, {b.descriptor.path}));
  auto decoded = search_lsm::decode_barrier_record(b.bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, b.state);
  SearchLsmState expected = text_state(SearchLsmStatus::Active, id);
  EXPECT_EQ(b.state, expected);
}

}  // namespace
}  // namespace velk
