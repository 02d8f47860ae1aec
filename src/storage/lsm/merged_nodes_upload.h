#pragma once

// The objects of a Nodes table merged by compaction: the Parquet table
// (uploaded from the writer's spool file), its bloom sidecar, its unique,
// equality, composite and label index sidecars, its node locator and its
// property pages, all at "sst/level{L}/" under new names, and the
// descriptor that lists them.

#include <cstdint>
#include <string>

#include "core/uuid.h"
#include "storage/lsm_base/compaction_types.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/storage_error.h"

namespace velk {

struct NodeMergeResult;

struct MergedNodesTable {
  SstDescriptor descriptor;
  // A bloom sidecar was written (the table's writer kept a filter).
  bool bloom_written = false;
};

// Uploads one after another: the table, its bloom sidecar, then the index
// sidecars, the node locator and the property pages in that order. `id` is
// the table id the merge wrote its property pages for; `max_lsn` the largest
// input max_lsn. The first failure is returned; what was uploaded before it
// stays in the store, and the rest of the merge result is released.
StorageResult<MergedNodesTable> upload_merged_nodes_table(const CompactionContext& ctx, NodeMergeResult&& merged,
                                                          const Uuid& id, const std::string& scope, uint32_t level,
                                                          uint64_t max_lsn);

}  // namespace velk
