#include "storage/sst/nodes/node_sst_limited_read.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include "core/byte_codec.h"

namespace velk::node_sst {

StorageError batch_read_error(std::string_view prefix, StorageError e) {
  const auto* inv = e.get_if<StorageError::Invariant>();
  if (!inv) return e;
  return StorageError::invariant(fmt::format("{}: {}", prefix, inv->message));
}

StorageResult<LimitedReadCounts> limited_read(const BatchSource& source, const NodeScanRequest& scan,
                                              const runtime::QueryContext* ctx, std::vector<StoredNode>& sink,
                                              const SinkDrain& drain) {
  LimitedReadCounts counts;
  for (;;) {
    auto batch = source();
    if (!batch) return std::unexpected(batch_read_error("parquet limited read", std::move(batch).error()));
    if (!*batch) return counts;
    const uint64_t visited = VELK_TRY(scan_batch_filtered(**batch, scan, sink));
    counts.rows_read = byte_codec::saturating_add(counts.rows_read, static_cast<uint64_t>((*batch)->num_rows()));
    counts.rows_emitted = byte_codec::saturating_add(counts.rows_emitted, visited);
    if (sink.size() == scan.row_limit) return counts;
    if (drain && !drain(sink)) return counts;
    if (ctx && ctx->deadline_passed()) return std::unexpected(StorageError::timeout());
  }
}

}  // namespace velk::node_sst
