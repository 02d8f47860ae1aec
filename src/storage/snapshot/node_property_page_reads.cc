#include "storage/snapshot/node_property_page_reads.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <arrow/api.h>

#include "storage/manifest/manifest.h"
#include "storage/range_cache/pinned_range_source.h"
#include "storage/snapshot/cached_property_pages.h"
#include "storage/snapshot/node_table_access.h"
#include "storage/snapshot/object_access.h"
#include "storage/snapshot/table_caches.h"
#include "storage/sst/nodes/node_property_limits.h"
#include "storage/sst/nodes/node_property_pages_reader.h"
#include "storage/sst/nodes/node_sst_decode.h"
#include "storage/sst/nodes/node_sst_format.h"
#include "storage/sst/nodes/node_sst_parquet.h"

namespace velk {

namespace {

constexpr uint64_t kMinPagesObjectBytes = 272;

const NodePropertyPagesDescriptor* eligible_pages(const SstDescriptor& d) {
  if (d.kind != SstKind::Nodes || !d.node_locator || !d.node_locator->property_pages) return nullptr;
  const NodePropertyPagesDescriptor& pp = *d.node_locator->property_pages;
  if (pp.format_version != 1 || pp.id != d.id || pp.parent_sst_id != d.id) return nullptr;
  if (pp.node_count != d.row_count || pp.size_bytes < kMinPagesObjectBytes) return nullptr;
  return &pp;
}

// The opened object must be the one the manifest describes.
bool bound_to(const NodePropertyPagesReader& r, const NodePropertyPagesDescriptor& pp) {
  const auto& h = r.header();
  return h.parent_sst_id == pp.id.bytes() && h.node_count == pp.node_count && h.cell_count == pp.cell_count &&
         h.property_count == pp.property_count && h.page_count == pp.page_count &&
         r.content_digest() == pp.content_xxh3 && (h.flags & 1u) != 0;
}

}  // namespace

StorageResult<std::shared_ptr<const NodePropertyPagesReader>> Snapshot::node_property_reader(
    const SstDescriptor& d) const {
  using Answer = std::shared_ptr<const NodePropertyPagesReader>;
  const NodePropertyPagesDescriptor* pp = eligible_pages(d);
  if (!pp) return Answer();
  const std::string path = object_path(pp->path);
  SnapshotTableCaches& caches = table_caches();
  {
    std::lock_guard g(caches.readers_mu);
    if (auto hit = caches.readers.get(path)) return hit;
  }
  auto opened = [&]() -> StorageResult<Answer> {
    auto source = VELK_TRY(head_sidecar_checked(path, pp->size_bytes));
    // Read at every open, so a changed setting applies to the next reader.
    const NodePropertyLimits limits = VELK_TRY(NodePropertyLimits::from_env());
    return NodePropertyPagesReader::open(std::make_shared<PinnedRangeSource>(std::move(source)), limits,
                                         d.id.bytes());
  }();
  if (!opened) {
    if (is_absence_like(opened.error())) return Answer();
    return std::unexpected(std::move(opened).error());
  }
  if (!bound_to(**opened, *pp)) return Answer();
  {
    std::lock_guard g(caches.readers_mu);
    caches.readers.insert(path, *opened, NodePropertyReaderCache::weight(**opened));
  }
  return std::move(*opened);
}

namespace {

// Ids are read a row group at a time, only as far as the pages checked
// reach, and held for the one read of the table.
class TableRowIds final : public NodePropertyRowIds {
 public:
  TableRowIds(const Snapshot& snap, const SstDescriptor& d, std::string path, LabelDef label)
      : snap_(snap), d_(d), path_(std::move(path)), label_(std::move(label)) {}

  StorageResult<bool> agree(const NodePropertyDecodedPage& page) const override {
    if (page.size() == 0 || !page.has_ids()) return false;
    std::lock_guard g(mu_);
    VELK_TRY(read_through(page.ordinal(page.size() - 1)));
    if (!ascending_) return false;
    for (size_t i = 0; i < page.size(); ++i) {
      const uint64_t o = page.ordinal(i);
      if (o < ids_.size()) {
        if (ids_[static_cast<size_t>(o)] != page.node_id(i)) return false;
      } else if (std::binary_search(ids_.begin(), ids_.end(), page.node_id(i))) {
        // Past the last row (the table was read whole): naming a row of it
        // at another ordinal is a disagreement, naming none is not.
        return false;
      }
    }
    return true;
  }

