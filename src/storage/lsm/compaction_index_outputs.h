#pragma once

// Reconciling the text and vector indexes that no search index state
// manages with the table set a compaction prepared: an index re-adopts the
// one compatibility barrier of its own that still decodes to a valid state,
// or adopts its current whole-index artifact as the base of a new
// generation (writing a fresh barrier), or is reported stale for a rebuild.
// Nothing here is visible before the install publishes.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/uuid.h"
#include "storage/lsm_base/compaction_types.h"
#include "storage/manifest/manifest.h"
#include "storage/storage_error.h"

namespace velk {

// Legacy magics of whole-index artifacts.
inline constexpr std::string_view kLegacyTextMagic = "VELKFT03";
inline constexpr std::string_view kLegacyVectorMagic = "VIDUZE05";

// The index outputs of a pass prepared from `basis` that writes `new_ssts`,
// replaces `removed_sst_ids`, records `legacy_index_builds` and rebuilt
// `rebuilt_indexes`. Failures within one index only decide that index's
// outcome; a barrier encode failure (Invariant "barrier encode failed: {}")
// or a failed barrier upload ends the step.
StorageResult<CompactionIndexOutputs> compaction_index_outputs(const CompactionContext& ctx, const Manifest& basis,
                                                               const std::vector<SstDescriptor>& new_ssts,
                                                               const std::vector<Uuid>& removed_sst_ids,
                                                               const std::vector<SearchIndexBuildState>& legacy_index_builds,
                                                               const std::vector<SearchIndexKey>& rebuilt_indexes);

}  // namespace velk
