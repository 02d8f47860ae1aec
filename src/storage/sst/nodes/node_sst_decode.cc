#include "storage/sst/nodes/node_sst_decode.h"

#include <arrow/api.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "core/env.h"
#include "core/env_version.h"
#include "core/json_reader.h"
#include "core/profile.h"
#include "storage/record/write_record.h"
#include "storage/sst/nodes/node_sst_format.h"
#include "storage/sst/nodes/node_sst_parquet.h"
#include "storage/sst/nodes/node_sst_reader.h"

namespace velk {

namespace {

StorageError inv(std::string_view msg) { return StorageError::invariant(msg); }

using node_sst::typed_column;

std::shared_ptr<arrow::Array> column_named(const arrow::RecordBatch& batch, std::string_view name) {
  return typed_column<arrow::Array>(batch, name);
}

NodeId id_at(const arrow::FixedSizeBinaryArray& ids, int64_t row) {
  return NodeId::from_bytes(std::span<const uint8_t, 16>(ids.GetValue(row), 16));
}

// The first row whose id is not below `id`. Node tables are written in
// ascending node_id order (the writer rejects anything else), so every
// decoded row group is sorted and a lookup need not scan it.
int64_t lower_bound_row(const arrow::FixedSizeBinaryArray& ids, const NodeId& id) {
  int64_t lo = 0;
  int64_t n = ids.length();
  const uint8_t* key = id.bytes().data();
  while (n > 0) {
    const int64_t half = n / 2;
    if (std::memcmp(ids.GetValue(lo + half), key, 16) < 0) {
      lo += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return lo;
}

bool id_at_row_is(const arrow::FixedSizeBinaryArray& ids, int64_t row, const NodeId& id) {
  return row < ids.length() && std::memcmp(ids.GetValue(row), id.bytes().data(), 16) == 0;
}

// The columns every decoder needs, found once per batch.
struct EngineColumns {
  std::shared_ptr<arrow::FixedSizeBinaryArray> ids;
  std::shared_ptr<arrow::BooleanArray> tombstones;
  std::shared_ptr<arrow::UInt64Array> lsns;
  std::shared_ptr<arrow::UInt64Array> versions;
  std::shared_ptr<arrow::StringArray> overflow;
};

StorageResult<EngineColumns> engine_columns(const arrow::RecordBatch& batch, bool need_overflow) {
  EngineColumns c;
  c.ids = typed_column<arrow::FixedSizeBinaryArray>(batch, node_sst::kNodeId);
  if (!c.ids) return std::unexpected(inv("node_id column missing"));
  c.tombstones = typed_column<arrow::BooleanArray>(batch, node_sst::kTombstone);
  if (!c.tombstones) return std::unexpected(inv("tombstone column missing"));
  c.lsns = typed_column<arrow::UInt64Array>(batch, node_sst::kLsn);
  if (!c.lsns) return std::unexpected(inv("lsn column missing"));
  c.overflow = typed_column<arrow::StringArray>(batch, node_sst::kOverflowJson);
  if (!c.overflow && need_overflow) return std::unexpected(inv("__overflow_json column missing"));
  c.versions = typed_column<arrow::UInt64Array>(batch, node_sst::kSchemaVersion);
  if (!c.versions) return std::unexpected(inv("__schema_version column missing"));
  return c;
}

// The __labels column of one batch. Rows mostly repeat the previous row's
// ids, so the last answer is kept and copied rather than rebuilt.
class LabelReader {
 public:
  explicit LabelReader(const arrow::RecordBatch& batch) {
    list_ = typed_column<arrow::ListArray>(batch, node_sst::kLabels);
    if (list_) values_ = std::dynamic_pointer_cast<arrow::UInt32Array>(list_->values());
  }

  const LabelSet& at(int64_t row, const LabelDict& names, std::string_view fallback) {
    ids_.clear();
    if (list_ && values_ && !list_->IsNull(row)) {
      const int64_t begin = list_->value_offset(row);
      const int64_t end = begin + list_->value_length(row);
      for (int64_t i = begin; i < end; ++i) {
        if (!values_->IsNull(i)) ids_.push_back(values_->Value(i));
      }
    }
    if (has_last_ && ids_ == last_ids_ && names_ == &names && fallback == last_fallback_) return last_;
    LabelSet out;
    if (ids_.empty()) {
      if (!fallback.empty()) out.emplace(fallback);
    } else {
      out = label_names_from_ids(ids_, names, fallback);
    }
    last_ids_ = ids_;
    last_ = std::move(out);
    names_ = &names;
    last_fallback_ = std::string(fallback);
    has_last_ = true;
    return last_;
  }

  // at() for a reader whose names and fallback never change; `same` tells
  // whether the row's label ids are those of the previous call's row.
  const LabelSet& at_fixed(int64_t row, const LabelDict& names, std::string_view fallback, bool& same) {
    same = false;
    if (has_last_) {
      int64_t begin = 0, end = 0;
      if (list_ && values_ && !list_->IsNull(row)) {
        begin = list_->value_offset(row);
        end = begin + list_->value_length(row);
      }
      size_t k = 0;
      same = true;
      for (int64_t i = begin; i < end && same; ++i) {
        if (values_->IsNull(i)) continue;
        same = k < last_ids_.size() && last_ids_[k] == values_->Value(i);
        ++k;
      }
      same = same && k == last_ids_.size();
      if (same) return last_;
    }
    return at(row, names, fallback);
  }

  // Rows from `row` on, before `end`, whose label ids are the last call's:
  // at_fixed would answer `same` for each of them.
  int64_t same_rows(int64_t row, int64_t end) const {
    if (!has_last_) return 0;
    if (!list_ || !values_) return last_ids_.empty() ? end - row : 0;
    const int64_t from = row;
    if (values_->null_count() == 0 && list_->null_count() == 0) {
      // Batches mostly hold one label set: offsets and ids are compared
      // directly, without the per-row null tests.
      const int32_t* offsets = list_->raw_value_offsets();
      const uint32_t* ids = values_->raw_values();
      const int32_t want = static_cast<int32_t>(last_ids_.size());
      for (; row < end; ++row) {
        const int32_t begin = offsets[row];
        if (offsets[row + 1] - begin != want) break;
        if (want != 0 && std::memcmp(ids + begin, last_ids_.data(), last_ids_.size() * sizeof(uint32_t)) != 0) break;
      }
      return row - from;
    }
    for (; row < end; ++row) {
      size_t k = 0;
      bool same = true;
      if (!list_->IsNull(row)) {
        const int64_t begin = list_->value_offset(row);
        const int64_t stop = begin + list_->value_length(row);
        for (int64_t i = begin; i < stop && same; ++i) {
          if (values_->IsNull(i)) continue;
          same = k < last_ids_.size() && last_ids_[k] == values_->Value(i);
          ++k;
        }
      }
      if (!same || k != last_ids_.size()) break;
    }
    return row - from;
  }

 private:
  std::shared_ptr<arrow::ListArray> list_;
  std::shared_ptr<arrow::UInt32Array> values_;
  std::vector<uint32_t> ids_;
  std::vector<uint32_t> last_ids_;
  LabelSet last_;
  const LabelDict* names_ = nullptr;
  std::string last_fallback_;
  bool has_last_ = false;
};

}  // namespace

namespace node_sst {

struct BatchLabelNames::State {
  LabelReader reader;
  const LabelDict& names;
  std::string fallback;
};

BatchLabelNames::BatchLabelNames(const arrow::RecordBatch& batch, const LabelDict& names, std::string_view fallback)
    : state_(std::make_unique<State>(State{LabelReader(batch), names, std::string(fallback)})) {}

BatchLabelNames::~BatchLabelNames() = default;

const LabelSet& BatchLabelNames::at(int64_t row) { return state_->reader.at(row, state_->names, state_->fallback); }

const LabelSet& BatchLabelNames::at(int64_t row, bool& same) {
  return state_->reader.at_fixed(row, state_->names, state_->fallback, same);
}

int64_t BatchLabelNames::same_rows(int64_t row, int64_t end) const { return state_->reader.same_rows(row, end); }

}  // namespace node_sst

namespace {

// A row's overflow properties: only the names in `only` when given, the
// values of the others skipped without being built. Each value built is
// counted in the profiling registry when it is on.
StorageResult<PropertyMap> overflow_properties(std::string_view text, const std::vector<std::string>* only) {
  json::Reader r(text);
  auto m = only ? PropertyMap::from_json(r, std::span<const std::string>(*only)) : PropertyMap::from_json(r);
  if (!m) return std::unexpected(StorageError(std::move(m).error()));
  if (auto end = r.finish(); !end) return std::unexpected(StorageError(std::move(end).error()));
  if (profile::dump_enabled()) {
    for (size_t i = 0; i < m->size(); ++i) profile::record("node_sst::overflow_property_decoded", 0);
  }
  return std::move(*m);
}

// The wanted names as the overflow reader takes them; none for every name.
std::optional<std::vector<std::string>> only_names(const std::optional<std::set<std::string, std::less<>>>& wanted) {
  if (!wanted) return std::nullopt;
  return std::vector<std::string>(wanted->begin(), wanted->end());
}

}  // namespace

StorageResult<PropertyMap> properties_map_from_json(std::string_view text) {
  json::Reader r(text);
  auto m = PropertyMap::from_json(r);
  if (!m) return std::unexpected(StorageError(std::move(m).error()));
  if (auto end = r.finish(); !end) return std::unexpected(StorageError(std::move(end).error()));
  return std::move(*m);
}

StorageResult<Value> property_value_from_json(std::string_view text) {
  json::Reader r(text);
  auto v = Value::from_json(r);
  if (!v) return std::unexpected(StorageError(std::move(v).error()));
  if (auto end = r.finish(); !end) return std::unexpected(StorageError(std::move(end).error()));
  return std::move(*v);
}

void merge_overflow_properties(PropertyMap& properties, PropertyMap overflow) {
  if (properties.empty()) {
    properties = std::move(overflow);
    return;
  }
  for (const auto& [name, value] : overflow) properties.insert(name, value);
}

StorageResult<PropertyMap> properties_from_json_text(std::optional<std::string_view> overflow,
                                                     std::span<const EdgePropertyColumn> columns, size_t row) {
  PropertyMap props;
  if (overflow) props = VELK_TRY(properties_map_from_json(*overflow));
  for (const EdgePropertyColumn& c : columns) {
    if (row >= c.cells.size() || !c.cells[row]) continue;
    auto v = property_value_from_json(*c.cells[row]);
    if (!v) {
      const auto* je = v.error().get_if<json::JsonError>();
      return std::unexpected(inv(fmt::format("edge declared property '{}' decode at idx {}: {}", c.name, row,
                                             je ? je->to_string() : v.error().to_string())));
    }
    props.insert(c.name, std::move(*v));
  }
  return props;
}

namespace node_sst {

StorageResult<PropertyMap> decode_row_properties(const arrow::RecordBatch& batch, int64_t row,
                                             const std::vector<PropertyDefRepr>& properties,
                                             const arrow::StringArray* overflow) {
  return RowPropertyColumns(batch, properties, overflow).decode(row);
}

RowPropertyColumns::RowPropertyColumns(const arrow::RecordBatch& batch, const std::vector<PropertyDefRepr>& properties,
                                       const arrow::StringArray* overflow)
    : overflow_(overflow) {
  const auto undeclared = undeclared_batch_columns(batch, properties);
  columns_.reserve(properties.size() + undeclared.size());
  for (const PropertyDefRepr& p : properties) {
    // The batch holds its columns: a borrowed pointer is enough.
    columns_.push_back(Column{p.name, p.data_type, column_named(batch, node_sst::column_name(p.name)).get()});
  }
  for (const auto& [p, col] : undeclared) columns_.push_back(Column{p.name, p.data_type, col.get()});
  // VELKDB_NODE_CELLS_BY_TYPE=1 reads every cell through column_value_at.
  if (env::per_environment([] { return env::switch_on("VELKDB_NODE_CELLS_BY_TYPE"); })) return;
  for (Column& c : columns_) {
    if (!c.array) continue;
    const arrow::Type::type id = c.array->type_id();
    switch (c.type.kind()) {
      case DataTypeKind::Bool: c.direct = id == arrow::Type::BOOL ? Direct::kBool : Direct::kNo; break;
      case DataTypeKind::Int64: c.direct = id == arrow::Type::INT64 ? Direct::kI64 : Direct::kNo; break;
      case DataTypeKind::Float64: c.direct = id == arrow::Type::DOUBLE ? Direct::kF64 : Direct::kNo; break;
      case DataTypeKind::Utf8: c.direct = id == arrow::Type::STRING ? Direct::kStr : Direct::kNo; break;
      default: break;
    }
    c.validity = c.array->null_bitmap_data();
    c.offset = c.array->offset();
  }
}

StorageResult<PropertyMap> RowPropertyColumns::decode(int64_t row) const {
  std::vector<PropertyMap::Entry> entries;
  entries.reserve(columns_.size());
  for (const Column& c : columns_) {
    if (!c.array) return std::unexpected(inv(fmt::format("missing column {}", node_sst::column_name(c.name))));
    if (c.direct != Direct::kNo) {
      if (c.validity ? !arrow::bit_util::GetBit(c.validity, c.offset + row) : c.array->IsNull(row)) continue;
      switch (c.direct) {
        case Direct::kBool:
          entries.emplace_back(c.name, Value::boolean(static_cast<const arrow::BooleanArray*>(c.array)->Value(row)));
          break;
        case Direct::kI64:
          entries.emplace_back(c.name, Value::i64(static_cast<const arrow::Int64Array*>(c.array)->Value(row)));
          break;
        case Direct::kF64:
          entries.emplace_back(c.name, Value::f64(static_cast<const arrow::DoubleArray*>(c.array)->Value(row)));
          break;
        default:
          entries.emplace_back(
              c.name, Value::str(std::string(static_cast<const arrow::StringArray*>(c.array)->GetView(row))));
          break;
      }
      continue;
    }
    auto v = node_sst::column_value_at(*c.array, row, c.type);
    if (!v) return std::unexpected(std::move(v).error());
    if (*v) entries.emplace_back(c.name, std::move(**v));
  }
  PropertyMap props = PropertyMap::from_entries(std::move(entries));
  if (overflow_ && !overflow_->IsNull(row)) {
    auto extra = properties_map_from_json(overflow_->GetView(row));
    if (!extra) return std::unexpected(std::move(extra).error());
    merge_overflow_properties(props, std::move(*extra));
  }
  return props;
}

std::vector<std::pair<PropertyDefRepr, std::shared_ptr<arrow::Array>>> undeclared_batch_columns(
    const arrow::RecordBatch& batch, const std::vector<PropertyDefRepr>& declared) {
  std::vector<std::pair<PropertyDefRepr, std::shared_ptr<arrow::Array>>> out;
  const auto& fields = batch.schema()->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i]->name();
    if (!name.starts_with(kUndeclaredPrefix)) continue;
    const std::string_view property = std::string_view(name).substr(kUndeclaredPrefix.size());
    bool known = false;
    for (const PropertyDefRepr& p : declared) known |= p.name == property;
    for (const auto& u : out) known |= u.first.name == property;
    if (known) continue;
    for (DataTypeKind kind : {DataTypeKind::Bool, DataTypeKind::Int64, DataTypeKind::Float64, DataTypeKind::Utf8}) {
      if (!property_arrow_type(kind)->Equals(*fields[i]->type(), false)) continue;
      PropertyDefRepr def;
      def.name = std::string(property);
      def.data_type = kind;
      def.nullable = true;
      out.emplace_back(std::move(def), batch.column(static_cast<int>(i)));
      break;
    }
  }
  return out;
}

StorageResult<std::optional<Value>> column_value_at(const arrow::Array& column, int64_t row, const DataType& type) {
  if (column.IsNull(row)) return std::optional<Value>();
  const auto id = column.type_id();
  auto want = [&](bool ok, const char* text) -> StorageResult<void> {
    if (ok) return {};
    return std::unexpected(inv(text));
  };
  switch (type.kind()) {
    case DataTypeKind::Bool:
      VELK_TRY(want(id == arrow::Type::BOOL, "expected BooleanArray"));
      return Value::boolean(static_cast<const arrow::BooleanArray&>(column).Value(row));
    case DataTypeKind::Int32:
      VELK_TRY(want(id == arrow::Type::INT32, "expected Int32Array"));
      return Value::i64(static_cast<const arrow::Int32Array&>(column).Value(row));
    case DataTypeKind::Int64:
      VELK_TRY(want(id == arrow::Type::INT64, "expected Int64Array"));
      return Value::i64(static_cast<const arrow::Int64Array&>(column).Value(row));
    case DataTypeKind::Float32:
      VELK_TRY(want(id == arrow::Type::FLOAT, "expected Float32Array"));
      return Value::f64(static_cast<const arrow::FloatArray&>(column).Value(row));
    case DataTypeKind::Float64:
      VELK_TRY(want(id == arrow::Type::DOUBLE, "expected Float64Array"));
      return Value::f64(static_cast<const arrow::DoubleArray&>(column).Value(row));
    case DataTypeKind::Utf8:
      VELK_TRY(want(id == arrow::Type::STRING, "expected StringArray"));
      return Value::str(std::string(static_cast<const arrow::StringArray&>(column).GetView(row)));
    case DataTypeKind::LargeUtf8:
      VELK_TRY(want(id == arrow::Type::LARGE_STRING, "expected LargeStringArray"));
      return Value::str(std::string(static_cast<const arrow::LargeStringArray&>(column).GetView(row)));
    case DataTypeKind::Binary: {
      VELK_TRY(want(id == arrow::Type::BINARY, "expected BinaryArray"));
      auto v = static_cast<const arrow::BinaryArray&>(column).GetView(row);
      return Value::bytes(Value::Bytes(v.begin(), v.end()));
    }
    case DataTypeKind::Date32:
      VELK_TRY(want(id == arrow::Type::DATE32, "expected Date32Array"));
      return Value::date(static_cast<const arrow::Date32Array&>(column).Value(row));
    case DataTypeKind::TimestampMicrosUtc:
      VELK_TRY(want(id == arrow::Type::TIMESTAMP &&
                        static_cast<const arrow::TimestampType&>(*column.type()).unit() == arrow::TimeUnit::MICRO,
                    "expected TimestampMicrosecondArray"));
      return Value::datetime(static_cast<const arrow::TimestampArray&>(column).Value(row));
    case DataTypeKind::FloatVector: {
      VELK_TRY(want(id == arrow::Type::FIXED_SIZE_LIST, "expected FixedSizeListArray"));
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(column);
      VELK_TRY(want(list.values()->type_id() == arrow::Type::FLOAT, "expected inner Float32Array"));
      const auto& values = static_cast<const arrow::FloatArray&>(*list.values());
      const int64_t n = list.value_length(row);
      if (n != static_cast<int64_t>(type.dim())) {
        return std::unexpected(inv(fmt::format("FloatVector dim mismatch: expected {}, got {}", type.dim(), n)));
      }
      const float* p = values.raw_values() + list.value_offset(row);
      return Value::vec(std::vector<float>(p, p + n));
    }
    case DataTypeKind::Int8Vector: {
      VELK_TRY(want(id == arrow::Type::FIXED_SIZE_BINARY, "expected FixedSizeBinaryArray"));
      const auto& a = static_cast<const arrow::FixedSizeBinaryArray&>(column);
      const int64_t width = a.byte_width();
      if (width != static_cast<int64_t>(type.dim()) + 4) {
        return std::unexpected(
            inv(fmt::format("Int8Vector byte width mismatch: expected {}, got {}", uint64_t{type.dim()} + 4, width)));
      }
      const uint8_t* p = a.GetValue(row);
      uint32_t bits = 0;
      for (int i = 0; i < 4; ++i) bits |= uint32_t{p[i]} << (8 * i);
      std::vector<int8_t> codes(p + 4, p + width);
      return Value::vec_i8(std::move(codes), std::bit_cast<float>(bits));
    }
    case DataTypeKind::Json: {
      VELK_TRY(want(id == arrow::Type::STRING, "expected StringArray for Json"));
      auto v = property_value_from_json(static_cast<const arrow::StringArray&>(column).GetView(row));
      if (!v) return std::unexpected(std::move(v).error());
      return std::optional<Value>(std::move(*v));
    }
  }
  return std::unexpected(inv("unknown data type"));
}

LabelSet row_label_names(const arrow::RecordBatch& batch, int64_t row, const LabelDict& label_names,
                         std::string_view fallback) {
  return LabelReader(batch).at(row, label_names, fallback);
}

StorageResult<NodeSstLookup> decode_node_rows(const RecordBatches& batches, const std::vector<PropertyDefRepr>& properties,
                                              const NodeId& id, const LabelDict& label_names, std::string_view fallback,
                                              bool with_properties, bool engine_only) {
  VELK_ASSERT(!(engine_only && with_properties), "an engine-columns decode carries no properties");
  // A row group comes in many small batches: in ascending ids only the first
  // batch whose last id is not below `id` may hold it, found by the last id
  // of a few batches rather than by a search in each.
  size_t first = 0;
  size_t end = batches.size();
  if (batches.size() > 2 && std::none_of(batches.begin(), batches.end(),
                                         [](const auto& b) { return b->num_rows() == 0; })) {
    size_t lo = 0, n = batches.size();
    while (n > 0) {
      const size_t half = n / 2;
      const arrow::RecordBatch& batch = *batches[lo + half];
      auto ids = typed_column<arrow::FixedSizeBinaryArray>(batch, kNodeId);
      if (!ids) return std::unexpected(inv("node_id column missing"));
      if (ids->byte_width() != 16) return std::unexpected(inv("node_id row length != 16"));
      if (std::memcmp(ids->GetValue(batch.num_rows() - 1), id.bytes().data(), 16) < 0) {
        lo += half + 1;
        n -= half + 1;
      } else {
        n = half;
      }
    }
    first = lo;
    end = std::min(end, first + 1);
  }
  for (size_t b = first; b < end; ++b) {
    const auto& batch = batches[b];
    auto ids = typed_column<arrow::FixedSizeBinaryArray>(*batch, kNodeId);
    if (!ids) return std::unexpected(inv("node_id column missing"));
    if (ids->byte_width() != 16 && batch->num_rows() > 0) return std::unexpected(inv("node_id row length != 16"));
    if (batch->num_rows() == 0) continue;
    const int64_t row = lower_bound_row(*ids, id);
    if (!id_at_row_is(*ids, row, id)) continue;
    auto tombstones = typed_column<arrow::BooleanArray>(*batch, kTombstone);
    if (!tombstones) return std::unexpected(inv("tombstone column missing"));
    auto lsns = typed_column<arrow::UInt64Array>(*batch, kLsn);
    if (!lsns) return std::unexpected(inv("lsn column missing"));
    const uint64_t lsn = lsns->Value(row);
    if (tombstones->Value(row)) return NodeSstLookup::tombstone(lsn);
    StorageResult<PropertyMap> props = PropertyMap{};
    if (!engine_only) {
      // Typed columns are checked before the overflow column.
      for (const PropertyDefRepr& p : properties) {
        if (!column_named(*batch, column_name(p.name))) {
          return std::unexpected(inv(fmt::format("missing column {}", column_name(p.name))));
        }
      }
      auto overflow = typed_column<arrow::StringArray>(*batch, kOverflowJson);
      if (!overflow) return std::unexpected(inv("__overflow_json column missing"));
      if (with_properties) props = node_sst::decode_row_properties(*batch, row, properties, overflow.get());
    }
    if (!props) return std::unexpected(std::move(props).error());
    auto versions = typed_column<arrow::UInt64Array>(*batch, kSchemaVersion);
    if (!versions) return std::unexpected(inv("__schema_version column missing"));
    return NodeSstLookup::live(StoredNode{id, row_label_names(*batch, row, label_names, fallback), std::move(*props),
                                          lsn, versions->Value(row)});
  }
  return NodeSstLookup::absent();
}

StorageResult<NodeSstLookup> lookup_rows_by_id(const SharedBuffer& bytes, const std::vector<PropertyDefRepr>& properties,
                                               const NodeId& id, const LabelDict& label_names, std::string_view fallback) {
  auto md = read_metadata(bytes);
  if (!md.ok()) return std::unexpected(invariant("parquet open", md.status()));
  auto groups = candidate_row_groups(**md, std::span<const NodeId>(&id, 1));
  if (!groups) return std::unexpected(std::move(groups).error());
  if (groups->empty()) return NodeSstLookup::absent();
  auto batches = read_row_groups_whole(bytes, *md, *groups, "parquet build", "parquet read");
  if (!batches) return std::unexpected(std::move(batches).error());
  return decode_node_rows(*batches, properties, id, label_names, fallback);
}

StorageResult<void> decode_batch_for_lookup(const RecordBatches& batches, const std::vector<PropertyDefRepr>& properties,
                                            const LabelDict& label_names, std::string_view fallback,
                                            const std::unordered_set<NodeId>& wanted, BatchLookupMap& result) {
  for (const auto& batch : batches) {
    auto cols = engine_columns(*batch, true);
    if (!cols) return std::unexpected(std::move(cols).error());
    if (cols->ids->byte_width() != 16 && batch->num_rows() > 0) return std::unexpected(inv("node_id row length != 16"));
    LabelReader labels(*batch);
    auto visit = [&](int64_t row, const NodeId& id) -> StorageResult<void> {
      const uint64_t lsn = cols->lsns->Value(row);
      auto it = result.find(id);
      if (it != result.end() && it->second.lsn >= lsn) return {};
      BatchLookupEntry entry{lsn, false, {}};
      if (!cols->tombstones->Value(row)) {
        auto props = node_sst::decode_row_properties(*batch, row, properties, cols->overflow.get());
        if (!props) return std::unexpected(std::move(props).error());
        entry.live = true;
        entry.node = StoredNode{id, labels.at(row, label_names, fallback), std::move(*props), lsn,
                                cols->versions->Value(row)};
      }
      result.insert_or_assign(id, std::move(entry));
      return {};
    };
    const int64_t rows = batch->num_rows();
    // A few ids are searched for; many are matched in one pass.
    if (rows > 0 && wanted.size() < static_cast<uint64_t>(rows) / 16) {
      for (const NodeId& id : wanted) {
        for (int64_t row = lower_bound_row(*cols->ids, id); id_at_row_is(*cols->ids, row, id); ++row) {
          VELK_TRY(visit(row, id));
        }
      }
      continue;
    }
    for (int64_t row = 0; row < rows; ++row) {
      const NodeId id = id_at(*cols->ids, row);
      if (!wanted.contains(id)) continue;
      VELK_TRY(visit(row, id));
    }
  }
  return {};
}

StorageResult<StoredNode> row_to_node_record(const NodeId& id, uint64_t lsn, std::string_view payload,
                                             const LabelDict& label_names, std::string_view fallback) {
  auto rec = NodeWriteRecord::from_json(payload);
  if (!rec) return std::unexpected(StorageError(std::move(rec).error()));
  return StoredNode{id, label_names_from_ids(rec->labels, label_names, fallback), std::move(rec->properties), lsn,
                    rec->schema_version};
}

StorageResult<void> decode_batch_versions(const arrow::RecordBatch& batch, const std::vector<PropertyDefRepr>& properties,
                                          const std::optional<std::set<std::string, std::less<>>>& wanted,
                                          const LabelDict& label_names, std::string_view fallback,
                                          std::vector<std::pair<NodeId, NodeVersion>>& out) {
  auto cols = engine_columns(batch, false);
  if (!cols) return std::unexpected(std::move(cols).error());
  if (cols->ids->byte_width() != 16 && batch.num_rows() > 0) return std::unexpected(inv("node_id row length != 16"));
  std::vector<std::pair<const PropertyDefRepr*, std::shared_ptr<arrow::Array>>> typed;
  for (const PropertyDefRepr& p : properties) {
    if (wanted && !wanted->contains(p.name)) continue;
    if (auto col = column_named(batch, column_name(p.name))) typed.emplace_back(&p, std::move(col));
  }
  const auto undeclared = undeclared_batch_columns(batch, properties);
  for (const auto& [p, col] : undeclared) {
    if (!wanted || wanted->contains(p.name)) typed.emplace_back(&p, col);
  }
  const bool read_overflow = cols->overflow && (!wanted || !wanted->empty());
  const auto only = only_names(wanted);
  LabelReader labels(batch);
  out.reserve(out.size() + static_cast<size_t>(batch.num_rows()));
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    const NodeId id = id_at(*cols->ids, row);
    const uint64_t lsn = cols->lsns->Value(row);
    if (cols->tombstones->Value(row)) {
      out.emplace_back(id, NodeVersion{lsn, std::nullopt});
      continue;
    }
    std::vector<PropertyMap::Entry> entries;
    entries.reserve(typed.size());
    for (const auto& [p, col] : typed) {
      auto v = column_value_at(*col, row, p->data_type);
      if (!v) return std::unexpected(std::move(v).error());
      if (*v) entries.emplace_back(p->name, std::move(**v));
    }
    PropertyMap props = PropertyMap::from_entries(std::move(entries));
    if (read_overflow && !cols->overflow->IsNull(row)) {
      auto extra = overflow_properties(cols->overflow->GetView(row), only ? &*only : nullptr);
      if (!extra) return std::unexpected(std::move(extra).error());
      if (wanted) {
        move_wanted_properties(std::move(*extra), *wanted, props);
      } else {
        merge_overflow_properties(props, std::move(*extra));
      }
    }
    out.emplace_back(id, NodeVersion{lsn, StoredNode{id, labels.at(row, label_names, fallback), std::move(props), lsn,
                                                     cols->versions->Value(row)}});
  }
  return {};
}

StorageResult<uint64_t> scan_batch_filtered(const arrow::RecordBatch& batch, const NodeScanRequest& req,
                                            std::vector<StoredNode>& out) {
  auto cols = engine_columns(batch, false);
  if (!cols) return std::unexpected(std::move(cols).error());
  static const LabelDict kNoNames;
  const LabelDict& names = req.label_names ? *req.label_names : kNoNames;
  // Property columns found once for the batch, in declaration order.
  std::vector<std::pair<const PropertyDefRepr*, std::shared_ptr<arrow::Array>>> typed;
  for (const PropertyDefRepr& p : req.properties) {
    if (req.decode_names && !req.decode_names->contains(p.name)) continue;
    if (auto col = column_named(batch, column_name(p.name))) typed.emplace_back(&p, std::move(col));
  }
  const auto undeclared = undeclared_batch_columns(batch, req.properties);
  for (const auto& [p, col] : undeclared) {
    if (!req.decode_names || req.decode_names->contains(p.name)) typed.emplace_back(&p, col);
  }
  // In name order, so each row's map is built by appending.
  std::stable_sort(typed.begin(), typed.end(), [](const auto& a, const auto& b) { return a.first->name < b.first->name; });
  const bool read_overflow = cols->overflow && (!req.decode_names || !req.decode_names->empty());
  const auto only = only_names(req.decode_names);
  LabelReader label_reader(batch);
  uint64_t visited = 0;
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    if (out.size() >= req.row_limit) break;
    if (visited != UINT64_MAX) ++visited;
    if (cols->tombstones->Value(row)) continue;
    LabelSet labels = label_reader.at(row, names, req.label);
    if (req.required_label && !labels.contains(*req.required_label)) continue;
    if (cols->ids->byte_width() != 16) return std::unexpected(inv("node_id row length != 16"));
    PropertyMap props;
    props.reserve(typed.size());
    for (const auto& [p, col] : typed) {
      auto v = column_value_at(*col, row, p->data_type);
      if (!v) return std::unexpected(std::move(v).error());
      if (*v) props.insert(p->name, std::move(**v));
    }
    if (read_overflow && !cols->overflow->IsNull(row)) {
      auto extra = overflow_properties(cols->overflow->GetView(row), only ? &*only : nullptr);
      if (!extra) return std::unexpected(std::move(extra).error());
      if (req.decode_names) {
        move_wanted_properties(std::move(*extra), *req.decode_names, props);
      } else {
        merge_overflow_properties(props, std::move(*extra));
      }
    }
    if (!predicates::row_matches(props, req.predicates)) continue;
    if (req.output_names) retain_wanted_properties(props, *req.output_names);
    out.push_back(StoredNode{id_at(*cols->ids, row), std::move(labels), std::move(props), cols->lsns->Value(row),
                             cols->versions->Value(row)});
  }
  return visited;
}

}  // namespace node_sst

}  // namespace velk
