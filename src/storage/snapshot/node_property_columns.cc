// Column-wise reads of a few node properties over node tables: the engine
// columns say which rows are live nodes of the label, the decoded pages of
// each property (kept in the cache set) fill one column per property. No
// node, property map or row is built, and no other property is parsed.

#include <algorithm>
#include <memory>

#include <arrow/api.h>

#include "storage/snapshot/cached_property_pages.h"
#include "storage/snapshot/node_table_access.h"
#include "storage/snapshot/object_access.h"
#include "storage/snapshot/snapshot.h"
#include "storage/snapshot/table_seam.h"
#include "storage/sst/nodes/node_property_pages_reader.h"
#include "storage/sst/nodes/node_sst_decode.h"
#include "storage/sst/nodes/node_sst_format.h"
#include "storage/sst/nodes/node_sst_parquet.h"
#include "storage/sst/nodes/node_sst_reader.h"

namespace velk {

namespace table_reads {
// Defined with the other table streams (node_table_scan.cc).
StorageResult<std::unique_ptr<NodeSstStream>> open_engine_columns(const Snapshot& snap, const SstDescriptor& d,
                                                                  const std::string& path, const LabelDef& label);
}  // namespace table_reads

namespace {

// Ids of a table's rows in table order, and whether each is a live node of
// the label.
struct TableRows {
  std::vector<NodeIdBytes> ids;
  std::vector<uint8_t> live;
};

StorageResult<TableRows> table_rows(const Snapshot& snap, const SstDescriptor& d, const std::string& path,
                                    std::optional<std::string_view> label, const runtime::QueryContext* ctx) {
  const LabelDef def = snap.label_property_defs(d.scope);
  auto stream = VELK_TRY(table_reads::open_engine_columns(snap, d, path, def));
  TableRows out;
  out.ids.reserve(static_cast<size_t>(std::min<uint64_t>(d.row_count, uint64_t{1} << 24)));
  out.live.reserve(out.ids.capacity());
  for (;;) {
    auto group = VELK_TRY(table_reads::at_table(stream->next_row_group(), path));
    if (!group) break;
    VELK_TRY(snap.check_stop(ctx));
    for (const auto& batch : group->batches) {
      auto ids = node_sst::typed_column<arrow::FixedSizeBinaryArray>(*batch, node_sst::kNodeId);
      auto tombstones = node_sst::typed_column<arrow::BooleanArray>(*batch, node_sst::kTombstone);
      if (!ids || !tombstones) {
        return std::unexpected(
            table_reads::table_damage(StorageError::invariant("node_id or tombstone column missing"), path));
      }
      const int64_t n = batch->num_rows();
      if (n > 0 && ids->byte_width() != 16) {
        return std::unexpected(table_reads::table_damage(StorageError::invariant("node_id row length != 16"), path));
      }
      std::optional<node_sst::BatchLabelNames> labels;
      if (label) labels.emplace(*batch, snap.label_dict(), d.scope);
      for (int64_t r = 0; r < n; ++r) {
        NodeIdBytes id;
        std::memcpy(id.data(), ids->GetValue(r), 16);
        out.ids.push_back(id);
        out.live.push_back(!tombstones->Value(r) && (!labels || labels->at(r).contains(*label)) ? 1 : 0);
      }
    }
  }
  return out;
}

}  // namespace

StorageResult<bool> Snapshot::visit_node_property_columns(std::optional<std::string_view> label,
                                                          const std::vector<std::string>& names,
                                                          const runtime::QueryContext* ctx,
                                                          const NodeColumnsVisitor& visit) const {
  if (label && label->empty()) label.reset();
  if (label_sst_indices().empty()) return false;
  const auto ordered = label_ssts_in_id_order();
  if (!ordered) return false;
  const auto& ssts = manifest().ssts;
  for (size_t p : *ordered) {
    const SstDescriptor& d = ssts[p];
    auto reader = VELK_TRY(node_property_reader(d));
    if (!reader) return false;
    const std::string path = object_path(d.path);
    const TableRows rows = VELK_TRY(table_rows(*this, d, path, label, ctx));
    if (rows.ids.size() != d.row_count) return false;
    std::optional<CachedPropertyPages> store;
    if (cache_set_) store.emplace(*cache_set_, object_path(d.node_locator->property_pages->path), reader->content_digest());
    // The decoded pages stay held until the table's columns are visited.
    std::vector<std::shared_ptr<const NodePropertyDecodedPage>> held;
    std::vector<std::vector<const Value*>> by_row(names.size());
    for (size_t c = 0; c < names.size(); ++c) {
      auto pages = reader->read_decoded_pages(names[c], store ? &*store : nullptr);
      if (!pages) {
        if (is_absence_like(pages.error())) return false;
        return std::unexpected(table_reads::table_damage(std::move(pages).error(), path));
      }
      std::vector<const Value*>& column = by_row[c];
      column.assign(rows.ids.size(), nullptr);
      for (auto& page : *pages) {
        for (const auto& cell : page->cells) {
          // Pages that disagree with the table's rows do not serve it.
          if (cell.ordinal >= rows.ids.size() || rows.ids[cell.ordinal] != cell.node_id) return false;
          if (cell.value && rows.live[cell.ordinal]) column[cell.ordinal] = &*cell.value;
        }
        held.push_back(std::move(page));
      }
      VELK_TRY(check_stop(ctx));
    }
    NodePropertyColumns out;
    out.columns.resize(names.size());
    for (size_t r = 0; r < rows.live.size(); ++r) {
      if (!rows.live[r]) continue;
      ++out.rows;
      for (size_t c = 0; c < names.size(); ++c) out.columns[c].push_back(by_row[c][r]);
    }
    if (out.rows > 0 && !VELK_TRY(visit(out))) return true;
  }
  return true;
}

}  // namespace velk
