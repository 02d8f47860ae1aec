#pragma once

// Node properties taken from a node table's property pages instead of its
// Parquet property columns. The pages are advisory: whenever they are
// missing, damaged or disagree with the table rows, the answer is none and
// the caller reads the Parquet columns.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/snapshot/snapshot.h"

namespace arrow {
class RecordBatch;
}

namespace velk {

class NodePropertyPageClaims;
class NodePropertyPagesReader;
class NodePropertyRowIds;
struct NodePropertyRowCells;

namespace table_reads {

using RowVersions = std::vector<std::pair<NodeId, NodeVersion>>;

// The node ids of one table, read from its node_id column as far as the
// pages checked against it reach, for one read of the table (any thread).
std::unique_ptr<NodePropertyRowIds> table_row_ids(const Snapshot& snap, const SstDescriptor& d, std::string path,
                                                  LabelDef label);

// The projected cells of one batch's rows, in row order, checked against the
// batch's ids and table positions; none when the pages cannot serve it.
// Pages already decoded are taken from the cache set, and those decoded
// here are offered to it. With `table` (the ids of d's rows) and a cache
// set, rows are found by ordinal in pages checked against the table once
// and kept without their ids (`claims`: shared by the reads of one table,
// which then decode a page once between them); else by id, checked at
// every read.
StorageResult<std::optional<NodePropertyRowCells>> read_node_property_cells(
    const Snapshot& snap, const NodePropertyPagesReader& reader, const SstDescriptor& d,
    const std::vector<std::string>& projection, const arrow::RecordBatch& batch, uint64_t first_ordinal,
    const NodePropertyRowIds* table = nullptr, const NodePropertyPageClaims* claims = nullptr);

// The projected cells of `rows` table rows from `first_ordinal` on, by
// ordinal, from pages kept in the cache set and checked against `table`
// once; none when there is no cache set or the pages cannot serve them.
StorageResult<std::optional<NodePropertyRowCells>> read_node_property_rows(
    const Snapshot& snap, const NodePropertyPagesReader& reader, const SstDescriptor& d,
    const std::vector<std::string>& projection, uint64_t first_ordinal, uint64_t rows, const NodePropertyRowIds& table,
    const NodePropertyPageClaims* claims = nullptr);
// The same into `into`, which keeps the capacity an earlier read gave it;
// false where the above gives none.
StorageResult<bool> read_node_property_rows_into(const Snapshot& snap, const NodePropertyPagesReader& reader,
                                                 const SstDescriptor& d, const std::vector<std::string>& projection,
                                                 uint64_t first_ordinal, uint64_t rows, const NodePropertyRowIds& table,
                                                 const NodePropertyPageClaims* claims, NodePropertyRowCells& into);

// Row `row`'s present cells as properties; its values are moved out.
PropertyMap projected_properties(NodePropertyRowCells& cells, size_t row);
// The same into `into`, which is emptied first and keeps its storage, so
// that one map serves every row of a scan.
void refill_projected_properties(NodePropertyRowCells& cells, size_t row, PropertyMap& into);

// One version per batch row, in row order, with the projected properties
// from the pages; `first_ordinal` is the table position of the batch's
// first row. The batch holds the table's engine columns.
StorageResult<std::optional<RowVersions>> read_node_property_pages(const Snapshot& snap,
                                                                   const NodePropertyPagesReader& reader,
                                                                   const SstDescriptor& d,
                                                                   const std::vector<std::string>& projection,
                                                                   const arrow::RecordBatch& batch,
                                                                   uint64_t first_ordinal,
                                                                   const NodePropertyRowIds* table = nullptr);

}  // namespace table_reads
}  // namespace velk
