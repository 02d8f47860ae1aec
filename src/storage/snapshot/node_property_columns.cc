// Column-wise reads of a few node properties over node tables: the engine
// columns say which rows are live nodes of the label, the decoded pages of
// each property fill one column per property, by table row. No node,
// property map or row is built, and no other property is parsed. What an
// unchanged table yields (its engine columns, each property's column) is
// kept in the cache set, so a repeated aggregation decodes nothing.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include <arrow/api.h>

#include "core/env.h"
#include "storage/cache/cache_set.h"
#include "storage/record/stored_column.h"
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
                                                                  const std::string& path, const LabelDef& label,
                                                                  node_sst::EngineColumns engine);
}  // namespace table_reads

namespace {

// Far above any row group number a table reaches, below the liveness
// index's.
constexpr uint64_t kEngineRowsGroup = UINT64_MAX - 1;
// A label's live rows sit below the engine rows, one of 2^16 slots chosen
// by the label's text (the text kept beside them decides).
constexpr uint64_t kLabelRowsGroup = UINT64_MAX - 2;
uint64_t label_rows_group(std::optional<std::string_view> label) {
  if (!label) return kLabelRowsGroup;
  uint32_t h = 2166136261u;
  for (unsigned char c : *label) h = (h ^ c) * 16777619u;
  return kLabelRowsGroup - 1 - (h & 0xFFFFu);
}
// A property's column sits beside its pages: the page ordinal no page has.
uint64_t column_group(uint32_t property_ordinal) { return (uint64_t{property_ordinal} << 32) | 0xFFFFFFFFu; }

// The fields that tell a table apart from another written under its path.
struct TableIdentity {
  Uuid id;
  uint64_t row_count = 0, size_bytes = 0, min_lsn = 0, max_lsn = 0;
  SstKey min_key{}, max_key{};

  explicit TableIdentity(const SstDescriptor& d)
      : id(d.id), row_count(d.row_count), size_bytes(d.size_bytes), min_lsn(d.min_lsn), max_lsn(d.max_lsn),
        min_key(d.min_key), max_key(d.max_key) {}
  TableIdentity() = default;
  bool operator==(const TableIdentity& o) const {
    return id == o.id && row_count == o.row_count && size_bytes == o.size_bytes && min_lsn == o.min_lsn &&
           max_lsn == o.max_lsn && min_key == o.min_key && max_key == o.max_key;
  }
};

// A table's rows in table order: id, tombstone and stored label ids (an
// index into the table's distinct label id lists).
struct EngineRows {
  TableIdentity identity;
  std::vector<NodeIdBytes> ids;
  std::vector<uint8_t> tombstone;
  std::vector<uint32_t> label_set;
  std::vector<std::vector<uint32_t>> label_sets;

  uint64_t charge() const {
    uint64_t bytes = 256 + ids.capacity() * 16 + tombstone.capacity() + label_set.capacity() * 4;
    for (const auto& s : label_sets) bytes += 32 + s.capacity() * 4;
    return bytes;
  }
};

// The live rows of one label (of every node without one) of a table,
// ascending, kept beside its engine rows: a repeated aggregate selects
// nothing again.
struct LabelRows {
  TableIdentity identity;
  std::optional<std::string> label;
  // Labels are named by the dictionary, which only grows: one of the same
  // size names every id alike.
  size_t dict_size = 0;
  std::vector<uint32_t> rows;

  uint64_t charge() const { return 256 + rows.capacity() * 4 + (label ? label->capacity() : 0); }
};

// One property's values by table row, from pages checked against the
// table's ids, in the compact form a repeated aggregate reads.
struct PropertyColumn {
  TableIdentity identity;
  uint64_t object_digest = 0;
  NodePropertyCatalogEntry entry;
  StoredColumn cells;

