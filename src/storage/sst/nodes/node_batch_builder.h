#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/schema.h"
#include "storage/sst/nodes/node_sst_row.h"
#include "storage/storage_error.h"

namespace arrow {
class MemoryPool;
class RecordBatch;
class Schema;
}  // namespace arrow

namespace velk {

// Largest byte total (or label id count) of one 32-bit-offset column in one
// batch; rows past it start the next batch.
inline constexpr uint64_t kNodeBatchOffsetLimit = 2147483647;

// Turns pending node rows into record batches of the node table layout, one
// output row per input row in input order. A value its declared column
// refuses (wrong kind, out of range, wrong dimension) leaves the typed cell
// null and is kept in __overflow_json, which readers prefer: no stored value
// is lost and no row can block a flush or compaction. Rows are split into
// several batches before any 32-bit-offset column (__labels, Utf8, Binary,
// Json, __overflow_json) would pass `offset_limit`. Properties from index
// `declared` on are undeclared columns: a null value stays in the overflow
// like a refused one, as no column says it was there. The columns are
// allocated from `pool`, Arrow's default one when null.
StorageResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> build_node_record_batch(
    const std::shared_ptr<arrow::Schema>& schema, const std::vector<PropertyDefRepr>& properties,
    std::span<const NodeSstRow> rows, uint64_t offset_limit = kNodeBatchOffsetLimit, size_t declared = SIZE_MAX,
    arrow::MemoryPool* pool = nullptr);

// The same batches, built in `slices` parts of the rows at once on the
// blocking pool and joined; where the parts cannot be joined into what one
// pass builds (a failure, a split) the rows take one pass.
StorageResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> build_node_record_batch_in_slices(
    const std::shared_ptr<arrow::Schema>& schema, const std::vector<PropertyDefRepr>& properties,
    std::span<const NodeSstRow> rows, size_t slices, uint64_t offset_limit = kNodeBatchOffsetLimit,
    size_t declared = SIZE_MAX, arrow::MemoryPool* pool = nullptr);

}  // namespace velk
