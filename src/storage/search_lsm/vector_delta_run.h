#pragma once

// Merging a run of adjacent vector delta segments of one generation into
// one vector delta segment, prepared for install and not yet uploaded. The
// sources are re-verified, their version tables merged to one winner per
// node by LSN, every live winner's vector read again from the Nodes tables
// of the captured manifest, and the merged segment written on the blocking
// pool by a reconciled builder fed through a bounded channel.

#include <cstdint>
#include <optional>

#include "storage/lsm_base/compaction_types.h"
#include "storage/search_lsm/compaction_install.h"
#include "storage/search_lsm/compaction_plan.h"
#include "storage/search_lsm/delta_run_merge_cursor.h"
#include "storage/search_lsm/vector_delta_run_build.h"
#include "storage/storage_error.h"

namespace velk {

// The blocking half of the merge; tests substitute one that fails.
using VectorDeltaRunBuilder = StorageResult<std::optional<vector_v6::VectorV6Output>> (*)(VectorDeltaRunBuild);

// Winners per batch: an eighth of the build memory share over an estimate
// of one winner's size (4 bytes a component and 512), within 1..=512.
uint64_t vector_delta_run_batch_limit(uint64_t share, uint32_t dimension);

// Executes one planned vector DeltaRun of `basis` (the manifest the pass
// captured). Nothing is written to the store; the output's object file is
// the caller's to upload to its descriptor's path. Errors: Precondition
// "vector DeltaRun catalog entry is missing or ambiguous", "vector DeltaRun
// builder stopped before consuming all winners"; Invariant "vector DeltaRun
// builder panicked: {}" and the merge's own checks; Corrupted for a damaged
// source or a winner the captured nodes contradict. The builder runs on
// `ctx.runtime`'s blocking pool (the process-wide runtime when null);
// `counters`, when given, receives what the merge read and wrote.
StorageResult<PreparedSearchLsmOutput> compact_vector_delta_runs(
    PhysicalSearchLsmPlan plan, const CompactionContext& ctx, const CompactionBasis& basis,
    DeltaRunCounters* counters = nullptr, VectorDeltaRunBuilder builder = build_vector_delta_run_blocking);

}  // namespace velk
