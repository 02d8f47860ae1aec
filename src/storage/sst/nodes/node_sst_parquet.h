#pragma once

// Helpers shared by the files that read node tables with Parquet C++. This
// header includes Arrow and Parquet: only those .cc files may include it.

#include <arrow/api.h>
#include <parquet/arrow/reader.h>
#include <parquet/metadata.h>
#include <parquet/statistics.h>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/schema.h"
#include "storage/sst/nodes/predicate.h"
#include "storage/store/shared_buffer.h"
#include "storage/storage_error.h"

namespace velk::node_sst {

enum class StatSide : uint8_t { Min, Max };

// A chunk statistic as the declared type reads it; none for other pairings,
// a missing side, or text bounds that are not valid UTF-8.
std::optional<PredicateValue> from_statistics(const parquet::Statistics& stats, const DataType& type, StatSide side);

// The statistics of a chunk, or null when it records none.
std::shared_ptr<parquet::Statistics> chunk_statistics(const parquet::RowGroupMetaData& rg, int leaf);

// The first leaf whose own name is `name`, or -1.
int leaf_by_name(const parquet::SchemaDescriptor& schema, std::string_view name);
// The first leaf whose column path begins with `top`, or -1.
int leaf_by_top_name(const parquet::SchemaDescriptor& schema, std::string_view top);

// The first column of a batch named `name`, as Arrow type A; null when
// there is none or it has another type.
template <class A>
std::shared_ptr<A> typed_column(const arrow::RecordBatch& batch, std::string_view name) {
  const auto& fields = batch.schema()->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->name() == name) return std::dynamic_pointer_cast<A>(batch.column(static_cast<int>(i)));
  }
  return nullptr;
}

// A zero-copy Arrow buffer over shared bytes; it keeps their owner alive.
std::shared_ptr<arrow::Buffer> arrow_buffer(const SharedBuffer& bytes);

// Accessing row groups, chunks and statistics of a damaged footer throws:
// every such access is tried once here, so later ones cannot.
arrow::Status validate_metadata(const parquet::FileMetaData& metadata);

// Footer metadata of a whole file in memory, validated.
arrow::Result<std::shared_ptr<parquet::FileMetaData>> read_metadata(const SharedBuffer& bytes);

StorageError invariant(std::string_view prefix, const arrow::Status& st);

}  // namespace velk::node_sst

namespace velk::node_sst {

// A record-batch reader over the bytes in memory, reusing parsed metadata;
// batches of at most `batch_rows` rows, no threads of Arrow's own.
arrow::Result<std::unique_ptr<parquet::arrow::FileReader>> open_reader(const SharedBuffer& bytes,
                                                                       std::shared_ptr<parquet::FileMetaData> metadata,
                                                                       int64_t batch_rows = 1024);
// The reader's next batch (null at the end), or the error prefixed with
// `read_prefix`; a throwing reader counts as failed.
StorageResult<std::shared_ptr<arrow::RecordBatch>> next_batch(arrow::RecordBatchReader& reader,
                                                              std::string_view read_prefix);
// Every batch of the reader, or the error prefixed with `read_prefix`.
StorageResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> drain(arrow::RecordBatchReader& reader,
                                                                      std::string_view read_prefix);
// All columns of the row groups, in the order given, through one reader.
StorageResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_row_groups_whole(
    const SharedBuffer& bytes, const std::shared_ptr<parquet::FileMetaData>& metadata, const std::vector<int>& row_groups,
    std::string_view build_prefix, std::string_view read_prefix);

}  // namespace velk::node_sst
