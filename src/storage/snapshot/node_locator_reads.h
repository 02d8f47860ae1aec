#pragma once

// The two readers a batched node lookup runs on a node table's locator
// sidecar: exact node records straight from a ".nloc2" object, or locator
// ordinals turned into a read of just those Parquet rows. Both distrust the
// sidecar: a missing, replaced, damaged or miscounted one answers "fall
// back", and the caller reads the table's row groups instead.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/snapshot/node_table_access.h"
#include "storage/sst/nodes/exact_node_record.h"
#include "storage/record/read_types.h"

namespace velk::table_reads {

// The records the node-record pages hold for `sorted_ids` as stored (ids
// the table lacks give none), in id order; none to fall back.
StorageResult<std::optional<std::vector<std::pair<NodeId, ExactNodeRecord>>>> batch_exact_payloads(
    const Snapshot& snap, const SstDescriptor& d, std::span<const NodeId> sorted_ids, const runtime::QueryContext* ctx);

// The versions the node-record pages hold for `sorted_ids` (ids the table
// lacks give none); none to fall back.
StorageResult<std::optional<std::vector<std::pair<NodeId, NodeVersion>>>> batch_exact_records(
    const Snapshot& snap, const SstDescriptor& d, std::span<const NodeId> sorted_ids, const runtime::QueryContext* ctx);

// Exactly the rows of the table at the ascending, distinct `ordinals`: from
// its whole bytes below the ranged-read threshold (or when cached), else by
// ranges of just the pages holding them.
StorageResult<RecordBatches> batch_ordinal_rows(const Snapshot& snap, const SstDescriptor& d, const std::string& path,
                                                const FileMetadataPtr& metadata, const LabelDef& label,
                                                std::vector<uint64_t> ordinals, const runtime::QueryContext* ctx);

// Merges the located rows of `sorted_ids` into `candidates`; false (nothing
// merged) to fall back.
StorageResult<bool> batch_locator_rows(const Snapshot& snap, const SstDescriptor& d, const std::string& path,
                                       const FileMetadataPtr& metadata, const LabelDef& label,
                                       std::span<const NodeId> sorted_ids, NodeVersionMap& candidates,
                                       const runtime::QueryContext* ctx);

}  // namespace velk::table_reads
