#pragma once

// Opening node tables for snapshot reads: metadata through the CacheSet,
// the whole object below the ranged-read threshold (or when its bytes are
// cached), and a Parquet reader over ranges of the object through the
// range cache otherwise. Shared by the point, batched and scan reads. The
// Parquet types stay behind this header.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema.h"
#include "storage/snapshot/snapshot.h"
#include "storage/sst/nodes/node_sst_range.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/store/shared_buffer.h"

namespace velk::table_reads {

// A row of the table at `path` that does not decode (bad JSON, a column of
// the wrong shape) is that table's damage: Corrupted naming it, as is a
// schema refused before the table's name was known. Other errors pass
// unchanged.
StorageError table_damage(StorageError e, std::string_view path);
template <class T>
StorageResult<T> at_table(StorageResult<T> r, std::string_view path) {
  if (!r) return std::unexpected(table_damage(std::move(r).error(), path));
  return r;
}

// The table's Parquet metadata cached in the snapshot's CacheSet, if any.
FileMetadataPtr cached_sst_metadata(const Snapshot& snap, const std::string& path);
void offer_sst_metadata(const Snapshot& snap, const std::string& path, const FileMetadataPtr& metadata);

// Where a row group's engine columns are kept for lookups without
// properties: a group number no row group, liveness index or derived
// column reaches.
uint64_t engine_group_key(int group);

// The table's whole bytes when it is read whole: below the threshold they
// are fetched (deadline first); above it only the object-bytes cache can
// give them, else none and the caller reads by ranges (the deadline is
// tested for those reads here).
StorageResult<std::optional<SharedBuffer>> whole_table_bytes(const Snapshot& snap, const SstDescriptor& d,
                                                             const std::string& path,
                                                             const runtime::QueryContext* ctx);

// The table's byte ranges through the range cache, pinned to what a
// checked HEAD (location and the manifest's size) reported.
StorageResult<std::shared_ptr<RangeSource>> table_object_ranges(const Snapshot& snap, const SstDescriptor& d,
                                                                const std::string& path);

// A Parquet reader over byte ranges of one table, its column count checked
// against the label's layout. The texts are the route's error prefixes.
struct RangedOpenTexts {
  std::string_view open = "parquet open async";
  std::string_view build = "parquet build async";
  std::string_view collect = "parquet stream collect async";
};
class RangedNodeTable {
 public:
  static StorageResult<std::unique_ptr<RangedNodeTable>> open(const Snapshot& snap, const SstDescriptor& d,
                                                              const std::string& path, const LabelDef& label,
                                                              FileMetadataPtr metadata, RangedOpenTexts texts = {});
  ~RangedNodeTable();
  const FileMetadataPtr& metadata() const;
  // Every column of the row groups, in the order given.
  StorageResult<RecordBatches> read_row_groups(const std::vector<int>& row_groups);
  // The engine columns alone of one row group.
  StorageResult<RecordBatches> read_engine_columns(int row_group);
  // The node_id column alone of one row group.
  StorageResult<RecordBatches> read_node_ids(int row_group);
  // node_sst::schema_holds_lookup_columns of the table's schema.
  StorageResult<bool> holds_lookup_columns(const std::vector<PropertyDefRepr>& properties);
  // Exactly the rows at the ordinals, each once, in file order.
  StorageResult<RecordBatches> read_rows_by_ordinals(std::vector<uint64_t> ordinals);

 private:
  struct State;
  RangedNodeTable() = default;
  // Every column, or the listed leaves, of the row groups.
  StorageResult<RecordBatches> read_leaves(const std::vector<int>& row_groups, const std::vector<int>* leaves);
  std::unique_ptr<State> state_;
};

// The footer through the ranged reader (HEAD-checked first).
StorageResult<FileMetadataPtr> ranged_sst_metadata(const Snapshot& snap, const SstDescriptor& d,
                                                   const std::string& path);

// The footer from the cache, else from the whole table or its ranges, then
// offered to the cache.
StorageResult<FileMetadataPtr> table_metadata(const Snapshot& snap, const SstDescriptor& d, const std::string& path,
                                              const runtime::QueryContext* ctx);

// Each decoded row enters `candidates` by the newer-LSN rule.
void merge_found(BatchLookupMap found, NodeVersionMap& candidates);

// Memory charge of a decoded row group: its arrays, the path and 200 bytes,
// at least 256.
uint64_t row_group_charge(const RecordBatches& batches, const std::string& path);

}  // namespace velk::table_reads