 private:
  StorageResult<void> read_through(uint64_t ordinal) const {
    if (!table_ && !done_) {
      // The node_id column alone: the engine columns' other row-group
      // buffers would cost the read more than the ids it keeps.
      auto metadata = VELK_TRY(table_reads::table_metadata(snap_, d_, path_, nullptr));
      table_ = VELK_TRY(table_reads::at_table(table_reads::RangedNodeTable::open(snap_, d_, path_, label_, metadata), path_));
      ids_.reserve(static_cast<size_t>(std::min<uint64_t>(d_.row_count, uint64_t{1} << 26)));
    }
    while (!done_ && ids_.size() <= ordinal) {
      if (group_ >= table_->metadata()->num_row_groups()) {
        done_ = true;
        table_.reset();
        break;
      }
      const auto batches = VELK_TRY(table_reads::at_table(table_->read_node_ids(group_++), path_));
      for (const auto& batch : batches) {
        auto col = node_sst::typed_column<arrow::FixedSizeBinaryArray>(*batch, node_sst::kNodeId);
        if (!col) return std::unexpected(StorageError::invariant("node_id column missing"));
        if (batch->num_rows() > 0 && col->byte_width() != 16)
          return std::unexpected(StorageError::invariant("node_id row length != 16"));
        for (int64_t r = 0; r < batch->num_rows(); ++r) {
          NodeIdBytes id;
          std::memcpy(id.data(), col->GetValue(r), 16);
          // The check by ordinal stands for the check by id only over
          // distinct ids, as a table's ascending rows are.
          if (!ids_.empty() && !(ids_.back() < id)) ascending_ = false;
          ids_.push_back(id);
        }
      }
    }
    return {};
  }

