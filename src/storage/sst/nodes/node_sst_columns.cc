// Node table batches decoded straight into columns: the overflow JSON of
// each row is scanned into per-name columns, with no property map or node
// per row; rows the scan declines are read by the engine's reader.

#include <arrow/api.h>

#include <cstring>
#include <span>

#include "core/text.h"
#include "storage/sst/nodes/node_sst_columns.h"
#include "storage/sst/nodes/node_sst_decode.h"
#include "storage/sst/nodes/node_sst_format.h"
#include "storage/sst/nodes/node_sst_parquet.h"
#include "storage/sst/nodes/node_sst_reader.h"

namespace velk::node_sst {

namespace {

StorageError inv(std::string_view msg) { return StorageError::invariant(msg); }

// Whether a cell of `column` read as `kind` is one a column takes as it is
// (no Value built); then the column for it, padded to the row.
bool plain_cell(const arrow::Array& column, DataTypeKind kind) {
  const arrow::Type::type id = column.type_id();
  return (kind == DataTypeKind::Int64 && id == arrow::Type::INT64) ||
         (kind == DataTypeKind::Float64 && id == arrow::Type::DOUBLE) ||
         (kind == DataTypeKind::Bool && id == arrow::Type::BOOL) ||
         (kind == DataTypeKind::Utf8 && id == arrow::Type::STRING);
}

PropertyColumn* plain_cell_column(const arrow::Array& column, DataTypeKind kind, PropertyColumns& into,
                                  std::string_view name, size_t& position, size_t at) {
  if (!plain_cell(column, kind)) return nullptr;
  PropertyColumn& c = into.column(name, position++);
  c.pad_to(at);
  return &c;
}

// The cell as column_value_at reads it, appended as append_value would.
void append_plain_cell(PropertyColumn& c, const arrow::Array& column, int64_t row) {
  switch (column.type_id()) {
    case arrow::Type::INT64: return c.append_i64(static_cast<const arrow::Int64Array&>(column).Value(row));
    case arrow::Type::DOUBLE: return c.append_f64(static_cast<const arrow::DoubleArray&>(column).Value(row));
    case arrow::Type::BOOL: return c.append_bool(static_cast<const arrow::BooleanArray&>(column).Value(row));
    default: {
      const std::string_view text = static_cast<const arrow::StringArray&>(column).GetView(row);
      if (text::is_valid_utf8(text)) return c.append_str(text);
      return c.append_value(Value::str(std::string(text)));
    }
  }
}

// Cells [row, row + n) of `column`, none NULL, appended at once as
// append_plain_cell of each would; false, with nothing appended, when they
// must go cell by cell (booleans, text that is not valid UTF-8 throughout,
// a column already holding another kind).
bool append_plain_run(PropertyColumn& c, const arrow::Array& column, int64_t row, size_t n) {
  using K = PropertyColumn::Kind;
  switch (column.type_id()) {
    case arrow::Type::INT64:
      return c.append_words(K::Integer, static_cast<const arrow::Int64Array&>(column).raw_values() + row, n);
    case arrow::Type::DOUBLE:
      return c.append_words(K::Float, static_cast<const arrow::DoubleArray&>(column).raw_values() + row, n);
    case arrow::Type::STRING: {
      const auto& strings = static_cast<const arrow::StringArray&>(column);
      const int32_t* offsets = strings.raw_value_offsets() + row;
      const char* data = reinterpret_cast<const char*>(strings.raw_data());
      // The run's text is valid as a whole, and no string starts inside
      // another's character: then every string is valid on its own.
      if (!text::is_valid_utf8(std::string_view(data + offsets[0], static_cast<size_t>(offsets[n] - offsets[0])))) {
        return false;
      }
      for (size_t i = 1; i < n; ++i) {
        if (offsets[i] < offsets[n] && (static_cast<uint8_t>(data[offsets[i]]) & 0xC0) == 0x80) return false;
      }
      return c.append_strs(data, offsets, n);
    }
    default:
      return false;
  }
}

}  // namespace

StorageResult<bool> decode_batch_columns(const arrow::RecordBatch& batch, const std::vector<PropertyDefRepr>& properties,
                                         const LabelDict& label_names, std::string_view fallback,
                                         std::optional<std::string_view> label, TableColumnsPart& out) {
  // The checks and messages of decode_batch_versions, in its order.
  auto ids = typed_column<arrow::FixedSizeBinaryArray>(batch, kNodeId);
  if (!ids) return std::unexpected(inv("node_id column missing"));
  auto tombstones = typed_column<arrow::BooleanArray>(batch, kTombstone);
  if (!tombstones) return std::unexpected(inv("tombstone column missing"));
  auto lsns = typed_column<arrow::UInt64Array>(batch, kLsn);
  if (!lsns) return std::unexpected(inv("lsn column missing"));
  auto overflow = typed_column<arrow::StringArray>(batch, kOverflowJson);
  auto versions = typed_column<arrow::UInt64Array>(batch, kSchemaVersion);
  if (!versions) return std::unexpected(inv("__schema_version column missing"));
  if (ids->byte_width() != 16 && batch.num_rows() > 0) return std::unexpected(inv("node_id row length != 16"));
  std::vector<std::pair<const PropertyDefRepr*, std::shared_ptr<arrow::Array>>> typed;
  for (const PropertyDefRepr& p : properties) {
    if (auto col = typed_column<arrow::Array>(batch, column_name(p.name))) typed.emplace_back(&p, std::move(col));
  }
  const auto undeclared = undeclared_batch_columns(batch, properties);
  for (const auto& [p, col] : undeclared) typed.emplace_back(&p, col);
  // With no overflow text in the batch no name meets a second source, so
  // the plain typed columns are taken column by column after the rows
  // (their cells cannot fail).
  std::vector<std::pair<const PropertyDefRepr*, std::shared_ptr<arrow::Array>>> bulk;
  const bool no_overflow_text = !overflow || overflow->null_count() == overflow->length();
  if (no_overflow_text) {
    std::erase_if(typed, [&](const auto& t) {
      if (!plain_cell(*t.second, t.first->data_type.kind())) return false;
      bulk.push_back(t);
      return true;
    });
  }
  // Then a row puts no cell of its own: a kept row's neighbours that are
  // live and carry its labels go in as one run.
  const bool no_row_cells = no_overflow_text && typed.empty();
  // Rows kept into consecutive slots, as (first row, first slot, rows):
  // their cells go in as runs, split where a column holds NULL.
  struct Stretch {
    int64_t row;
    uint32_t slot;
    size_t n;
  };
  std::vector<Stretch> stretches;
  auto kept_stretch = [&](int64_t row, uint32_t slot, size_t n) {
    if (bulk.empty()) return;
    if (!stretches.empty()) {
      Stretch& last = stretches.back();
      if (last.row + static_cast<int64_t>(last.n) == row && last.slot + last.n == slot) {
        last.n += n;
        return;
      }
    }
    stretches.push_back({row, slot, n});
  };
  BatchLabelNames labels(batch, label_names, fallback);
  const size_t n = static_cast<size_t>(batch.num_rows());
  if (!out.all_kept) out.row_ids.reserve(out.row_ids.size() + n);
  out.row_lsns.reserve(out.row_lsns.size() + n);
  out.slots.reserve(out.slots.size() + n);
  NodeColumns& kept = out.kept;
  PropertyColumns& props = kept.properties;
  // Rows of a batch are mostly kept: room for all of them is made once,
  // not grown row by row.
  props.expect_rows(props.rows() + n);
  kept.ids.reserve(kept.rows() + n);
  kept.lsns.reserve(kept.rows() + n);
  kept.schema_versions.reserve(kept.rows() + n);
  kept.labels.reserve(kept.rows() + n);
  // Rows not kept are still read whole: their faults fail the scan as they
  // fail a read of nodes.
  PropertyColumns unkept;
  OverflowScratch scratch;
  // Rows mostly carry the labels of the row before: the label test and the
  // set's place are worked out again only when the labels change.
  bool keep = false;
  uint32_t set_at = 0;
  bool known = false;
  // The first row not kept gives every row its own id from there on.
  auto not_kept = [&](const NodeId& id) {
    out.slots.push_back(UINT32_MAX);
    if (out.all_kept) {
      out.row_ids = kept.ids;
      out.all_kept = false;
    }
    out.row_ids.push_back(id);
  };
  // Rows [row, row + count), live, kept with the labels of the row before.
  auto keep_run = [&](int64_t row, size_t count) {
    const size_t slot = kept.rows();
    kept_stretch(row, static_cast<uint32_t>(slot), count);
    for (size_t i = 0; i < count; ++i) out.slots.push_back(static_cast<uint32_t>(slot + i));
    // Pushed one by one into the room made for the batch (a resize would
    // write every id twice), each copied inline.
    const uint8_t* id_bytes = ids->GetValue(row);
    for (size_t i = 0; i < count; ++i) {
      Uuid::Bytes b;
      std::memcpy(b.data(), id_bytes + i * 16, 16);
      kept.ids.emplace_back(b);
    }
    if (!out.all_kept) out.row_ids.insert(out.row_ids.end(), kept.ids.begin() + slot, kept.ids.end());
    const uint64_t* row_lsns = lsns->raw_values() + row;
    out.row_lsns.insert(out.row_lsns.end(), row_lsns, row_lsns + count);
    kept.lsns.insert(kept.lsns.end(), row_lsns, row_lsns + count);
    const uint64_t* row_versions = versions->raw_values() + row;
    kept.schema_versions.insert(kept.schema_versions.end(), row_versions, row_versions + count);
    kept.labels.insert(kept.labels.end(), count, set_at);
    props.begin_rows(count);
  };
  // The first tombstone at or past the row looked from, found once per
  // stretch of live rows.
  int64_t next_tombstone = -1;
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    const NodeId id = NodeId::from_bytes(std::span<const uint8_t, 16>(ids->GetValue(row), 16));
    const uint64_t lsn = lsns->Value(row);
    out.row_lsns.push_back(lsn);
    if (tombstones->Value(row)) {
      not_kept(id);
      continue;
    }
    bool same = false;
    const LabelSet& names = labels.at(row, same);
    if (!same || !known) {
      keep = !label || names.contains(*label);
      if (keep) set_at = kept.label_set(names);
      known = true;
    }
    PropertyColumns& into = keep ? props : unkept;
    if (keep) {
      kept_stretch(row, static_cast<uint32_t>(kept.rows()), 1);
      out.slots.push_back(static_cast<uint32_t>(kept.rows()));
      if (!out.all_kept) out.row_ids.push_back(id);
      kept.begin_row(id, lsn, versions->Value(row), set_at);
      if (no_row_cells) {
        if (next_tombstone <= row) {
          next_tombstone = row + 1;
          while (next_tombstone < batch.num_rows() && !tombstones->Value(next_tombstone)) ++next_tombstone;
        }
        const int64_t run = labels.same_rows(row + 1, next_tombstone);
        if (run > 0) keep_run(row + 1, static_cast<size_t>(run));
        row += run;
        continue;
      }
    } else {
      not_kept(id);
      if (unkept.rows() > 0) unkept = PropertyColumns();
      unkept.begin_row();
    }
    const size_t at = into.rows() - 1;
    size_t j = 0;
    for (const auto& [p, col] : typed) {
      if (!col->IsNull(row)) {
        if (PropertyColumn* c = plain_cell_column(*col, p->data_type.kind(), into, p->name, j, at)) {
          append_plain_cell(*c, *col, row);
          continue;
        }
      }
      auto v = column_value_at(*col, row, p->data_type);
      if (!v) return std::unexpected(std::move(v).error());
      if (!*v) continue;
      PropertyColumn& c = into.column(p->name, j++);
      c.pad_to(at);
      c.append_value(**v);
    }
    if (!overflow || overflow->IsNull(row)) continue;
    const std::string_view text = overflow->GetView(row);
    switch (scan_overflow_json(text, into, scratch)) {
      case OverflowScan::Done:
        break;
      case OverflowScan::Repeated:
        return false;
      case OverflowScan::Declined: {
        auto map = properties_map_from_json(text);
        if (!map) return std::unexpected(std::move(map).error());
        if (!into.append_map(*map)) return false;
        break;
      }
    }
  }
  for (const auto& [p, col] : bulk) {
    PropertyColumn* c = nullptr;
    const arrow::Array& column = *col;
    auto append = [&](int64_t row, uint32_t slot, size_t n) {
      // Made at its first cell, as the row-by-row road makes it.
      if (!c) c = &props.column(p->name, SIZE_MAX);
      c->pad_to(slot);
      if (n == 1 || !append_plain_run(*c, column, row, n)) {
        for (size_t i = 0; i < n; ++i) append_plain_cell(*c, column, row + static_cast<int64_t>(i));
      }
    };
    const bool nulls = column.null_count() != 0;
    for (const Stretch& s : stretches) {
      if (!nulls) {
        append(s.row, s.slot, s.n);
        continue;
      }
      for (size_t i = 0; i < s.n;) {
        if (column.IsNull(s.row + static_cast<int64_t>(i))) {
          ++i;
          continue;
        }
        size_t end = i + 1;
        while (end < s.n && !column.IsNull(s.row + static_cast<int64_t>(end))) ++end;
        append(s.row + static_cast<int64_t>(i), s.slot + static_cast<uint32_t>(i), end - i);
        i = end;
      }
    }
  }
  return true;
}

}  // namespace velk::node_sst
