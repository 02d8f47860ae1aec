#include "storage/sst/nodes/node_sst_ids.h"

#include "storage/sst/nodes/node_sst_format.h"
#include "storage/sst/nodes/node_sst_parquet.h"
#include "storage/sst/nodes/node_sst_reader.h"

namespace velk::node_sst {

StorageResult<std::vector<IdVersion>> read_id_versions(LabelDef label, const Bytes& table,
                                                       const runtime::QueryContext* ctx, bool with_labels) {
  auto owner = std::make_shared<const Bytes>(table);
  SharedBuffer buffer(owner, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(owner->data()), owner->size()));
  NodeSst sst = VELK_TRY(NodeSst::open_checked(std::move(label), std::move(buffer)));
  // No property names: the base columns only.
  auto batches = VELK_TRY(read_projected_batches(sst, {}, std::vector<std::string>{}));
  std::vector<IdVersion> out;
  for (const auto& batch : batches) {
    if (ctx && ctx->deadline_passed()) return std::unexpected(StorageError::timeout());
    auto ids = typed_column<arrow::FixedSizeBinaryArray>(*batch, kNodeId);
    if (!ids) return std::unexpected(StorageError::invariant("node_id column missing"));
    auto tombstones = typed_column<arrow::BooleanArray>(*batch, kTombstone);
    if (!tombstones) return std::unexpected(StorageError::invariant("tombstone column missing"));
    auto lsns = typed_column<arrow::UInt64Array>(*batch, kLsn);
    if (!lsns) return std::unexpected(StorageError::invariant("lsn column missing"));
    if (ids->byte_width() != 16) return std::unexpected(StorageError::invariant("node_id row length != 16"));
    std::shared_ptr<arrow::ListArray> labels;
    std::shared_ptr<arrow::UInt32Array> label_values;
    if (with_labels) {
      labels = typed_column<arrow::ListArray>(*batch, kLabels);
      if (labels) label_values = std::dynamic_pointer_cast<arrow::UInt32Array>(labels->values());
      if (!labels || !label_values) return std::unexpected(StorageError::invariant("__labels column missing"));
    }
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      out.push_back(IdVersion{NodeId::from_bytes(std::span<const uint8_t, 16>(ids->GetValue(row), 16)),
                              lsns->Value(row), !tombstones->Value(row), {}});
      if (!labels || labels->IsNull(row)) continue;
      const int64_t begin = labels->value_offset(row);
      const int64_t end = begin + labels->value_length(row);
      for (int64_t i = begin; i < end; ++i) {
        if (!label_values->IsNull(i)) out.back().labels.push_back(label_values->Value(i));
      }
    }
  }
  return out;
}

}  // namespace velk::node_sst