  uint64_t charge() const {
    uint64_t bytes = 256 + cells.heap_bytes();
    for (const Value& v : cells.held_values()) bytes += node_property_value_heap_bytes(v);
    return bytes;
  }
};

// A table's engine rows, read a batch at a time: a row group's batches
// decoded at once (its lsn and schema version columns among them) were
// most of what building the rows held beside them.
StorageResult<std::shared_ptr<const EngineRows>> read_engine_rows(const Snapshot& snap, const SstDescriptor& d,
                                                                  const std::string& path,
                                                                  const runtime::QueryContext* ctx) {
  const LabelDef def = snap.label_property_defs(d.scope);
  const bool by_group = env::switch_on(table_reads::kEngineRowsByGroupVar);
  auto stream = VELK_TRY(table_reads::open_engine_columns(
      snap, d, path, def, by_group ? node_sst::EngineColumns::All : node_sst::EngineColumns::Identity));
  auto out = std::make_shared<EngineRows>(EngineRows{TableIdentity(d), {}, {}, {}, {}});
  const size_t expected = static_cast<size_t>(std::min<uint64_t>(d.row_count, uint64_t{1} << 24));
  out->ids.reserve(expected);
  out->tombstone.reserve(expected);
  out->label_set.reserve(expected);
  std::map<std::vector<uint32_t>, uint32_t> set_of;
  std::vector<uint32_t> ids_scratch;
  auto take = [&](const arrow::RecordBatch& batch) -> StorageResult<void> {
    auto ids = node_sst::typed_column<arrow::FixedSizeBinaryArray>(batch, node_sst::kNodeId);
    auto tombstones = node_sst::typed_column<arrow::BooleanArray>(batch, node_sst::kTombstone);
    if (!ids || !tombstones) {
      return std::unexpected(
          table_reads::table_damage(StorageError::invariant("node_id or tombstone column missing"), path));
    }
    const int64_t n = batch.num_rows();
    if (n > 0 && ids->byte_width() != 16) {
      return std::unexpected(table_reads::table_damage(StorageError::invariant("node_id row length != 16"), path));
    }
    // Label ids as a row lookup reads them: the list's non-null values,
    // none when the column or its values are not of the stored kinds.
    auto list = node_sst::typed_column<arrow::ListArray>(batch, node_sst::kLabels);
    std::shared_ptr<arrow::UInt32Array> values;
    if (list) values = std::dynamic_pointer_cast<arrow::UInt32Array>(list->values());
    uint32_t last_set = UINT32_MAX;
    for (int64_t r = 0; r < n; ++r) {
      NodeIdBytes id;
      std::memcpy(id.data(), ids->GetValue(r), 16);
      out->ids.push_back(id);
      out->tombstone.push_back(tombstones->Value(r) ? 1 : 0);
      ids_scratch.clear();
      if (values && !list->IsNull(r)) {
        const int64_t end = list->value_offset(r) + list->value_length(r);
        for (int64_t i = list->value_offset(r); i < end; ++i) {
          if (!values->IsNull(i)) ids_scratch.push_back(values->Value(i));
        }
      }
      // Runs of one label set skip the map.
      if (last_set == UINT32_MAX || out->label_sets[last_set] != ids_scratch) {
        auto [at, fresh] = set_of.try_emplace(ids_scratch, static_cast<uint32_t>(out->label_sets.size()));
        if (fresh) out->label_sets.push_back(ids_scratch);
        last_set = at->second;
      }
      out->label_set.push_back(last_set);
    }
    return {};
  };
  if (by_group) {
    for (;;) {
      auto group = VELK_TRY(table_reads::at_table(stream->next_row_group(), path));
      if (!group) break;
      VELK_TRY(snap.check_stop(ctx));
      for (const auto& batch : group->batches) VELK_TRY(take(*batch));
    }
  } else {
    for (;;) {
      auto batch = VELK_TRY(table_reads::at_table(stream->poll_next_batch(), path));
      if (!batch) break;
      VELK_TRY(snap.check_stop(ctx));
      VELK_TRY(take(*batch));
    }
  }
  return std::shared_ptr<const EngineRows>(std::move(out));
}

StorageResult<std::shared_ptr<const EngineRows>> engine_rows(const Snapshot& snap, const SstDescriptor& d,
                                                             const std::string& path,
                                                             const runtime::QueryContext* ctx) {
  const std::optional<CacheSet>& cache = snap.cache_set();
  if (cache) {
    auto kept = cache->get_table_derived<EngineRows>(path, kEngineRowsGroup);
    if (kept && kept->identity == TableIdentity(d)) return kept;
  }
  auto rows = VELK_TRY(read_engine_rows(snap, d, path, ctx));
  if (cache) cache->insert_table_derived(path, kEngineRowsGroup, rows, rows->charge());
  return rows;
}

std::shared_ptr<const LabelRows> label_rows(const Snapshot& snap, const SstDescriptor& d, const std::string& path,
                                            const EngineRows& rows, std::optional<std::string_view> label) {
  const std::optional<CacheSet>& cache = snap.cache_set();
  const uint64_t group = label_rows_group(label);
  if (cache) {
    auto kept = cache->get_table_derived<LabelRows>(path, group);
    if (kept && kept->identity == rows.identity && kept->label == label &&
        kept->dict_size == snap.label_dict().size()) {
      return kept;
    }
  }
  // Which of the table's label sets carry the label, named as a row
  // lookup names them.
  std::vector<uint8_t> carries(rows.label_sets.size(), 1);
  if (label) {
    for (size_t s = 0; s < rows.label_sets.size(); ++s) {
      const auto& ids = rows.label_sets[s];
      LabelSet names_of;
      if (ids.empty()) {
        if (!d.scope.empty()) names_of.emplace(d.scope);
      } else {
        names_of = label_names_from_ids(ids, snap.label_dict(), d.scope);
      }
      carries[s] = names_of.contains(*label) ? 1 : 0;
    }
  }
  auto out = std::make_shared<LabelRows>();
  out->identity = rows.identity;
  if (label) out->label.emplace(*label);
  out->dict_size = snap.label_dict().size();
  size_t live = 0;
  for (size_t r = 0; r < rows.ids.size(); ++r) live += !rows.tombstone[r] && carries[rows.label_set[r]];
  out->rows.reserve(live);
  for (size_t r = 0; r < rows.ids.size(); ++r) {
    if (!rows.tombstone[r] && carries[rows.label_set[r]]) out->rows.push_back(static_cast<uint32_t>(r));
  }
  std::shared_ptr<const LabelRows> shared = std::move(out);
  if (cache) cache->insert_table_derived(path, group, shared, shared->charge());
  return shared;
}

// The column of `name`; none when the pages disagree with the table's rows
// (the caller reads rows instead).
StorageResult<std::shared_ptr<const PropertyColumn>> property_column(const Snapshot& snap,
                                                                     const NodePropertyPagesReader& reader,
                                                                     const std::string& pages_path,
                                                                     const std::string& table_path,
                                                                     const EngineRows& rows, const std::string& name,
                                                                     bool& served) {
  using Out = std::shared_ptr<const PropertyColumn>;
  served = true;
  const std::optional<CacheSet>& cache = snap.cache_set();
  const auto& catalog = reader.catalog();
  auto entry = std::find_if(catalog.begin(), catalog.end(), [&](const auto& e) { return e.name == name; });
  const bool keep = cache && entry != catalog.end();
  if (keep) {
    auto kept = cache->get_table_derived<PropertyColumn>(pages_path, column_group(entry->property_ordinal));
    if (kept && kept->identity == rows.identity && kept->object_digest == reader.content_digest() &&
        kept->entry == *entry) {
      return kept;
    }
  }
  auto column = std::make_shared<PropertyColumn>();
  column->identity = rows.identity;
  column->object_digest = reader.content_digest();
  column->cells = StoredColumn(rows.ids.size());
  if (entry != catalog.end()) column->entry = *entry;
  // The column is what is kept: the pages it is built from are let go one
  // by one instead of being kept beside it.
  std::optional<CachedPropertyPages> store;
  if (cache) store.emplace(*cache, pages_path, reader.content_digest());
  auto filled = reader.visit_decoded_pages(
      name, store ? &*store : nullptr, false,
      [&](size_t, std::shared_ptr<const NodePropertyDecodedPage> page) -> StorageResult<bool> {
        for (size_t i = 0; i < page->size(); ++i) {
          const uint64_t ordinal = page->ordinal(i);
          // Pages that disagree with the table's rows do not serve it.
          if (ordinal >= rows.ids.size() || rows.ids[ordinal] != page->node_id(i)) return false;
          // Cells out of row order (or twice for a row) do not serve it.
          if (!column->cells.append(ordinal, page->value(i).value_or(Value::null()))) return false;
        }
        return true;
      });
  if (!filled) {
    if (is_absence_like(filled.error())) {
      served = false;
      return Out();
    }
    return std::unexpected(table_reads::table_damage(std::move(filled).error(), table_path));
  }
  if (!*filled) {
    served = false;
    return Out();
  }
  column->cells.seal();
  Out shared = std::move(column);
  if (keep) cache->insert_table_derived(pages_path, column_group(entry->property_ordinal), shared, shared->charge());
  return shared;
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
    if (d.row_count > UINT32_MAX) return false;
    auto reader = VELK_TRY(node_property_reader(d));
    if (!reader) return false;
    const std::string path = object_path(d.path);
    const auto rows = VELK_TRY(engine_rows(*this, d, path, ctx));
    if (rows->ids.size() != d.row_count) return false;
    const auto selected = label_rows(*this, d, path, *rows, label);
    const std::string pages_path = object_path(d.node_locator->property_pages->path);
    std::vector<std::shared_ptr<const PropertyColumn>> held(names.size());
    NodePropertyColumns out;
    out.rows = selected->rows;
    for (size_t c = 0; c < names.size(); ++c) {
      bool served = true;
      held[c] = VELK_TRY(property_column(*this, *reader, pages_path, path, *rows, names[c], served));
      if (!served) return false;
      out.columns.push_back(&held[c]->cells);
      VELK_TRY(check_stop(ctx));
    }
    if (!selected->rows.empty() && !VELK_TRY(visit(out))) return true;
  }
  return true;
}

}  // namespace velk