  const Snapshot& snap_;
  const SstDescriptor& d_;
  std::string path_;
  LabelDef label_;
  mutable std::mutex mu_;
  mutable std::unique_ptr<table_reads::RangedNodeTable> table_;
  mutable int group_ = 0;
  mutable std::vector<NodeIdBytes> ids_;
  mutable bool done_ = false;
  mutable bool ascending_ = true;
};

}  // namespace

namespace table_reads {

std::unique_ptr<NodePropertyRowIds> table_row_ids(const Snapshot& snap, const SstDescriptor& d, std::string path,
                                                  LabelDef label) {
  return std::make_unique<TableRowIds>(snap, d, std::move(path), std::move(label));
}

StorageResult<std::optional<NodePropertyRowCells>> read_node_property_rows(
    const Snapshot& snap, const NodePropertyPagesReader& reader, const SstDescriptor& d,
    const std::vector<std::string>& projection, uint64_t first_ordinal, uint64_t rows, const NodePropertyRowIds& table,
    const NodePropertyPageClaims* claims) {
  using Out = std::optional<NodePropertyRowCells>;
  NodePropertyRowCells cells;
  if (!VELK_TRY(read_node_property_rows_into(snap, reader, d, projection, first_ordinal, rows, table, claims, cells))) {
    return Out();
  }
  return Out(std::move(cells));
}

StorageResult<bool> read_node_property_rows_into(const Snapshot& snap, const NodePropertyPagesReader& reader,
                                                 const SstDescriptor& d, const std::vector<std::string>& projection,
                                                 uint64_t first_ordinal, uint64_t rows, const NodePropertyRowIds& table,
                                                 const NodePropertyPageClaims* claims, NodePropertyRowCells& into) {
  if (!snap.cache_set() || !d.node_locator || !d.node_locator->property_pages) return false;
  const CachedPropertyPages store(*snap.cache_set(), snap.object_path(d.node_locator->property_pages->path),
                                  reader.content_digest());
  auto served = reader.read_rows_into(first_ordinal, rows, projection, store, table, claims, into);
  if (!served) {
    if (is_absence_like(served.error())) return false;
    return std::unexpected(std::move(served).error());
  }
  return *served;
}

StorageResult<std::optional<NodePropertyRowCells>> read_node_property_cells(
    const Snapshot& snap, const NodePropertyPagesReader& reader, const SstDescriptor& d,
    const std::vector<std::string>& projection, const arrow::RecordBatch& batch, uint64_t first_ordinal,
    const NodePropertyRowIds* table, const NodePropertyPageClaims* claims) {
  using Out = std::optional<NodePropertyRowCells>;
  const int64_t n = batch.num_rows();
  std::optional<CachedPropertyPages> store;
  if (snap.cache_set() && d.node_locator && d.node_locator->property_pages) {
    store.emplace(*snap.cache_set(), snap.object_path(d.node_locator->property_pages->path), reader.content_digest());
  }
  if (store && table) return read_node_property_rows(snap, reader, d, projection, first_ordinal, n, *table, claims);

  auto ids_col = node_sst::typed_column<arrow::FixedSizeBinaryArray>(batch, node_sst::kNodeId);
  if (!ids_col) return std::unexpected(StorageError::invariant("node_id column missing"));
  if (n > 0 && ids_col->byte_width() != 16) return std::unexpected(StorageError::invariant("node_id row length != 16"));
  std::vector<NodeId> ids;
  ids.reserve(static_cast<size_t>(n));
  for (int64_t r = 0; r < n; ++r) {
    ids.push_back(NodeId::from_bytes(std::span<const uint8_t, 16>(ids_col->GetValue(r), 16)));
  }
  auto pages = reader.read_projected(ids, projection, store ? &*store : nullptr);
  if (!pages) {
    if (is_absence_like(pages.error())) return Out();
    return std::unexpected(std::move(pages).error());
  }
  if (pages->rows.size() != ids.size()) return Out();
  NodePropertyRowCells cells;
  cells.names.assign(projection.begin(), projection.end());
  std::sort(cells.names.begin(), cells.names.end());
  cells.names.erase(std::unique(cells.names.begin(), cells.names.end()), cells.names.end());
  cells.slots.reserve(ids.size() * cells.names.size());
  cells.stats = pages->stats;
  for (int64_t r = 0; r < n; ++r) {
    uint64_t ordinal = 0;
    if (__builtin_add_overflow(first_ordinal, static_cast<uint64_t>(r), &ordinal)) {
      return std::unexpected(StorageError::invariant("node property ordinal exceeds u64"));
    }
    NodePropertyProjectedRow& row = pages->rows[static_cast<size_t>(r)];
    if (row.node_id != ids[static_cast<size_t>(r)] || (row.ordinal && *row.ordinal != ordinal)) return Out();
    if (row.properties.size() != cells.names.size())
      return std::unexpected(StorageError::invariant("node property projection slot disappeared"));
    for (auto& [name, slot] : row.properties) cells.slots.push_back(std::move(slot));
  }
  return Out(std::move(cells));
}

PropertyMap projected_properties(NodePropertyRowCells& cells, size_t row) {
  std::vector<PropertyMap::Entry> entries;
  entries.reserve(cells.names.size());
  for (size_t k = 0; k < cells.names.size(); ++k) {
    NodePropertySlot& slot = cells.at(row, k);
    if (slot.kind == NodePropertySlot::Kind::Missing) continue;
    entries.emplace_back(cells.names[k], slot.kind == NodePropertySlot::Kind::Null ? Value::null() : std::move(slot.value));
  }
  return PropertyMap::from_entries(std::move(entries));
}

void refill_projected_properties(NodePropertyRowCells& cells, size_t row, PropertyMap& into) {
  into.clear();
  // Names ascend, so each insert appends.
  for (size_t k = 0; k < cells.names.size(); ++k) {
    NodePropertySlot& slot = cells.at(row, k);
    if (slot.kind == NodePropertySlot::Kind::Missing) continue;
    into.insert(cells.names[k], slot.kind == NodePropertySlot::Kind::Null ? Value::null() : std::move(slot.value));
  }
}

StorageResult<std::optional<RowVersions>> read_node_property_pages(const Snapshot& snap,
                                                                   const NodePropertyPagesReader& reader,
                                                                   const SstDescriptor& d,
                                                                   const std::vector<std::string>& projection,
                                                                   const arrow::RecordBatch& batch,
                                                                   uint64_t first_ordinal,
                                                                   const NodePropertyRowIds* table) {
  auto tombstones = node_sst::typed_column<arrow::BooleanArray>(batch, node_sst::kTombstone);
  if (!tombstones) return std::unexpected(StorageError::invariant("tombstone column missing"));
  auto lsns = node_sst::typed_column<arrow::UInt64Array>(batch, node_sst::kLsn);
  if (!lsns) return std::unexpected(StorageError::invariant("lsn column missing"));
  auto versions = node_sst::typed_column<arrow::UInt64Array>(batch, node_sst::kSchemaVersion);
  if (!versions) return std::unexpected(StorageError::invariant("__schema_version column missing"));
  auto ids = node_sst::typed_column<arrow::FixedSizeBinaryArray>(batch, node_sst::kNodeId);
  if (!ids) return std::unexpected(StorageError::invariant("node_id column missing"));
  if (batch.num_rows() > 0 && ids->byte_width() != 16)
    return std::unexpected(StorageError::invariant("node_id row length != 16"));
  auto cells = VELK_TRY(read_node_property_cells(snap, reader, d, projection, batch, first_ordinal, table));
  if (!cells) return std::optional<RowVersions>();

  node_sst::BatchLabelNames labels(batch, snap.label_dict(), d.scope);
  RowVersions out;
  out.reserve(static_cast<size_t>(batch.num_rows()));
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    const size_t r = static_cast<size_t>(row);
    const NodeId id = NodeId::from_bytes(std::span<const uint8_t, 16>(ids->GetValue(row), 16));
    const uint64_t lsn = lsns->Value(row);
    if (tombstones->Value(row)) {
      out.emplace_back(id, NodeVersion{lsn, std::nullopt});
      continue;
    }
    out.emplace_back(id, NodeVersion{lsn, StoredNode{id, labels.at(row), projected_properties(*cells, r), lsn,
                                                     versions->Value(row)}});
  }
  return std::optional<RowVersions>(std::move(out));
}

}  // namespace table_reads
}  // namespace velk
