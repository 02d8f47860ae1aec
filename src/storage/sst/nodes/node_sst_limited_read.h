#pragma once

// One node table's decoded batches run through the filtered scan until the
// table ends, the scan's record limit is met or the query deadline passes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/runtime/runtime.h"
#include "storage/sst/nodes/node_sst_decode.h"
#include "storage/storage_error.h"

namespace velk::node_sst {

// The next batch of one table in file order; null at its end.
using BatchSource = std::function<StorageResult<std::shared_ptr<arrow::RecordBatch>>()>;

struct LimitedReadCounts {
  uint64_t rows_read = 0;     // rows of the batches taken
  uint64_t rows_emitted = 0;  // rows the scan reported visiting
  bool operator==(const LimitedReadCounts&) const = default;
};

// Taken after each batch's records are in the sink; it may move them out.
// False ends the read at once (the consumer keeps its own reason).
using SinkDrain = std::function<bool(std::vector<StoredNode>&)>;

// Appends the live records of the scan's label to `sink` batch by batch.
// Returns as soon as the sink holds exactly `scan.row_limit` records; else
// tests the deadline after every batch (Timeout once it has passed). A
// batch that fails to decode ends the read with "parquet limited read: {}".
StorageResult<LimitedReadCounts> limited_read(const BatchSource& source, const NodeScanRequest& scan,
                                              const runtime::QueryContext* ctx, std::vector<StoredNode>& sink,
                                              const SinkDrain& drain = {});

// A batch error under `prefix`: a decode failure (Invariant) becomes an
// Invariant naming the read; store failures and time-outs pass unchanged so
// callers still tell a missing object or a deadline apart.
StorageError batch_read_error(std::string_view prefix, StorageError e);

}  // namespace velk::node_sst
