#include "storage/sst/nodes/node_batch_builder.h"

#include <arrow/api.h>
#include <arrow/array/concatenate.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/env.h"
#include "core/json_writer.h"
#include "core/quantize.h"
#include "core/runtime/runtime.h"
#include "storage/record/write_record.h"
#include "storage/sst/nodes/node_sst_format.h"

namespace velk {

namespace {

// A converted property cell, held until the row is known to fit the batch.
// Text and bytes point into the decoded record or into `owned`.
using Cell = std::variant<std::monostate, bool, int32_t, int64_t, float, double, std::string_view,
                          const std::vector<float>*>;

// True when the column keeps its data behind 32-bit offsets.
bool offset32(DataTypeKind k) {
  return k == DataTypeKind::Utf8 || k == DataTypeKind::Binary || k == DataTypeKind::Json;
}

std::string_view view_of(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The declared column's form of a value; monostate when the column refuses
// it (the value then goes to the overflow text).
Cell convert(const DataType& type, const Value& v, std::string& owned) {
  switch (type.kind()) {
    case DataTypeKind::Bool:
      if (auto* b = v.as_bool()) return *b;
      break;
    case DataTypeKind::Int32:
      if (auto* i = v.as_i64(); i && *i >= INT32_MIN && *i <= INT32_MAX) return static_cast<int32_t>(*i);
      break;
    case DataTypeKind::Int64:
      if (auto* i = v.as_i64()) return *i;
      break;
    case DataTypeKind::Float32:
      if (auto* d = v.as_f64()) {
        const float f = static_cast<float>(*d);
        if (std::isinf(f) && std::isfinite(*d)) break;  // overflows Float32
        return f;
      }
      break;
    case DataTypeKind::Float64:
      if (auto* d = v.as_f64()) return *d;
      break;
    case DataTypeKind::Utf8:
    case DataTypeKind::LargeUtf8:
      if (auto* s = v.as_str()) return std::string_view(*s);
      break;
    case DataTypeKind::Binary:
      if (auto* b = v.as_bytes()) return view_of(*b);
      break;
    case DataTypeKind::Date32:
      if (auto* d = v.as_date()) return d->days;
      if (auto* i = v.as_i64(); i && *i >= INT32_MIN && *i <= INT32_MAX) return static_cast<int32_t>(*i);
      break;
    case DataTypeKind::TimestampMicrosUtc:
      if (auto* t = v.as_datetime()) return t->micros;
      if (auto* i = v.as_i64()) return *i;
      break;
    case DataTypeKind::FloatVector:
      if (auto* f = v.as_vec(); f && f->size() == type.dim()) return f;
      break;
    case DataTypeKind::Int8Vector: {
      VecI8 q;
      const VecI8* src = v.as_vec_i8();
      if (src && src->codes.size() != type.dim()) break;
      if (!src) {
        auto* f = v.as_vec();
        if (!f || f->size() != type.dim()) break;
        q = quantize_int8(*f);
        src = &q;
      }
      owned.resize(4 + src->codes.size());
      const uint32_t bits = std::bit_cast<uint32_t>(src->scale);
      for (int i = 0; i < 4; ++i) owned[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
      std::memcpy(owned.data() + 4, src->codes.data(), src->codes.size());
      return std::string_view(owned);
    }
    case DataTypeKind::Json:
      owned.clear();
      v.to_json(owned);
      return std::string_view(owned);
  }
  return std::monostate{};
}

arrow::Status append_cell(arrow::ArrayBuilder& b, const DataType& type, const Cell& c,
                          arrow::TypedBufferBuilder<bool>* vec_valid, arrow::FloatBuilder* vec_values) {
  if (type.kind() == DataTypeKind::FloatVector) {
    auto* f = std::get_if<const std::vector<float>*>(&c);
    ARROW_RETURN_NOT_OK(vec_valid->Append(f != nullptr));
    if (f) return vec_values->AppendValues((*f)->data(), static_cast<int64_t>((*f)->size()));
    return vec_values->AppendEmptyValues(type.dim());
  }
  if (std::holds_alternative<std::monostate>(c)) return b.AppendNull();
  switch (type.kind()) {
    case DataTypeKind::Bool: return static_cast<arrow::BooleanBuilder&>(b).Append(std::get<bool>(c));
    case DataTypeKind::Int32: return static_cast<arrow::Int32Builder&>(b).Append(std::get<int32_t>(c));
    case DataTypeKind::Int64: return static_cast<arrow::Int64Builder&>(b).Append(std::get<int64_t>(c));
    case DataTypeKind::Float32: return static_cast<arrow::FloatBuilder&>(b).Append(std::get<float>(c));
    case DataTypeKind::Float64: return static_cast<arrow::DoubleBuilder&>(b).Append(std::get<double>(c));
    case DataTypeKind::Utf8:
    case DataTypeKind::Json: return static_cast<arrow::StringBuilder&>(b).Append(std::get<std::string_view>(c));
    case DataTypeKind::LargeUtf8:
      return static_cast<arrow::LargeStringBuilder&>(b).Append(std::get<std::string_view>(c));
    case DataTypeKind::Binary: return static_cast<arrow::BinaryBuilder&>(b).Append(std::get<std::string_view>(c));
    case DataTypeKind::Date32: return static_cast<arrow::Date32Builder&>(b).Append(std::get<int32_t>(c));
    case DataTypeKind::TimestampMicrosUtc:
      return static_cast<arrow::TimestampBuilder&>(b).Append(std::get<int64_t>(c));
    case DataTypeKind::Int8Vector:
      return static_cast<arrow::FixedSizeBinaryBuilder&>(b).Append(std::get<std::string_view>(c));
    case DataTypeKind::FloatVector: break;
  }
  return arrow::Status::Invalid("unreachable column type");
}

// Object text of the entries, names escaped per RFC 8259, values tagged.
void append_overflow(std::string& out, const std::vector<const PropertyMap::Entry*>& entries) {
  out.clear();
  out += '{';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    json::write_str(entries[i]->first, out);
    out += ':';
    entries[i]->second.to_json(out);
  }
  out += '}';
}

// Column builders of one output batch.
struct Builders {
  const std::shared_ptr<arrow::Schema>& schema;
  const std::vector<PropertyDefRepr>& properties;
  arrow::MemoryPool* pool;
  arrow::FixedSizeBinaryBuilder node_id{arrow::fixed_size_binary(16), pool};
  arrow::BooleanBuilder tombstone{pool};
  std::shared_ptr<arrow::UInt32Builder> label_values = std::make_shared<arrow::UInt32Builder>(pool);
  arrow::ListBuilder labels;
  arrow::UInt64Builder lsn{pool};
  std::vector<std::unique_ptr<arrow::ArrayBuilder>> props;
  // FloatVector columns: validity and child values, assembled at the end.
  std::vector<std::unique_ptr<arrow::TypedBufferBuilder<bool>>> vec_valid;
  std::vector<std::unique_ptr<arrow::FloatBuilder>> vec_values;
  arrow::StringBuilder overflow{pool};
  arrow::UInt64Builder schema_version{pool};
  // Bytes held by each 32-bit-offset column; index props.size() is the
  // overflow column, props.size() + 1 the label id count.
  std::vector<uint64_t> used;
  int64_t rows = 0;

  // `text_bytes`, when given, holds each text or bytes column's data size
  // for these rows (taken as it is: a guess per row below it regrows).
  Builders(const std::shared_ptr<arrow::Schema>& s, const std::vector<PropertyDefRepr>& p, arrow::MemoryPool* mp,
           int64_t capacity, const std::vector<int64_t>* text_bytes = nullptr)
      : schema(s),
        properties(p),
        pool(mp),
        labels(mp, label_values, s->field(3)->type()),
        used(p.size() + 2, 0) {
    (void)node_id.Reserve(capacity);
    (void)tombstone.Reserve(capacity);
    (void)lsn.Reserve(capacity);
    (void)labels.Reserve(capacity);
    (void)label_values->Reserve(1024);
    (void)overflow.Reserve(capacity);
    (void)overflow.ReserveData(std::max<int64_t>(capacity, 1) * 32);
    (void)schema_version.Reserve(capacity);
    for (size_t i = 0; i < p.size(); ++i) {
      const DataType& t = p[i].data_type;
      const int64_t data_bytes = text_bytes && (*text_bytes)[i] >= 0
                                     ? (*text_bytes)[i]
                                     : std::max<int64_t>(capacity, 1) * (t.kind() == DataTypeKind::Json ? 64 : 32);
      vec_valid.emplace_back();
      vec_values.emplace_back();
      std::unique_ptr<arrow::ArrayBuilder> b;
      switch (t.kind()) {
        case DataTypeKind::Bool: b = std::make_unique<arrow::BooleanBuilder>(pool); break;
        case DataTypeKind::Int32: b = std::make_unique<arrow::Int32Builder>(pool); break;
        case DataTypeKind::Int64: b = std::make_unique<arrow::Int64Builder>(pool); break;
        case DataTypeKind::Float32: b = std::make_unique<arrow::FloatBuilder>(pool); break;
        case DataTypeKind::Float64: b = std::make_unique<arrow::DoubleBuilder>(pool); break;
        case DataTypeKind::Utf8:
        case DataTypeKind::Json: {
          auto s2 = std::make_unique<arrow::StringBuilder>(pool);
          (void)s2->ReserveData(data_bytes);
          b = std::move(s2);
          break;
        }
        case DataTypeKind::LargeUtf8: {
          auto s2 = std::make_unique<arrow::LargeStringBuilder>(pool);
          (void)s2->ReserveData(data_bytes);
          b = std::move(s2);
          break;
        }
        case DataTypeKind::Binary: {
          auto s2 = std::make_unique<arrow::BinaryBuilder>(pool);
          (void)s2->ReserveData(data_bytes);
          b = std::move(s2);
          break;
        }
        case DataTypeKind::Date32: b = std::make_unique<arrow::Date32Builder>(pool); break;
        case DataTypeKind::TimestampMicrosUtc:
          b = std::make_unique<arrow::TimestampBuilder>(s->field(4 + static_cast<int>(i))->type(),
                                                        pool);
          break;
        case DataTypeKind::FloatVector:
          vec_valid.back() = std::make_unique<arrow::TypedBufferBuilder<bool>>(pool);
          vec_values.back() = std::make_unique<arrow::FloatBuilder>(pool);
          (void)vec_valid.back()->Reserve(capacity);
          (void)vec_values.back()->Reserve(capacity * t.dim());
          break;
        case DataTypeKind::Int8Vector:
          b = std::make_unique<arrow::FixedSizeBinaryBuilder>(arrow::fixed_size_binary(static_cast<int32_t>(t.dim()) + 4), pool);
          break;
      }
      if (b) (void)b->Reserve(capacity);
      props.push_back(std::move(b));
    }
  }

  StorageResult<std::shared_ptr<arrow::RecordBatch>> finish() {
    arrow::ArrayVector arrays;
    auto fail = [](const arrow::Status& st) { return std::unexpected(StorageError::invariant(fmt::format("node batch build: {}", st.ToString()))); };
    auto take = [&](arrow::ArrayBuilder& b) -> arrow::Status {
      std::shared_ptr<arrow::Array> a;
      ARROW_RETURN_NOT_OK(b.Finish(&a));
      arrays.push_back(std::move(a));
      return arrow::Status::OK();
    };
    arrow::Status st = take(node_id);
    if (st.ok()) st = take(tombstone);
    if (st.ok()) st = take(lsn);
    if (st.ok()) st = take(labels);
    for (size_t i = 0; st.ok() && i < props.size(); ++i) {
      if (props[i]) {
        st = take(*props[i]);
        continue;
      }
      std::shared_ptr<arrow::Array> values;
      st = vec_values[i]->Finish(&values);
      if (!st.ok()) break;
      const int64_t nulls = vec_valid[i]->false_count();
      std::shared_ptr<arrow::Buffer> bitmap;
      st = vec_valid[i]->Finish(&bitmap);
      if (!st.ok()) break;
      arrays.push_back(std::make_shared<arrow::FixedSizeListArray>(schema->field(4 + static_cast<int>(i))->type(), rows,
                                                                   values, nulls ? bitmap : nullptr, nulls));
    }
    if (st.ok()) st = take(overflow);
    if (st.ok()) st = take(schema_version);
    if (!st.ok()) return fail(st);
    if (static_cast<int>(arrays.size()) != schema->num_fields()) {
      return fail(arrow::Status::Invalid("column count ", arrays.size(), " != schema fields ", schema->num_fields()));
    }
    for (int i = 0; i < schema->num_fields(); ++i) {
      const auto& f = schema->field(i);
      const auto& a = arrays[static_cast<size_t>(i)];
      if (a->length() != rows) return fail(arrow::Status::Invalid("column ", f->name(), " length mismatch"));
      if (!a->type()->Equals(*f->type(), true)) {
        return fail(arrow::Status::TypeError("column ", f->name(), " type ", a->type()->ToString(), " != ",
                                             f->type()->ToString()));
      }
      if (!f->nullable() && a->null_count() != 0) return fail(arrow::Status::Invalid("null in column ", f->name()));
    }
    return arrow::RecordBatch::Make(schema, rows, std::move(arrays));
  }
};

using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// The data bytes the text and bytes columns take for the decoded rows, so
// that their builders are sized once: grown a doubling at a time, long text
// was copied several times over into freshly faulted pages. -1 where it is
// not known (other types, or rows still to parse).
std::vector<int64_t> text_column_bytes(const std::vector<PropertyDefRepr>& properties, std::span<const NodeSstRow> rows,
                                       uint64_t offset_limit) {
  std::vector<int64_t> out(properties.size(), -1);
  std::vector<size_t> text;
  for (size_t i = 0; i < properties.size(); ++i) {
    const DataTypeKind k = properties[i].data_type.kind();
    if (k == DataTypeKind::Utf8 || k == DataTypeKind::LargeUtf8 || k == DataTypeKind::Binary) text.push_back(i);
  }
  if (text.empty()) return out;
  std::vector<uint64_t> sum(properties.size(), 0);
  for (const NodeSstRow& row : rows) {
    if (!row.payload) continue;
    if (!row.record) return out;
    for (size_t i : text) {
      const Value* v = row.record->properties.get(properties[i].name);
      if (!v) continue;
      // Only what the column takes (see convert); the rest overflows.
      if (properties[i].data_type.kind() == DataTypeKind::Binary) {
        if (const auto* b = v->as_bytes()) sum[i] += b->size();
      } else if (const std::string* s = v->as_str()) {
        sum[i] += s->size();
      }
    }
  }
  // A batch past the limit splits; its first part never holds more.
  for (size_t i : text) out[i] = static_cast<int64_t>(std::min<uint64_t>(sum[i], offset_limit));
  return out;
}

// `last_used`, when given, receives what the last batch holds in each
// 32-bit-offset column.
StorageResult<Batches> build_batches(const std::shared_ptr<arrow::Schema>& schema,
                                     const std::vector<PropertyDefRepr>& properties, std::span<const NodeSstRow> rows,
                                     uint64_t offset_limit, size_t declared_count, std::vector<uint64_t>* last_used,
                                     arrow::MemoryPool* pool) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  std::unordered_map<std::string_view, size_t> declared;
  for (size_t i = 0; i < properties.size(); ++i) declared.emplace(properties[i].name, i);
  const size_t n_props = properties.size();
  const std::vector<int64_t> text_bytes = text_column_bytes(properties, rows, offset_limit);
  auto builders = std::make_unique<Builders>(schema, properties, pool, static_cast<int64_t>(rows.size()), &text_bytes);

  std::vector<Cell> cells(n_props);
  std::vector<std::string> owned(n_props);
  std::vector<uint8_t> refused(n_props);
  std::vector<const PropertyMap::Entry*> overflow_entries;
  std::string overflow_text;
  overflow_text.reserve(128);
  std::string_view overflow;
  std::vector<uint64_t> adds(n_props + 2);
  // Each row's values are found by one walk of its (sorted) map beside the
  // columns in name order, rather than a search per column and a hash per
  // property; equal names keep the first column, as the map above does.
  // VELKDB_NODE_BATCH_MAP_SEARCH=1 searches the map per column.
  const bool map_search = env::switch_on("VELKDB_NODE_BATCH_MAP_SEARCH");
  std::vector<size_t> by_name(n_props);
  for (size_t i = 0; i < n_props; ++i) by_name[i] = i;
  std::stable_sort(by_name.begin(), by_name.end(),
                   [&](size_t a, size_t b) { return properties[a].name < properties[b].name; });
  std::vector<const Value*> found(n_props);
  constexpr size_t kNoColumn = SIZE_MAX;
  std::vector<size_t> column_of_entry;

  auto check = [](const arrow::Status& st) -> StorageResult<void> {
    if (st.ok()) return {};
    return std::unexpected(StorageError::invariant(fmt::format("node batch build: {}", st.ToString())));
  };

  for (const NodeSstRow& row : rows) {
    std::optional<NodeWriteRecord> parsed;
    const NodeWriteRecord* rec = row.payload ? row.record : nullptr;
    bool has_overflow = false;
    if (row.payload) {
      if (!rec) {
        auto r = NodeWriteRecord::from_json(*row.payload);
        if (!r) return std::unexpected(StorageError(std::move(r).error()));
        parsed = std::move(*r);
        rec = &*parsed;
      }
      const std::vector<PropertyMap::Entry>& entries = rec->properties.entries();
      if (!map_search) {
        column_of_entry.assign(entries.size(), kNoColumn);
        size_t at = 0;
        for (const size_t k : by_name) {
          const std::string& name = properties[k].name;
          while (at < entries.size() && entries[at].first < name) ++at;
          found[k] = at < entries.size() && entries[at].first == name ? &entries[at].second : nullptr;
          if (found[k] && column_of_entry[at] == kNoColumn) column_of_entry[at] = k;
        }
      }
      for (size_t i = 0; i < n_props; ++i) {
        cells[i] = std::monostate{};
        refused[i] = 0;
        const Value* v = map_search ? rec->properties.get(properties[i].name) : found[i];
        if (!v) continue;
        if (v->is_null()) {
          refused[i] = i >= declared_count;
          continue;
        }
        cells[i] = convert(properties[i].data_type, *v, owned[i]);
        refused[i] = std::holds_alternative<std::monostate>(cells[i]);
      }
      overflow_entries.clear();
      if (map_search) {
        for (const auto& e : rec->properties) {
          auto it = declared.find(e.first);
          if (it == declared.end() || refused[it->second]) overflow_entries.push_back(&e);
        }
      } else {
        for (size_t j = 0; j < entries.size(); ++j) {
          const size_t k = column_of_entry[j];
          if (k == kNoColumn || refused[k]) overflow_entries.push_back(&entries[j]);
        }
      }
      has_overflow = !overflow_entries.empty();
      // Every property overflows: the text is the whole map's, which the
      // caller may have written already.
      if (has_overflow && overflow_entries.size() == rec->properties.size() && !row.properties_json.empty()) {
        overflow = row.properties_json;
      } else if (has_overflow) {
        append_overflow(overflow_text, overflow_entries);
        overflow = overflow_text;
      }
    } else {
      std::fill(cells.begin(), cells.end(), Cell{});
    }

    // What this row adds to every 32-bit-offset column.
    std::fill(adds.begin(), adds.end(), 0);
    for (size_t i = 0; i < n_props; ++i) {
      if (offset32(properties[i].data_type.kind())) {
        if (auto* s = std::get_if<std::string_view>(&cells[i])) adds[i] = s->size();
      }
    }
    adds[n_props] = has_overflow ? overflow.size() : 0;
    adds[n_props + 1] = rec ? rec->labels.size() : 0;
    bool fits = true;
    for (size_t k = 0; k < adds.size(); ++k) {
      if (adds[k] > offset_limit) {
        return std::unexpected(StorageError::invariant(fmt::format(
            "node batch build: one row holds {} bytes in a column limited to {}", adds[k], offset_limit)));
      }
      if (builders->used[k] + adds[k] > offset_limit) fits = false;
    }
    if (!fits) {
      auto batch = builders->finish();
      if (!batch) return std::unexpected(std::move(batch).error());
      out.push_back(std::move(*batch));
      builders = std::make_unique<Builders>(schema, properties, pool, static_cast<int64_t>(rows.size()));
    }
    for (size_t k = 0; k < adds.size(); ++k) builders->used[k] += adds[k];

    Builders& b = *builders;
    auto id = row.node_id.bytes();
    if (!b.node_id.Append(id.data()).ok()) {
      return std::unexpected(StorageError::invariant("node_id append: builder refused the id"));
    }
    VELK_TRY(check(b.tombstone.Append(!rec)));
    VELK_TRY(check(b.lsn.Append(row.lsn)));
    VELK_TRY(check(b.labels.Append()));
    if (rec) VELK_TRY(check(b.label_values->AppendValues(rec->labels.data(), static_cast<int64_t>(rec->labels.size()))));
    for (size_t i = 0; i < n_props; ++i) {
      VELK_TRY(check(append_cell(b.props[i] ? *b.props[i] : static_cast<arrow::ArrayBuilder&>(*b.vec_values[i]),
                                 properties[i].data_type, cells[i], b.vec_valid[i].get(), b.vec_values[i].get())));
    }
    VELK_TRY(check(has_overflow ? b.overflow.Append(overflow) : b.overflow.AppendNull()));
    VELK_TRY(check(b.schema_version.Append(rec ? rec->schema_version : 0)));
    ++b.rows;
  }
  if (last_used) *last_used = builders->used;
  auto batch = builders->finish();
  if (!batch) return std::unexpected(std::move(batch).error());
  out.push_back(std::move(*batch));
  return out;
}

}  // namespace

StorageResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> build_node_record_batch(
    const std::shared_ptr<arrow::Schema>& schema, const std::vector<PropertyDefRepr>& properties,
    std::span<const NodeSstRow> rows, uint64_t offset_limit, size_t declared, arrow::MemoryPool* pool) {
  return build_batches(schema, properties, rows, offset_limit, declared, nullptr,
                       pool ? pool : arrow::default_memory_pool());
}

StorageResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> build_node_record_batch_in_slices(
    const std::shared_ptr<arrow::Schema>& schema, const std::vector<PropertyDefRepr>& properties,
    std::span<const NodeSstRow> rows, size_t slices, uint64_t offset_limit, size_t declared, arrow::MemoryPool* pool) {
  if (!pool) pool = arrow::default_memory_pool();
  slices = std::min(slices, rows.size());
  if (slices <= 1) return build_node_record_batch(schema, properties, rows, offset_limit, declared, pool);
  auto slice_begin = [&](size_t s) { return rows.size() * s / slices; };
  struct Slice {
    std::optional<StorageResult<Batches>> built;
    std::vector<uint64_t> used;
  };
  std::vector<Slice> built(slices);
  auto run_slice = [&](size_t s) {
    built[s].built.emplace(build_batches(schema, properties, rows.subspan(slice_begin(s), slice_begin(s + 1) - slice_begin(s)),
                                         offset_limit, declared, &built[s].used, pool));
  };
  const std::vector<bool> ran = runtime::run_slices(slices, run_slice);
  bool whole = std::find(ran.begin(), ran.end(), false) == ran.end();
  // Joined slices are the one batch a single pass builds only when no slice
  // failed or split and no column's total passes the limit (then no prefix
  // of the rows did either); anything else takes the single pass, which
  // meets the same failure or splits where it would.
  std::vector<uint64_t> total(properties.size() + 2, 0);
  for (size_t s = 0; whole && s < slices; ++s) {
    const Slice& slice = built[s];
    if (!slice.built || !*slice.built || (*slice.built)->size() != 1 || slice.used.size() != total.size()) {
      whole = false;
      break;
    }
    for (size_t k = 0; k < total.size(); ++k) {
      total[k] += slice.used[k];
      if (total[k] > offset_limit) whole = false;
    }
  }
  if (!whole) return build_node_record_batch(schema, properties, rows, offset_limit, declared, pool);
  arrow::ArrayVector columns;
  columns.reserve(static_cast<size_t>(schema->num_fields()));
  for (int c = 0; c < schema->num_fields(); ++c) {
    arrow::ArrayVector parts;
    parts.reserve(slices);
    for (const Slice& slice : built) parts.push_back((**slice.built).front()->column(c));
    auto joined = arrow::Concatenate(parts, pool);
    if (!joined.ok()) return build_node_record_batch(schema, properties, rows, offset_limit, declared, pool);
    columns.push_back(std::move(*joined));
  }
  return Batches{arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()), std::move(columns))};
}

}  // namespace velk
