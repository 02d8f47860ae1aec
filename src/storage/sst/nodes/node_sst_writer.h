#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/schema.h"
#include "storage/manifest/stats.h"
#include "storage/sst/nodes/bloom_filter.h"
#include "storage/sst/nodes/hll_sketch.h"
#include "storage/sst/nodes/node_sst_row.h"
#include "storage/store/shared_buffer.h"
#include "storage/storage_error.h"

namespace arrow {
class MemoryPool;
class RecordBatch;
}

namespace velk {

class SpoolFile;

struct NodeSstWriterOptions {
  int compression_level = 6;  // ZSTD
  uint64_t row_group_rows = 131072;
  uint64_t data_page_bytes = 1048576;
  uint64_t write_batch_rows = 8192;
  uint64_t expected_keys = 0;
  uint8_t bloom_bits_per_key = 10;
  // Per-column byte limit of one record batch; lowered only by tests.
  uint64_t batch_offset_limit = 2147483647;
  // Encode and compress a batch's columns at once on Arrow's CPU pool (the
  // file's bytes do not change). Only for callers that are not themselves
  // tasks of that pool, which could otherwise wait on their own pool.
  bool parallel_columns = false;
  // Build each batch's columns in this many parts of its rows at once on
  // the blocking pool (same batches); 1 builds them on the calling thread.
  size_t build_slices = 1;
  // Give undeclared properties that hold one scalar kind their own columns
  // (chosen from the first batch's rows); off keeps the plain layout.
  bool undeclared_columns = false;
  // Write-behind: write_batch builds the batch, then hands its Parquet
  // write to the blocking pool and returns; the next write_batch (or
  // finish) waits for it first. Same file; a write failure is returned by
  // the call after the one that started it.
  bool write_behind = false;
  // Parquet's column writers allocate from the C library's allocator
  // instead of Arrow's default pool (same file). The default pool backs
  // their dictionary tables and page buffers with fresh huge pages and
  // gives them back, so every column chunk paid again for the kernel
  // zeroing them; the C allocator reuses what the last chunk freed.
  bool system_allocator = false;
  // The batches' column builders allocate from the C library's allocator
  // too (same file): a caller that hands freed memory back between batches
  // would otherwise have the kernel zero fresh pages for every batch.
  bool system_allocator_batches = false;
  // Every column starts with a Parquet dictionary, as tables were written
  // before columns whose first values do not repeat were written plain.
  bool dictionary_always = false;
  // The output keeps the spool file open beside its mapping, so that a
  // local store can move the file into place rather than copy the bytes.
  bool keep_spool = false;
};

struct NodeSstOutput {
  std::vector<PropertyColumnStats> column_stats;
  uint64_t row_count = 0;
  uint64_t tombstone_count = 0;
  NodeId min_key;
  NodeId max_key;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t min_schema_version = 0;
  uint64_t max_schema_version = 0;
  // Only for tables of at least kBloomMinTableBytes.
  std::optional<BloomFilter> bloom;
  // The whole Parquet file: a read-only mapping of the spool file, which
  // disappears with the last holder.
  SharedBuffer bytes;
  // With keep_spool: that unnamed spool file, holding exactly `bytes`.
  std::shared_ptr<const SpoolFile> spool;
};

// Writes one node table from rows pushed in strictly ascending node id
// order, staging the Parquet file in an unnamed spool file and gathering
// counts, key, LSN and schema-version ranges, the bloom filter and the
// property sketches on the way.
// The undeclared properties worth a column of their own, by the live rows
// given: present in at least an eighth of them, each time with the same
// scalar kind (Integer, Float, String, Boolean); at most kMaxUndeclaredColumns,
// in name order. Names with a '.' or outside printable ASCII stay out.
inline constexpr size_t kMaxUndeclaredColumns = 32;
StorageResult<std::vector<PropertyDefRepr>> choose_undeclared_columns(const std::vector<PropertyDefRepr>& declared,
                                                                      std::span<const NodeSstRow> rows);

class NodeSstWriter {
 public:
  static constexpr uint64_t kBloomMinTableBytes = 262144;

  ~NodeSstWriter();
  NodeSstWriter(const NodeSstWriter&) = delete;
  NodeSstWriter& operator=(const NodeSstWriter&) = delete;

  // The spool file lives in VELKDB_SPOOL_DIR when set and not empty, else
  // in the system temporary directory.
  static StorageResult<std::unique_ptr<NodeSstWriter>> create(const LabelDef& label, NodeSstWriterOptions options,
                                                              uint64_t batch_rows);

  // Pending rows; callers push and call write_batch once `pending_full`.
  std::vector<NodeSstRow>& pending() { return pending_; }
  bool pending_full() const { return pending_.size() >= batch_rows_; }
  void push(NodeSstRow row) { pending_.push_back(std::move(row)); }

  // Converts and writes the pending rows; on failure they stay pending and
  // the writer is only fit to be released.
  StorageResult<void> write_batch();
  // Writes the rest, closes the file and returns it with its statistics.
  static StorageResult<NodeSstOutput> finish(std::unique_ptr<NodeSstWriter> writer);
  // Abandons the table; the spool file goes with it.
  static void release(std::unique_ptr<NodeSstWriter> writer) { writer.reset(); }

  const BloomFilter& bloom() const { return bloom_; }

 private:
  struct Parquet;
  NodeSstWriter() = default;
  // Fixes the table's columns from the pending rows.
  StorageResult<void> fix_columns();
  // Opens the Parquet writer, its dictionaries chosen from the held batches.
  StorageResult<void> open_writer(bool whole_table);
  // write_batch; `last` when no row follows, so held batches go out too.
  StorageResult<void> write_pending(bool last);
  // Waits for a write-behind still at work; its failure.
  StorageResult<void> settle_write();

  LabelDef label_;
  // The declared properties, then those with undeclared columns.
  std::vector<PropertyDefRepr> columns_;
  bool undeclared_columns_ = false;
  std::vector<PropertyDefRepr> sketch_properties_;
  std::unique_ptr<Parquet> parquet_;
  BloomFilter bloom_;
  std::map<std::string, HllSketch, std::less<>> sketches_;
  uint64_t batch_offset_limit_ = 0;
  size_t build_slices_ = 1;
  arrow::MemoryPool* batch_pool_ = nullptr;
  uint64_t row_count_ = 0;
  uint64_t tombstone_count_ = 0;
  uint64_t min_lsn_ = UINT64_MAX;
  uint64_t max_lsn_ = 0;
  uint64_t min_schema_version_ = UINT64_MAX;
  uint64_t max_schema_version_ = 0;
  std::optional<NodeId> min_key_;
  std::optional<NodeId> max_key_;
  std::optional<NodeId> last_key_;
  std::vector<NodeSstRow> pending_;
  uint64_t batch_rows_ = 1;
  bool write_behind_ = false;
  bool keep_spool_ = false;
  bool dictionary_always_ = false;
  // The first batches, held until they show the rule enough rows.
  std::vector<std::shared_ptr<arrow::RecordBatch>> held_;
  int64_t held_rows_ = 0;
  struct WriteBehind;
  std::unique_ptr<WriteBehind> behind_;
};

}  // namespace velk
