#include "storage/lsm/merged_nodes_upload.h"

#include <fmt/format.h>

#include <utility>

#include "core/timestamp.h"
#include "storage/lsm/compaction_bloom.h"
#include "storage/lsm/flush_sidecars.h"
#include "storage/lsm/flush_table_build.h"
#include "storage/lsm_base/flush_upload.h"
#include "storage/lsm/node_merge.h"
#include "storage/sst/nodes/node_sst_format.h"
#include "storage/store/paths.h"

namespace velk {

StorageResult<MergedNodesTable> upload_merged_nodes_table(const CompactionContext& ctx, NodeMergeResult&& merged,
                                                          const Uuid& id, const std::string& scope, uint32_t level,
                                                          uint64_t max_lsn) {
  // Owned here, so that every spool file goes when this returns.
  NodeMergeResult result = std::move(merged);
  NodeSstOutput& table = result.table;
  const std::string name = node_sst::compaction_object_name(id, scope);

  MergedNodesTable out;
  SstDescriptor& d = out.descriptor;
  describe_nodes_table(d, table);
  {
    // The bytes are the writer's spool file mapped read-only: the upload
    // reads them from there, part by part for a large table.
    SharedChunks parquet;
    parquet.chunks.push_back(std::move(table.bytes));
    VELK_TRY(upload_bytes(*ctx.store.store, paths::sst_level_dir(ctx.store, level, name), parquet, ctx.runtime));
  }

  CompactionBloomResult bloom = VELK_TRY(write_compaction_bloom_sidecar(
      ctx, CompactionBloomInput{std::move(table.bloom), id, "nodes", scope, level}));
  d.bloom = std::move(bloom.bloom);
  out.bloom_written = bloom.written;

  // Index sidecars carry the same scope piece as the table's own name.
  NodeIndexBuilds indexes =
      VELK_TRY(std::move(result.indexes).finish(ctx.store, level, id, node_sst::encode_label_for_name(scope)));
  std::vector<PendingUpload> uploads = std::move(indexes.uploads);
  NodeAccessObjects access = VELK_TRY(
      node_access_objects(ctx.store, level, id, id, std::move(result.locator), std::move(result.property_pages)));
  for (PendingUpload& u : access.uploads) uploads.push_back(std::move(u));
  VELK_TRY(upload_in_order(*ctx.store.store, std::move(uploads), ctx.runtime));

  d.id = id;
  d.scope = scope;
  d.path = fmt::format("sst/level{}/{}", level, name);
  d.level = level;
  d.kind = SstKind::Nodes;
  d.created_at = timestamp::now();
  // The inputs' newest LSN, even when the row that carried it was dropped.
  d.max_lsn = max_lsn;
  d.unique_property_indices = std::move(indexes.unique);
  d.equality_property_indices = std::move(indexes.equality);
  d.composite_equality_indices = std::move(indexes.composite);
  d.label_index = std::move(indexes.label_index);
  d.node_locator = std::move(access.descriptor);
  d.per_label_property_stats = std::move(result.per_label_stats);
  return out;
}

}  // namespace velk
