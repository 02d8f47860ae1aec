#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/schema.h"
#include "storage/sst/nodes/node_sst_decode.h"
#include "storage/sst/nodes/predicate.h"
#include "storage/store/shared_buffer.h"
#include "storage/storage_error.h"
#include "storage/store/object_store.h"

namespace arrow {
class Schema;
}
namespace parquet {
class FileMetaData;
}

namespace velk {

using FileMetadataPtr = std::shared_ptr<parquet::FileMetaData>;
using NodeIdHashSet = std::unordered_set<NodeId>;

// A node table held whole in memory, its Arrow schema checked against the
// node schema it is read with.
class NodeSst {
 public:
  // Field count, then names and types pairwise (nullability and metadata
  // aside) must match the layout of `label`'s properties.
  static StorageResult<NodeSst> open_checked(LabelDef label, SharedBuffer bytes);
  // HEADs the object before ranged reads: the store must report this very
  // path with the descriptor's size. The metadata pins the version the
  // range reads then fetch.
  static StorageResult<ObjectMeta> head_checked(ObjectStore& store, const ObjectPath& path, uint64_t expected_size);

  const LabelDef& label() const { return label_; }
  const SharedBuffer& bytes() const { return bytes_; }
  const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }

 private:
  LabelDef label_;
  SharedBuffer bytes_;
  std::shared_ptr<arrow::Schema> schema_;
};

// Row groups to read and, for a projected read, one flag per leaf column.
struct NodeSstReadPlan {
  std::vector<int> row_groups;
  std::optional<std::vector<bool>> leaf_mask;
};

// Rows of one row group, as slices of the decoded batches.
struct RowGroupBatches {
  int row_group = 0;
  RecordBatches batches;
};

namespace node_locator {

struct RowSelector {
  bool skip = false;
  uint64_t count = 0;
  bool operator==(const RowSelector&) const = default;
};
// Sorted, de-duplicated ordinals as skip/select runs from row 0; fails when
// an ordinal is not below `total_rows`.
StorageResult<std::vector<RowSelector>> row_selection(uint64_t total_rows, std::vector<uint64_t> ordinals);

}  // namespace node_locator

namespace node_sst {

// Footer metadata with page indexes, parsed from the whole object.
StorageResult<FileMetadataPtr> load_metadata(const SharedBuffer& bytes);
uint64_t total_rows(const parquet::FileMetaData& metadata);

// Row groups whose node_id bounds admit at least one of the ascending ids;
// groups without bounds are always kept.
StorageResult<std::vector<int>> candidate_row_groups(const parquet::FileMetaData& metadata, std::span<const NodeId> ids);
// The same through bounds decoded once per footer and kept while it lives.
StorageResult<std::vector<int>> candidate_row_groups(const FileMetadataPtr& metadata, std::span<const NodeId> ids);

// Cuts batches read from `selected` (in order, unfiltered) back into one
// list per row group by the footer's row counts.
StorageResult<std::vector<RowGroupBatches>> split_rows_by_row_group(const parquet::FileMetaData& metadata,
                                                                    const std::vector<int>& selected,
                                                                    RecordBatches batches);

// The engine columns a projected read takes: all of them, or only those
// that name a row, its tombstone and its labels, for a reader that asks no
// row its version (a visit of one table's live rows). The lsn column is
// as large as an integer property, and decoding it was most of what such a
// visit held beside the rows it hands on.
enum class EngineColumns : uint8_t { All, Identity };

// Plans a read: row groups pruned by the predicates' chunk statistics and,
// with requested names, the leaves of the engine columns, of the requested
// declared columns (float vectors by their top-level name), and of
// __overflow_json when some name is not a typed column.
NodeSstReadPlan projection_mask(const parquet::FileMetaData& metadata, const std::vector<PropertyDefRepr>& properties,
                                const std::vector<Predicate>& predicates,
                                const std::optional<std::vector<std::string>>& requested,
                                EngineColumns engine = EngineColumns::All);
bool is_typed_column(const std::vector<PropertyDefRepr>& properties, const parquet::FileMetaData& metadata,
                     std::string_view name);

StorageResult<RecordBatches> read_projected_batches(const NodeSst& sst, const std::vector<Predicate>& predicates,
                                                    const std::optional<std::vector<std::string>>& requested);
StorageResult<std::vector<RowGroupBatches>> read_row_groups(const NodeSst& sst, const FileMetadataPtr& metadata,
                                                            const std::vector<int>& row_groups);
// The leaves of the engine columns (node id, tombstone, LSN, schema
// version, labels), ascending: what readers that need no property decode.
std::vector<int> engine_leaves(const parquet::FileMetaData& metadata);
// The node_id column's leaf alone.
std::vector<int> node_id_leaves(const parquet::FileMetaData& metadata);
// The engine columns alone of one row group.
StorageResult<RecordBatches> read_engine_columns(const NodeSst& sst, const FileMetadataPtr& metadata, int row_group);
// Whether a file of this Arrow schema has what a point lookup's decode of
// its rows requires: __overflow_json as text and a column for every
// declared property of `properties`.
bool schema_holds_lookup_columns(const arrow::Schema& schema, const std::vector<PropertyDefRepr>& properties);
StorageResult<bool> holds_lookup_columns(const NodeSst& sst, const FileMetadataPtr& metadata,
                                         const std::vector<PropertyDefRepr>& properties);
// Exactly the rows at the ordinals, in file order, each once, from the row
// groups `read_group` reads (whole groups, any reader).
StorageResult<RecordBatches> take_rows_by_ordinals(const parquet::FileMetaData& metadata, std::vector<uint64_t> ordinals,
                                                   const std::function<StorageResult<RecordBatches>(int)>& read_group);
// Exactly the rows at the ordinals, in file order, each once.
StorageResult<RecordBatches> read_rows_by_ordinals(const NodeSst& sst, const FileMetadataPtr& metadata,
                                                   std::vector<uint64_t> ordinals);
// Rows of the listed row groups whose node_id is in `ids`, in file order:
// node_id is read first, the other columns only for groups with a match.
StorageResult<RecordBatches> read_sparse_rows(const NodeSst& sst, const FileMetadataPtr& metadata,
                                              const std::vector<int>& row_groups, std::shared_ptr<const NodeIdHashSet> ids);

}  // namespace node_sst

}  // namespace velk
