#pragma once

// Compaction of the edge tables of one edge type and direction: the chosen
// tables are fetched whole, merged on the blocking pool (newest version of
// every (key, partner) wins, tombstones dropped when the output is
// bottommost) and the merged table is uploaded with its edge point sidecar
// and bloom sidecar. Nothing is published here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/schema.h"
#include "core/uuid.h"
#include "storage/lsm_base/compaction_types.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/sst/edges/edge_sst_writer.h"
#include "storage/store/shared_buffer.h"
#include "storage/storage_error.h"

namespace velk {

// What one edge scope produced: the merged table (none when every edge was
// dropped), whether it got a bloom sidecar, and the ids of the tables it
// replaces, in pick order (also when no table resulted).
struct EdgeScopeCompaction {
  std::optional<SstDescriptor> sst;
  bool bloom_written = false;
  std::vector<Uuid> replaced;
};

// The merge's input: whole table objects in pick order, the scope's
// declaration (none when the schema no longer declares the type) and
// whether a winning tombstone may be dropped.
struct EdgeMergeInput {
  std::vector<SharedBuffer> tables;
  // The manifest entries of `tables`, each table checked against its own;
  // empty to merge unchecked.
  std::vector<SstDescriptor> descriptors;
  std::string edge_type;
  std::optional<EdgeTypeDef> declared;
  EdgeSstDirection direction = EdgeSstDirection::Forward;
  bool drop_tombstones = false;
  // The merged table's id; a fresh one when absent.
  std::optional<Uuid> output_id;
};

// Merges the tables into one finished edge table (possibly empty). Runs on
// the calling thread.
StorageResult<EdgeSstOutput> merge_edge_tables(const EdgeMergeInput& input);

// Fetches the pick's inputs, runs the merge on the context's blocking pool
// and uploads the result at the pick's output level.
StorageResult<EdgeScopeCompaction> compact_edge_scope(const CompactionContext& ctx, const Schema& schema,
                                                      const std::string& scope, const CompactionPick& pick,
                                                      EdgeSstDirection direction, std::optional<Uuid> output_id = {});

// One edge scope a compaction pass rewrites.
struct EdgeScopeJob {
  std::string scope;
  CompactionPick pick;
  EdgeSstDirection direction = EdgeSstDirection::Forward;
};

// The scopes' compactions, results in job order. Several scopes run at
// once on the blocking pool while the bytes of their inputs (as their
// descriptors give them) fit `memory_budget_bytes` together; a larger one
// runs alone. Output ids are taken in job order first, so the results do
// not depend on which scope ends first. After a failure no further scope
// starts, and the error is that of the first failing job in order.
StorageResult<std::vector<EdgeScopeCompaction>> compact_edge_scopes(const CompactionContext& ctx,
                                                                    const Schema& schema,
                                                                    std::span<const EdgeScopeJob> jobs,
                                                                    uint64_t memory_budget_bytes);

}  // namespace velk
