// Legacy edge property columns: an Arrow IPC stream of Utf8 batches, stored
// raw (codec 0) or as one zstd stream (codec 1). Read only.

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <fmt/format.h>
#include <zstd.h>

#include <memory>

#include "storage/sst/edges/edge_property_pages.h"

namespace velk::edge_sst {

namespace {

std::unexpected<StorageError> inv(std::string m) { return std::unexpected(StorageError::invariant(m)); }

// The whole zstd stream, in 8 KiB steps, refused past what a Utf8 column can
// address so that a hostile stream cannot exhaust memory.
StorageResult<std::string> inflate(std::string_view payload, std::string_view name, uint64_t limit) {
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!ds) return inv(fmt::format("zstd decode (property stream {}): {}", name, "cannot create a decompression context"));
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  std::string out;
  char buf[8192];
  size_t hint = 1;
  while (in.pos < in.size || hint != 0) {
    ZSTD_outBuffer ob{buf, sizeof(buf), 0};
    hint = ZSTD_decompressStream(ds.get(), &ob, &in);
    if (ZSTD_isError(hint)) return inv(fmt::format("zstd decode (property stream {}): {}", name, ZSTD_getErrorName(hint)));
    if (out.size() + ob.pos > limit)
      return inv(fmt::format("zstd decode (property stream {}): {}", name, fmt::format("decoded stream exceeds {} bytes", limit)));
    out.append(buf, ob.pos);
    if (ob.pos == 0 && in.pos == in.size) {
      if (hint != 0) return inv(fmt::format("zstd decode (property stream {}): {}", name, "truncated zstd stream"));
      break;
    }
  }
  return out;
}

}  // namespace

StorageResult<std::vector<PropertyRow>> decode_property_ipc(std::string_view payload, uint8_t codec, std::string_view name,
                                                            uint64_t zstd_limit) {
  std::string inflated;
  if (codec == 1) {
    inflated = VELK_TRY(inflate(payload, name, zstd_limit));
    payload = inflated;
  }
  auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(payload.data()),
                                                static_cast<int64_t>(payload.size()));
  auto input = std::make_shared<arrow::io::BufferReader>(buffer);
  std::vector<PropertyRow> rows;
  try {
    auto opened = arrow::ipc::RecordBatchStreamReader::Open(input);
    if (!opened.ok()) return inv(fmt::format("property IPC reader ({}): {}", name, opened.status().ToString()));
    std::shared_ptr<arrow::ipc::RecordBatchStreamReader> reader = *opened;
    while (true) {
      std::shared_ptr<arrow::RecordBatch> batch;
      auto st = reader->ReadNext(&batch);
      if (!st.ok()) return inv(fmt::format("property IPC batch ({}): {}", name, st.ToString()));
      if (!batch) break;
      // Stored offsets are untrusted: validate before any view is taken.
      if (auto v = batch->ValidateFull(); !v.ok()) return inv(fmt::format("property IPC batch ({}): {}", name, v.ToString()));
      if (batch->num_columns() == 0) return inv(fmt::format("property IPC batch ({}): {}", name, "record batch has no columns"));
      auto column = batch->column(0);
      if (column->type_id() != arrow::Type::STRING) return inv(fmt::format("property IPC column ({}) is not Utf8", name));
      const auto& strings = static_cast<const arrow::StringArray&>(*column);
      for (int64_t i = 0; i < strings.length(); ++i) {
        if (strings.IsNull(i)) rows.emplace_back();
        else rows.emplace_back(std::string(strings.GetView(i)));
      }
    }
  } catch (const std::exception& e) {
    return inv(fmt::format("property IPC batch ({}): {}", name, e.what()));
  }
  return rows;
}

}  // namespace velk::edge_sst
