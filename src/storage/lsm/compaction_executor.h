#pragma once

// The prepare phase of a compaction pass, run without the writer mutex on a
// basis captured under it: every Nodes scope, then every forward and every
// inverse edge scope, is merged as the level picker decides (a single Nodes
// scope is rewritten whole, rebuilding the whole-corpus search artifacts,
// when a search index needs a new base), the planned search index
// compactions run for the indexes not rebuilt so, the outputs are uploaded
// under fresh names, and the search index outputs are reconciled with the
// new table set. Nothing is published: the result is a
// PreparedCompaction for WriterSession::install_compaction. A failure
// returns only its error; objects already uploaded stay unreferenced.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/schema.h"
#include "storage/lsm_base/compaction_types.h"
#include "storage/manifest/manifest.h"
#include "storage/storage_error.h"

namespace velk {

// Fenced before anything is read when the basis's epoch is above the
// writer's; otherwise the first error of any step, unchanged.
StorageResult<PreparedCompaction> execute_compaction(const CompactionBasis& basis, const CompactionContext& ctx,
                                                     const Schema& schema, uint64_t base_bytes, uint64_t level_ratio);

// The largest max LSN among the Nodes descriptors; none without one.
std::optional<uint64_t> max_nodes_max_lsn(std::span<const SstDescriptor> descriptors);

// The build records of completed base rebuilds of the indexes `rebuilt`
// (in order): each index still declared in `basis` gets its declaration's
// signature and `max_node_lsn`; one no longer declared gets none.
std::vector<SearchIndexBuildState> base_index_builds(std::span<const SearchIndexKey> rebuilt, const Manifest& basis,
                                                     uint64_t max_node_lsn);

}  // namespace velk
