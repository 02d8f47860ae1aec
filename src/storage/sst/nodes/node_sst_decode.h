#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/label_dict.h"
#include "core/node_id.h"
#include "core/schema.h"
#include "storage/record/value.h"
#include "storage/record/read_types.h"
#include "storage/sst/nodes/predicate.h"
#include "storage/store/shared_buffer.h"
#include "storage/storage_error.h"

namespace arrow {
class Array;
class RecordBatch;
class StringArray;
}  // namespace arrow

namespace velk {

using RecordBatches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// The answer of one node table for one id.
struct NodeSstLookup {
  enum class Kind : uint8_t { Absent, Tombstone, Live };
  Kind kind = Kind::Absent;
  uint64_t lsn = 0;
  std::optional<StoredNode> node;

  static NodeSstLookup absent() { return {}; }
  static NodeSstLookup tombstone(uint64_t lsn) { return {Kind::Tombstone, lsn, std::nullopt}; }
  static NodeSstLookup live(StoredNode n) {
    const uint64_t lsn = n.lsn;
    return {Kind::Live, lsn, std::move(n)};
  }
};

// The newest version of one id across the tables of a batched lookup.
struct BatchLookupEntry {
  uint64_t lsn = 0;
  bool live = false;
  StoredNode node;  // meaningful when live
};
using BatchLookupMap = std::unordered_map<NodeId, BatchLookupEntry>;

// What a filtered scan of one node table keeps.
struct NodeScanRequest {
  std::vector<PropertyDefRepr> properties;
  std::string label;  // fallback label of rows without known label ids
  const LabelDict* label_names = nullptr;
  std::vector<Predicate> predicates;
  std::optional<std::string> required_label;
  // Properties to decode; none: all. Must include the predicates' names.
  std::optional<std::set<std::string, std::less<>>> decode_names;
  // Properties kept in emitted nodes; none: all.
  std::optional<std::set<std::string, std::less<>>> output_names;
  // The output list stops growing at this length.
  size_t row_limit = SIZE_MAX;
};

// One declared property column of an edge table: a JSON text per row.
struct EdgePropertyColumn {
  std::string name;
  std::vector<std::optional<std::string>> cells;
};

// A whole JSON object of tagged values / one tagged value; nothing but
// whitespace may follow.
StorageResult<PropertyMap> properties_map_from_json(std::string_view text);
StorageResult<Value> property_value_from_json(std::string_view text);

// Overflow entries replace typed values of the same name.
void merge_overflow_properties(PropertyMap& properties, PropertyMap overflow);

// An edge row: overflow text first, declared cells replacing it.
StorageResult<PropertyMap> properties_from_json_text(std::optional<std::string_view> overflow,
                                                     std::span<const EdgePropertyColumn> columns, size_t row);

namespace node_sst {

// The declared columns of one row, then its overflow entries over them
// (`overflow` may be null).
StorageResult<PropertyMap> decode_row_properties(const arrow::RecordBatch& batch, int64_t row,
                                                 const std::vector<PropertyDefRepr>& properties,
                                                 const arrow::StringArray* overflow);
// The property columns of one batch, found once for all of its rows: what
// decode_row_properties gives for each row, without looking the columns up
// again per row. A column the batch lacks fails the rows that reach it.
// Only while the batch (and `overflow`) lives.
class RowPropertyColumns {
 public:
  RowPropertyColumns(const arrow::RecordBatch& batch, const std::vector<PropertyDefRepr>& properties,
                     const arrow::StringArray* overflow);
  StorageResult<PropertyMap> decode(int64_t row) const;

