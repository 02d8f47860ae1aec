#pragma once

// The physical Search-LSM compactions of one pass: every planned BasePrefix
// rebuild (one merge of all Nodes tables feeding every rebuilt index) and
// every planned DeltaRun merge, each output checked against the captured
// manifest with its segments replaced, and its artifact uploaded. Nothing
// is published; the install rebases the outputs onto the manifest current
// then.

#include <cstdint>
#include <memory>
#include <vector>

#include "storage/lsm_base/compaction_types.h"
#include "storage/manifest/manifest.h"
#include "storage/search_lsm/base_prefix_inputs.h"
#include "storage/search_lsm/compaction_install.h"
#include "storage/search_lsm/compaction_plan.h"
#include "storage/storage_error.h"

namespace velk {

// Every Nodes table of `basis` in manifest order as the base rebuild plans
// it, the descriptors they come from, and their total size. Overflowing 64
// bits is an Invariant error.
struct BaseRebuildInputs {
  std::vector<PlannedNodesSst> inputs;
  std::vector<const SstDescriptor*> tables;
  uint64_t total_bytes = 0;
};
StorageResult<BaseRebuildInputs> base_rebuild_inputs(const Manifest& basis);

// Checks one finished output against `basis` (its own rules, its rebase,
// the manifest with its segments replaced) and uploads its artifact; the
// artifact's local file is closed afterwards. An output that proves its
// selection empty has neither descriptor nor file and uploads nothing.
StorageResult<void> finish_search_output(const CompactionContext& ctx, const Manifest& basis,
                                         PreparedSearchLsmOutput& output);

// BasePrefix plans first, then DeltaRun plans, each part in plan order.
// Returns the finished outputs in that order; the first error fails the
// step, leaving what was uploaded unreferenced.
StorageResult<std::vector<std::shared_ptr<const PreparedSearchLsmOutput>>> run_physical_search_compactions(
    const CompactionContext& ctx, std::vector<PhysicalSearchLsmPlan> plans, const CompactionBasis& basis);

}  // namespace velk
