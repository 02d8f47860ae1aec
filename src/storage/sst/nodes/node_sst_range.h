#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/schema.h"
#include "storage/sst/nodes/node_sst_decode.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/predicate.h"
#include "storage/storage_error.h"
#include "storage/store/range_source.h"

namespace arrow::io {
class RandomAccessFile;
}

namespace velk {

// The byte source through which Parquet reads a node table object: every
// range through a `RangeSource`, the footer from the caller's metadata or
// one suffix read of up to 256 KiB.
class NodeSstRangeReader {
 public:
  static constexpr uint64_t kFooterPrefetch = 262144;

  NodeSstRangeReader(std::shared_ptr<RangeSource> fetch, uint64_t size, FileMetadataPtr metadata = nullptr);

  uint64_t size() const { return size_; }
  // The given metadata at once, else the footer parsed from a suffix read
  // (one more read when the footer is longer than the suffix).
  StorageResult<FileMetadataPtr> load_metadata();
  // The Arrow file over the ranges; a range-read failure surfaces to Parquet
  // as an I/O error and is kept in `last_error` for the caller.
  std::shared_ptr<arrow::io::RandomAccessFile> file() const { return file_; }
  std::optional<StorageError> last_error() const;

 private:
  std::shared_ptr<RangeSource> fetch_;
  uint64_t size_ = 0;
  FileMetadataPtr metadata_;
  std::shared_ptr<arrow::io::RandomAccessFile> file_;
};

// A node table streamed row group by row group over its byte ranges, with
// the schema check, pruning and projection of the in-memory reads.
class NodeSstStream {
 public:
  // `path` names the object in errors. The schema must match `label`'s
  // layout by names and types.
  // Metadata read earlier (a cache's) saves the footer read.
  static StorageResult<std::unique_ptr<NodeSstStream>> open_projected(
      std::shared_ptr<RangeSource> fetch, std::string path, uint64_t size, const LabelDef& label,
      const std::vector<Predicate>& predicates, const std::optional<std::vector<std::string>>& requested,
      FileMetadataPtr metadata = nullptr, node_sst::EngineColumns engine = node_sst::EngineColumns::All);
  ~NodeSstStream();

  const FileMetadataPtr& metadata() const;

  // The batches of the next planned row group (at most 1024 rows each), or
  // none when every planned group has been handed out.
  StorageResult<std::optional<RowGroupBatches>> next_row_group();
  // The next batch (at most 1024 rows) of the planned row groups, null once
  // all are read; only one batch of the table is decoded at a time.
  StorageResult<std::shared_ptr<arrow::RecordBatch>> poll_next_batch();

 private:
  struct State;
  NodeSstStream() = default;
  // Opens the next planned row group for reading; false when none is left.
  StorageResult<bool> open_next_group();
  // Ends the stream with the range read's own error, if one failed.
  StorageError failed(const StorageError& e);
  std::unique_ptr<State> state_;
};

}  // namespace velk
