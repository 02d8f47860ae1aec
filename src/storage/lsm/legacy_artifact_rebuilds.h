#pragma once

// Finishing the whole-corpus text and vector index builds that a full node
// merge fed: each finished artifact is uploaded under a fresh name and
// replaces every earlier artifact of its index, and every index whose build
// ran gets a build record, so that the install registers the rebuild.

#include <cstdint>
#include <vector>

#include "storage/lsm_base/compaction_types.h"
#include "storage/lsm/node_merge_rebuilds.h"
#include "storage/manifest/manifest.h"
#include "storage/storage_error.h"

namespace velk {

// Vector builds first, then text builds, one at a time in order. A build
// that fails or has nothing to index leaves its index without an artifact:
// the old artifacts are removed all the same. An upload error, or a build
// task that could not be joined, fails the step. Appends to `out`'s
// new_ssts, removed_sst_ids and legacy_index_builds; `basis` supplies the
// existing artifacts and the index definitions.
StorageResult<void> rebuild_legacy_index_artifacts(const CompactionContext& ctx, std::vector<VectorRebuild> vectors,
                                                   std::vector<TextRebuild> texts, uint32_t level, uint64_t max_lsn,
                                                   const Manifest& basis, PreparedCompaction& out);

}  // namespace velk
