// The executor's checks around physical search index compactions and their
// install: outputs checked against the captured manifest and uploaded, the
// base rebuild's inputs, and the install refusing outputs that do not match
// the pass's table changes.

#include "storage/lsm/physical_search_compactions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "compaction_fixture.h"
#include "search_lsm/state_kit.h"
#include "storage/lsm/compaction_install.h"
#include "storage/search_lsm/search_index_helpers.h"
#include "storage/store/memory_store.h"
#include "storage/store/testing/fault_store.h"

namespace velk {
namespace {

using namespace search_lsm_test;
using testing::FaultStore;
using testing::StoreOp;

const Uuid kOutput = id(0x900);

// Base owning [0, 1), then one event per delta, one Nodes SST per event.
// With `docs` 0 the deltas change no statistic, as a run that ends empty.
Manifest chain(size_t deltas, int64_t docs = 1) {
  Layout l;
  l.segments.push_back({{{0, 1}}, SearchSegmentRole::Base, 5, 50});
  l.coverage.push_back({{{0, 1}}});
  for (size_t i = 1; i <= deltas; ++i) {
    l.segments.push_back({{{i, i + 1}}, SearchSegmentRole::Delta, docs, 10 * docs});
    l.coverage.push_back({{{i, i + 1}}});
  }
  l.next_event_seq = deltas + 1;
  return build_manifest(l);
}

// What a DeltaRun merge of the captured manifest's only plan would hand
// over: a merged delta with its descriptor, or (empty) a winner proof.
PreparedSearchLsmOutput delta_run_output(const Manifest& m, bool empty) {
  auto plans = plan_search_lsm_compaction(m, policy(2));
  EXPECT_TRUE(plans && plans->size() == 1);
  return prepared_output(plans->at(0), empty, kOutput);
}

SpoolFile file_of(size_t n) {
  SpoolFile f = SpoolFile::create(spool_directory()).value();
  EXPECT_TRUE(f.write_all(std::string(n, 'a')).has_value());
  return f;
}

CompactionBasis basis_of(const Manifest& m) {
  CompactionBasis b;
  b.resolved.manifest = m;
  return b;
}

std::string err(const StorageResult<void>& r) { return r ? "" : r.error().to_string(); }

TEST(FinishSearchOutput, ArtifactChecksAndUpload) {
  struct Case {
    const char* what;
    bool empty;
    std::optional<size_t> file;  // bytes of the local artifact
    std::string error;           // empty: success
  };
  const std::vector<Case> cases = {
      {"a proof of an empty run uploads nothing", true, std::nullopt, ""},
      {"a merged delta is uploaded at its path", false, 100, ""},
      {"a file longer than its descriptor", false, 101,
       "invariant violation: Search-LSM compaction artifact length disagrees with its descriptor"},
      {"a descriptor without its file", false, std::nullopt,
       "invariant violation: Search-LSM compaction output is missing its immutable artifact"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fault = std::make_shared<FaultStore>(InMemoryStore::create());
    const CompactionContext ctx{StoreHandle{fault, "", "ns"}, nullptr};
    const Manifest m = chain(2, c.empty ? 0 : 1);
    PreparedSearchLsmOutput out = delta_run_output(m, c.empty);
    out.descriptor.size_bytes = 100;
    if (c.file) out.object_file = file_of(*c.file);
    EXPECT_EQ(err(finish_search_output(ctx, m, out)), c.error);
    const bool uploaded = c.error.empty() && c.file;
    EXPECT_EQ(fault->calls(StoreOp::Put), uploaded ? 1u : 0u);
    if (uploaded) {
      EXPECT_FALSE(out.object_file.has_value());
      auto head = fault->inner().head(search_lsm::search_object_path(ctx.store, out.descriptor));
      ASSERT_TRUE(head.has_value()) << head.error().to_string();
      EXPECT_EQ(head->size, 100u);
    }
  }
}

TEST(BaseRebuildInputs, EntriesTotalsAndOrder) {
  Manifest m = catalog_manifest();
  auto nodes = [&](uint64_t n, std::string scope, uint8_t key, uint64_t size) {
    SstDescriptor d;
    d.id = id(n);
    d.kind = SstKind::Nodes;
    d.scope = std::move(scope);
    d.min_key[0] = key;
    d.size_bytes = size;
    m.ssts.push_back(d);
  };
  nodes(1, "Doc", 9, 10);
  SstDescriptor edges;
  edges.kind = SstKind::EdgesFwd;
  edges.size_bytes = 1000;
  m.ssts.push_back(edges);
  nodes(2, "Other", 3, 20);
  nodes(3, "", 9, 30);

  auto in = base_rebuild_inputs(m);
  ASSERT_TRUE(in.has_value()) << in.error().to_string();
  EXPECT_EQ(in->total_bytes, 60u);
  ASSERT_EQ(in->inputs.size(), 3u);
  EXPECT_EQ(in->inputs[0].declared, m.schema.labels["Doc"]);
  EXPECT_EQ(in->inputs[1].declared.name, "Other");  // not declared: no properties
  EXPECT_TRUE(in->inputs[1].declared.properties.empty());
  EXPECT_EQ(in->inputs[2].scope, "");
  EXPECT_EQ(in->tables[2]->id, id(3));

  nodes(5, "Doc", 1, UINT64_MAX - 50);
  auto overflow = base_rebuild_inputs(m);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().to_string(), "invariant violation: Search-LSM compaction input bytes overflow");
}

TEST(PhysicalSearchCompactions, NoPlanAndNoNodesTable) {
  auto fault = std::make_shared<FaultStore>(InMemoryStore::create());
  const CompactionContext ctx{StoreHandle{fault, "", "ns"}, nullptr};
  const Manifest m = chain(2);
  auto none = run_physical_search_compactions(ctx, {}, basis_of(m));
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_TRUE(none->empty());

  // A forced base rebuild of a manifest that lists no Nodes table.
  Manifest bare = m;
  std::erase_if(bare.ssts, [](const SstDescriptor& d) { return d.kind == SstKind::Nodes; });
  auto plans = plan_search_lsm_compaction(m, policy(6, 8, true)).value();
  ASSERT_EQ(plans.size(), 1u);
  ASSERT_EQ(plans[0].selection, SearchLsmSelection::BasePrefix);
  auto r = run_physical_search_compactions(ctx, plans, basis_of(bare));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "invariant violation: active Search-LSM BasePrefix compaction has no Nodes SST inputs");
  EXPECT_EQ(fault->calls(StoreOp::Get), 0u);
}

// A prepared compaction carrying `outputs` as the executor would list them.
PreparedCompaction prepared_with(const Manifest& basis, std::vector<PreparedSearchLsmOutput> outputs) {
  PreparedCompaction p = compaction_test::prepared_from(basis);
  for (PreparedSearchLsmOutput& o : outputs) {
    for (const SstDescriptor& d : o.plan.selected_descriptors) p.removed_sst_ids.push_back(d.id);
    if (o.segment) p.new_ssts.push_back(o.descriptor);
    p.search_outputs.push_back(std::make_shared<const PreparedSearchLsmOutput>(std::move(o)));
  }
  return p;
}

TEST(InstallSearchOutputs, RefusesOutputsThatDoNotMatchTheTableChanges) {
  struct Case {
    const char* what;
    std::function<void(Manifest& current, PreparedCompaction& p)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two outputs for one index",
       [](Manifest& m, PreparedCompaction& p) {
         p.search_outputs.push_back(p.search_outputs.front());
       },
       "invariant violation: prepared compaction contains duplicate physical Search-LSM plans"},
      {"output not among the added tables",
       [](Manifest&, PreparedCompaction& p) { p.new_ssts.clear(); },
       "invariant violation: prepared physical Search-LSM plan is not reflected in descriptor changes"},
      {"a consumed segment not removed",
       [](Manifest&, PreparedCompaction& p) { p.removed_sst_ids.pop_back(); },
       "invariant violation: prepared physical Search-LSM plan is not reflected in descriptor changes"},
      {"the index's state is gone",
       [](Manifest& m, PreparedCompaction&) { m.search_lsm.clear(); },
       "precondition failed: abandoning physical Search-LSM compaction: generation 'docs' disappeared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Manifest basis = chain(2);
    Manifest current = basis;
    std::vector<PreparedSearchLsmOutput> outputs;
    outputs.push_back(delta_run_output(basis, false));
    PreparedCompaction p = prepared_with(basis, std::move(outputs));
    c.change(current, p);
    p.basis_search_lsm = basis.search_lsm;
    ResolvedManifest resolved;
    resolved.manifest = current;
    const StoreHandle store{InMemoryStore::create(), "", "ns"};
    auto r = install_prepared_compaction(std::move(p), resolved, ManifestWriter{id(1), current.epoch}, store);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error.to_string(), c.error);
  }
}

}  // namespace
}  // namespace velk
