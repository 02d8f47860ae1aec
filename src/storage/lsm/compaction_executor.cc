#include "storage/lsm/compaction_executor.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "core/profile.h"
#include "storage/lsm_base/compaction_settings.h"
#include "storage/lsm/compaction_index_outputs.h"
#include "storage/lsm/compaction_picker.h"
#include "storage/lsm/edge_compaction.h"
#include "storage/lsm/node_scope_compaction.h"
#include "storage/lsm/physical_search_compactions.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/compaction_plan.h"
#include "storage/search_lsm/search_lsm_policy.h"
#include "storage/search_lsm/state_validation.h"
#include "storage/store/recording_store.h"

namespace velk {

namespace {

SstKind index_kind_of(SearchIndexKind k) { return k == SearchIndexKind::Text ? SstKind::TextIndex : SstKind::VectorGraph; }

// Scope text (ordered bytewise) to the scope's descriptors in manifest order.
using ScopeGroup = std::map<std::string, std::vector<const SstDescriptor*>>;

constexpr size_t kKinds = 5;

std::array<ScopeGroup, kKinds> group_by_scope(const Manifest& m) {
  std::array<ScopeGroup, kKinds> groups;
  for (const SstDescriptor& d : m.ssts) groups[static_cast<size_t>(d.kind)][d.scope].push_back(&d);
  return groups;
}

// Both directions' scopes, forward first, each in scope order; run side by
// side, the results kept in that order.
StorageResult<void> compact_edge_groups(const CompactionContext& ctx, const Schema& schema,
                                        const ScopeGroup& forward, const ScopeGroup& inverse, uint64_t base_bytes,
                                        uint64_t level_ratio, PreparedCompaction& out) {
  std::vector<EdgeScopeJob> jobs;
  for (const auto& [group, direction] : {std::pair{&forward, EdgeSstDirection::Forward},
                                         std::pair{&inverse, EdgeSstDirection::Inverse}}) {
    for (const auto& [scope, ssts] : *group) {
      auto pick = pick_compaction_level(ssts, base_bytes, level_ratio);
      if (pick) jobs.push_back(EdgeScopeJob{scope, std::move(*pick), direction});
    }
  }
  std::vector<EdgeScopeCompaction> merged =
      VELK_TRY(compact_edge_scopes(ctx, schema, jobs, compaction_edge_merge_memory_bytes()));
  for (EdgeScopeCompaction& m : merged) {
    if (m.bloom_written) ++out.bloom_sidecars_written;
    out.removed_sst_ids.insert(out.removed_sst_ids.end(), m.replaced.begin(), m.replaced.end());
    if (m.sst) out.new_ssts.push_back(std::move(*m.sst));
  }
  return {};
}

}  // namespace

std::optional<uint64_t> max_nodes_max_lsn(std::span<const SstDescriptor> descriptors) {
  std::optional<uint64_t> out;
  for (const SstDescriptor& d : descriptors) {
    if (d.kind == SstKind::Nodes) out = std::max(out.value_or(0), d.max_lsn);
  }
  return out;
}

std::vector<SearchIndexBuildState> base_index_builds(std::span<const SearchIndexKey> rebuilt, const Manifest& basis,
                                                     uint64_t max_node_lsn) {
  std::vector<SearchIndexBuildState> out;
  for (const SearchIndexKey& k : rebuilt) {
    std::optional<std::string> signature;
    if (k.kind == SstKind::TextIndex) {
      auto it = std::find_if(basis.text_indexes.begin(), basis.text_indexes.end(),
                             [&](const TextIndexDescriptor& d) { return d.name == k.name; });
      if (it != basis.text_indexes.end()) signature = text_catalog_signature(*it);
    } else {
      auto it = std::find_if(basis.vector_indexes.begin(), basis.vector_indexes.end(),
                             [&](const VectorIndexDescriptor& d) { return d.name == k.name; });
      if (it != basis.vector_indexes.end()) signature = vector_catalog_signature(basis.schema.labels, *it);
    }
    if (signature) out.push_back(SearchIndexBuildState{k.kind, k.name, std::move(*signature), max_node_lsn});
  }
  return out;
}

namespace {

StorageResult<PreparedCompaction> prepare(const CompactionBasis& basis, const CompactionContext& ctx,
                                          const Schema& schema, uint64_t base_bytes, uint64_t level_ratio) {
  const Manifest& m = basis.manifest();
  if (m.epoch > basis.writer_epoch) {
    return std::unexpected(StorageError(StorageError::Fenced{basis.writer_epoch, m.epoch}));
  }
  const auto groups = group_by_scope(m);
  const ScopeGroup& nodes = groups[static_cast<size_t>(SstKind::Nodes)];

  const SearchLsmPolicy policy = VELK_TRY(SearchLsmPolicy::from_env());
  std::vector<PhysicalSearchLsmPlan> plans = VELK_TRY(plan_search_lsm_compaction(m, policy));

  // A full rewrite (and with it the whole-corpus artifact rebuilds) needs
  // one merge to see every node, so only a single Nodes scope asks for it.
  const bool single_scope = nodes.size() < 2;
  const bool full = single_scope && search_lsm_rebuild_needed(m);

  PreparedCompaction out;
  std::optional<profile::TimedScope> timed_stage;
  timed_stage.emplace("compaction::nodes");
  for (const auto& [scope, ssts] : nodes) {
    VELK_TRY(compact_nodes_scope(ctx, scope, ssts, schema, m, base_bytes, level_ratio, full, single_scope, out));
  }
  VELK_TRY(compact_edge_groups(ctx, schema, groups[static_cast<size_t>(SstKind::EdgesFwd)],
                               groups[static_cast<size_t>(SstKind::EdgesInv)], base_bytes, level_ratio, out));

  for (const SearchIndexBuildState& b : out.legacy_index_builds) out.rebuilt_indexes.push_back({b.kind, b.name});
  // A legacy rebuild in this pass supersedes a physical compaction of the
  // same index.
  std::erase_if(plans, [&](const PhysicalSearchLsmPlan& p) {
    const SearchIndexKey key{index_kind_of(p.state.kind), p.state.index_name};
    return std::find(out.rebuilt_indexes.begin(), out.rebuilt_indexes.end(), key) != out.rebuilt_indexes.end();
  });
  timed_stage.reset();
  timed_stage.emplace("compaction::search");
  out.search_outputs = VELK_TRY(run_physical_search_compactions(ctx, std::move(plans), basis));
  timed_stage.reset();
  for (const auto& o : out.search_outputs) {
    for (const SstDescriptor& d : o->plan.selected_descriptors) out.removed_sst_ids.push_back(d.id);
    if (o->segment) out.new_ssts.push_back(o->descriptor);
  }

  CompactionIndexOutputs outputs = VELK_TRY(compaction_index_outputs(ctx, m, out.new_ssts, out.removed_sst_ids,
                                                                     out.legacy_index_builds, out.rebuilt_indexes));
  out.removed_sst_ids.insert(out.removed_sst_ids.end(), outputs.removed_barrier_ids.begin(),
                             outputs.removed_barrier_ids.end());
  out.index_outputs = std::move(outputs);

  if (!out.nodes_rewrites.empty()) VELK_TRY(invalid_state_for_nodes_rewrite_error(validate_search_lsm_states(m)));

  std::vector<SearchIndexKey> rebuilt_bases;
  for (const auto& o : out.search_outputs) {
    if (o->plan.selection == SearchLsmSelection::BasePrefix) {
      rebuilt_bases.push_back({index_kind_of(o->plan.state.kind), o->plan.state.index_name});
    }
  }
  out.base_index_builds = base_index_builds(rebuilt_bases, m, max_nodes_max_lsn(m.ssts).value_or(0));

  out.basis_schema = m.schema;
  out.basis_vector_indexes = m.vector_indexes;
  out.basis_text_indexes = m.text_indexes;
  out.basis_search_lsm = m.search_lsm;
  out.basis_version = m.version;
  return out;
}

}  // namespace

StorageResult<PreparedCompaction> execute_compaction(const CompactionBasis& basis, const CompactionContext& ctx,
                                                     const Schema& schema, uint64_t base_bytes, uint64_t level_ratio) {
  // A pass that fails part-way (a full disk) takes back what it wrote, so
  // that every retry does not leave the store fuller.
  auto recording = std::make_shared<RecordingStore>(ctx.store.store);
  CompactionContext recorded = ctx;
  recorded.store.store = recording;
  auto out = prepare(basis, recorded, schema, base_bytes, level_ratio);
  if (!out) {
    recording->delete_written();
    return out;
  }
  out->written = recording->written();
  return out;
}

}  // namespace velk
