#include "storage/lsm/node_scope_compaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "storage/lsm/compaction_fetch.h"
#include "storage/lsm/compaction_picker.h"
#include "storage/lsm/compaction_task.h"
#include "storage/lsm/flush_sidecars.h"
#include "storage/lsm/flush_table_build.h"
#include "storage/lsm_base/flush_upload.h"
#include "storage/lsm/legacy_artifact_rebuilds.h"
#include "storage/lsm/merged_nodes_upload.h"
#include "storage/lsm/node_merge.h"
#include "storage/sst/nodes/node_sst_identity.h"

namespace velk {

namespace {

std::vector<SstDescriptor> copies(const std::vector<const SstDescriptor*>& ssts) {
  std::vector<SstDescriptor> out;
  out.reserve(ssts.size());
  for (const SstDescriptor* d : ssts) out.push_back(*d);
  return out;
}

// A table whose data is fine gets a fresh locator and property pages under
// a new name; its Parquet object, id and path stay.
StorageResult<void> rebuild_bundle(const CompactionContext& ctx, const SstDescriptor& table,
                                   const ScopeDefinitions& defs, PreparedCompaction& out) {
  SharedBuffer bytes = VELK_TRY(fetch_compaction_input(ctx, table));
  VELK_TRY(node_sst::check_table_identity(table, bytes, table.path));
  NodeAccessBundle bundle = VELK_TRY(run_compaction_task(
      ctx, [props = defs.label.properties, bytes = std::move(bytes), id = table.id]() mutable {
        return rebuild_node_access_bundle(props, std::move(bytes), id);
      }));
  const bool pages_match = !bundle.property_pages || bundle.property_pages->node_count == table.row_count;
  if (bundle.locator.entry_count != table.row_count || !pages_match) {
    return std::unexpected(
        StorageError::invariant("rebuilt node access bundle row count differs from parent Nodes SST"));
  }
  // Without pages (a row past the page limits) only a new locator could be
  // gained: a table that has one already is left as it is, so that every
  // later pass does not publish the same rebuild again. Projected reads of
  // such a table use its Parquet file, as after a flush.
  if (!bundle.property_pages && table.node_locator && table.node_locator->path.ends_with(".nloc2")) return {};
  NodeAccessObjects objects = VELK_TRY(node_access_objects(ctx.store, table.level, Uuid::new_v7(), table.id,
                                                           std::move(bundle.locator),
                                                           std::move(bundle.property_pages)));
  VELK_TRY(upload_in_order(*ctx.store.store, std::move(objects.uploads), ctx.runtime));

  SstDescriptor rebuilt = table;
  rebuilt.node_locator = std::move(objects.descriptor);
  out.nodes_rewrites.push_back(NodesRewrite{{table}, rebuilt});
  out.removed_sst_ids.push_back(table.id);
  out.new_ssts.push_back(std::move(rebuilt));
  return {};
}

StorageResult<void> merge_pick(const CompactionContext& ctx, const std::string& scope, const CompactionPick& pick,
                               const Schema& schema, const Manifest& basis, ScopeDefinitions defs,
                               bool authoritative, bool rebuild_legacy, PreparedCompaction& out) {
  NodeMergeInput input;
  input.inputs.reserve(pick.inputs.size());
  for (const SstDescriptor* d : pick.inputs) {
    SharedBuffer bytes = VELK_TRY(fetch_compaction_input(ctx, *d));
    // A merge would make a table copied over this one permanent.
    VELK_TRY(node_sst::check_table_identity(*d, bytes, d->path));
    NodeMergeSource source{std::move(bytes), d->min_key, {}};
    // Unchanged winners keep their stored exact records. They only save
    // work: without them (an older sidecar, or one that cannot be read) the
    // merge encodes every record, as it must be able to.
    if (d->node_locator && d->node_locator->path.ends_with(".nloc2") && d->node_locator->entry_count == d->row_count) {
      if (auto records = fetch_compaction_object(ctx, d->node_locator->path, d->node_locator->size_bytes)) {
        source.records = std::move(*records);
        source.records_mapped = true;
      }
    }
    input.inputs.push_back(std::move(source));
  }
  input.scope_label = std::move(defs.label);
  input.selection_properties = std::move(defs.properties);
  input.schema = schema;
  input.label_dict = basis.label_dict;
  input.scope = scope;
  if (rebuild_legacy) {
    input.vector_rebuilds = basis.vector_indexes;
    input.text_rebuilds = basis.text_indexes;
  }
  input.output_id = Uuid::new_v7();
  input.authoritative = authoritative;
  const Uuid output_id = input.output_id;

  NodeMergeResult merged = VELK_TRY(run_compaction_task(
      ctx, [input = std::move(input)]() mutable { return merge_node_tables(std::move(input)); }));

  uint64_t max_lsn = 0;
  for (const SstDescriptor* d : pick.inputs) max_lsn = std::max(max_lsn, d->max_lsn);

  // The rebuilt artifacts are listed before the merged table.
  if (rebuild_legacy) {
    VELK_TRY(rebuild_legacy_index_artifacts(ctx, std::move(merged.vector_rebuilds), std::move(merged.text_rebuilds),
                                            pick.output_level, max_lsn, basis, out));
  }

  std::optional<SstDescriptor> added;
  if (merged.table.row_count > 0) {
    MergedNodesTable table =
        VELK_TRY(upload_merged_nodes_table(ctx, std::move(merged), output_id, scope, pick.output_level, max_lsn));
    if (table.bloom_written) ++out.bloom_sidecars_written;
    added = std::move(table.descriptor);
  } else if (!authoritative) {
    return std::unexpected(StorageError::invariant("non-authoritative node compaction produced an empty output"));
  }

  out.nodes_rewrites.push_back(NodesRewrite{copies(pick.inputs), added});
  for (const SstDescriptor* d : pick.inputs) out.removed_sst_ids.push_back(d->id);
  if (added) out.new_ssts.push_back(std::move(*added));
  return {};
}

}  // namespace

ScopeDefinitions scope_definitions(const Schema& schema, const std::string& scope) {
  ScopeDefinitions out;
  if (const LabelDef* label = schema.label(scope)) {
    out.label = *label;
  } else {
    out.label.name = scope;
  }
  if (scope.empty()) {
    out.properties = collect_index_property_defs(schema);
    out.indexes = schema.indexes;
  } else {
    out.properties = out.label.properties;
  }
  return out;
}

StorageResult<void> compact_nodes_scope(const CompactionContext& ctx, const std::string& scope,
                                        const std::vector<const SstDescriptor*>& ssts, const Schema& schema,
                                        const Manifest& basis, uint64_t base_bytes, uint64_t level_ratio, bool full,
                                        bool single_scope, PreparedCompaction& out) {
  ScopeDefinitions defs = scope_definitions(schema, scope);
  const std::optional<CompactionPick> pick =
      select_compaction_inputs(ssts, base_bytes, level_ratio, defs.properties, defs.indexes, full);
  if (!pick) return {};
  const bool authoritative = single_scope && pick->bottommost;

  if (pick->inputs.size() == 1 && !full) {
    const SstDescriptor& table = *pick->inputs.front();
    if (!nodes_sst_form_current(table) && !sidecars_need_rewrite(table, defs.properties, defs.indexes)) {
      return rebuild_bundle(ctx, table, defs, out);
    }
  }
  return merge_pick(ctx, scope, *pick, schema, basis, std::move(defs), authoritative, authoritative && full, out);
}

}  // namespace velk