 private:
  // Cells of these kinds in columns of their own Arrow type are read
  // straight from the array; others through column_value_at.
  enum class Direct : uint8_t { kNo, kBool, kI64, kF64, kStr };
  struct Column {
    std::string name;
    DataType type;
    // Null when the batch lacks the declared column.
    const arrow::Array* array;
    Direct direct = Direct::kNo;
    // A direct column's validity bits (none: IsNull answers).
    const uint8_t* validity = nullptr;
    int64_t offset = 0;
  };
  std::vector<Column> columns_;
  const arrow::StringArray* overflow_ = nullptr;
};
// The batch's "__prop_" columns of allowed types whose names `declared`
// lacks, in field order; none for a table without them.
std::vector<std::pair<PropertyDefRepr, std::shared_ptr<arrow::Array>>> undeclared_batch_columns(
    const arrow::RecordBatch& batch, const std::vector<PropertyDefRepr>& declared);
// One typed cell; nothing for a null cell.
StorageResult<std::optional<Value>> column_value_at(const arrow::Array& column, int64_t row, const DataType& type);
// The row's label names; the fallback alone when the row has no usable id.
LabelSet row_label_names(const arrow::RecordBatch& batch, int64_t row, const LabelDict& label_names,
                         std::string_view fallback);
// The same for every row of one batch: rows with the same label ids (most
// of a table) share one resolved set, valid until the next `at`.
class BatchLabelNames {
 public:
  BatchLabelNames(const arrow::RecordBatch& batch, const LabelDict& label_names, std::string_view fallback);
  ~BatchLabelNames();
  BatchLabelNames(const BatchLabelNames&) = delete;
  BatchLabelNames& operator=(const BatchLabelNames&) = delete;
  const LabelSet& at(int64_t row);
  // The same; `same` tells whether the row's labels are the previous
  // call's (the set returned is then that call's).
  const LabelSet& at(int64_t row, bool& same);
  // Rows from `row` on, before `end`, that at(row, same) would find the
  // same as the last call's.
  int64_t same_rows(int64_t row, int64_t end) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The first row of `id` in the batches, decoded; without `with_properties`
// the node comes with its labels and no properties. `engine_only`: the
// batches hold the engine columns alone, the caller having checked that the
// table holds the property columns a full decode requires (no properties).
StorageResult<NodeSstLookup> decode_node_rows(const RecordBatches& batches, const std::vector<PropertyDefRepr>& properties,
                                              const NodeId& id, const LabelDict& label_names, std::string_view fallback,
                                              bool with_properties = true, bool engine_only = false);
// Point lookup in a whole table in memory, reading only the row groups whose
// node_id bounds admit the id.
StorageResult<NodeSstLookup> lookup_rows_by_id(const SharedBuffer& bytes, const std::vector<PropertyDefRepr>& properties,
                                               const NodeId& id, const LabelDict& label_names, std::string_view fallback);

// Records each wanted row unless the map already holds that id at an LSN
// at least as new.
StorageResult<void> decode_batch_for_lookup(const RecordBatches& batches, const std::vector<PropertyDefRepr>& properties,
                                            const LabelDict& label_names, std::string_view fallback,
                                            const std::unordered_set<NodeId>& wanted, BatchLookupMap& result);

// A memtable payload as a stored node.
StorageResult<StoredNode> row_to_node_record(const NodeId& id, uint64_t lsn, std::string_view payload,
                                             const LabelDict& label_names, std::string_view fallback);

// Every row of the batch as a version, in row order: tombstones, and live
// rows with the declared columns and overflow entries named in `wanted`
// (all when none; an empty set decodes no property at all).
StorageResult<void> decode_batch_versions(const arrow::RecordBatch& batch, const std::vector<PropertyDefRepr>& properties,
                                          const std::optional<std::set<std::string, std::less<>>>& wanted,
                                          const LabelDict& label_names, std::string_view fallback,
                                          std::vector<std::pair<NodeId, NodeVersion>>& out);

// Appends the batch's live matching nodes; returns the rows visited.
StorageResult<uint64_t> scan_batch_filtered(const arrow::RecordBatch& batch, const NodeScanRequest& request,
                                            std::vector<StoredNode>& out);

}  // namespace node_sst

}  // namespace velk
