#include "storage/sst/nodes/node_sst_stats.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <fmt/format.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/statistics.h>

#include <cmath>

#include "core/env.h"
#include "core/text.h"
#include "storage/sst/nodes/node_sst_format.h"
#include "storage/sst/nodes/node_sst_parquet.h"

namespace velk {

namespace node_sst {

namespace {

bool valid_utf8(std::string_view s);

using S = StatScalar;

bool finite(const PredicateValue& v) {
  if (auto* f = std::get_if<S::Float32>(&v.value)) return std::isfinite(f->value);
  if (auto* d = std::get_if<S::Float64>(&v.value)) return std::isfinite(d->value);
  return true;
}

}  // namespace

std::optional<PredicateValue> from_statistics(const parquet::Statistics& stats, const DataType& type, StatSide side) {
  if (!stats.HasMinMax()) return std::nullopt;
  const bool lo = side == StatSide::Min;
  using PT = parquet::Type;
  const auto pt = stats.physical_type();
  switch (type.kind()) {
    case DataTypeKind::Bool:
      if (pt != PT::BOOLEAN) return std::nullopt;
      {
        auto& s = static_cast<const parquet::BoolStatistics&>(stats);
        return S{S::Bool{lo ? s.min() : s.max()}};
      }
    case DataTypeKind::Int32:
    case DataTypeKind::Date32:
      if (pt != PT::INT32) return std::nullopt;
      {
        auto& s = static_cast<const parquet::Int32Statistics&>(stats);
        const int32_t v = lo ? s.min() : s.max();
        if (type.kind() == DataTypeKind::Date32) return S{S::Date32{v}};
        return S{S::Int32{v}};
      }
    case DataTypeKind::Int64:
    case DataTypeKind::TimestampMicrosUtc:
      if (pt != PT::INT64) return std::nullopt;
      {
        auto& s = static_cast<const parquet::Int64Statistics&>(stats);
        const int64_t v = lo ? s.min() : s.max();
        if (type.kind() == DataTypeKind::TimestampMicrosUtc) return S{S::TimestampMicrosUtc{v}};
        return S{S::Int64{v}};
      }
    case DataTypeKind::Float32:
      if (pt != PT::FLOAT) return std::nullopt;
      {
        auto& s = static_cast<const parquet::FloatStatistics&>(stats);
        return S{S::Float32{lo ? s.min() : s.max()}};
      }
    case DataTypeKind::Float64:
      if (pt != PT::DOUBLE) return std::nullopt;
      {
        auto& s = static_cast<const parquet::DoubleStatistics&>(stats);
        return S{S::Float64{lo ? s.min() : s.max()}};
      }
    case DataTypeKind::Utf8:
    case DataTypeKind::LargeUtf8:
    case DataTypeKind::Binary:
    case DataTypeKind::Json: {
      if (pt != PT::BYTE_ARRAY) return std::nullopt;
      auto& s = static_cast<const parquet::ByteArrayStatistics&>(stats);
      const parquet::ByteArray b = lo ? s.min() : s.max();
      std::string_view text(reinterpret_cast<const char*>(b.ptr), b.len);
      if (type.kind() == DataTypeKind::Binary || type.kind() == DataTypeKind::Json) {
        return S{S::Binary{ByteString(b.ptr, b.ptr + b.len)}};
      }
      if (!valid_utf8(text)) return std::nullopt;
      if (type.kind() == DataTypeKind::Utf8) return S{S::Utf8{std::string(text)}};
      return S{S::LargeUtf8{std::string(text)}};
    }
    default:
      return std::nullopt;
  }
}

std::shared_ptr<parquet::Statistics> chunk_statistics(const parquet::RowGroupMetaData& rg, int leaf) {
  auto chunk = rg.ColumnChunk(leaf);
  if (!chunk || !chunk->is_stats_set()) return nullptr;
  return chunk->statistics();
}

int leaf_by_name(const parquet::SchemaDescriptor& schema, std::string_view name) {
  for (int i = 0; i < schema.num_columns(); ++i) {
    if (schema.Column(i)->name() == name) return i;
  }
  return -1;
}

int leaf_by_top_name(const parquet::SchemaDescriptor& schema, std::string_view top) {
  for (int i = 0; i < schema.num_columns(); ++i) {
    auto path = schema.Column(i)->path()->ToDotVector();
    if (!path.empty() && path[0] == top) return i;
  }
  return -1;
}

std::shared_ptr<arrow::Buffer> arrow_buffer(const SharedBuffer& bytes) {
  // The buffer's parent keeps the bytes' owner alive for as long as Arrow
  // holds slices of it.
  struct Owned : arrow::Buffer {
    Owned(const SharedBuffer& b) : arrow::Buffer(b.data(), static_cast<int64_t>(b.size())), keep(b) {}
    SharedBuffer keep;
  };
  return std::make_shared<Owned>(bytes);
}

arrow::Status validate_metadata(const parquet::FileMetaData& metadata) {
  try {
    for (int g = 0; g < metadata.num_row_groups(); ++g) {
      auto rg = metadata.RowGroup(g);
      (void)rg->num_rows();
      for (int c = 0; c < rg->num_columns(); ++c) {
        auto chunk = rg->ColumnChunk(c);
        if (chunk->is_stats_set()) (void)chunk->statistics();
      }
    }
  } catch (const std::exception& e) {
    return arrow::Status::IOError(e.what());
  }
  return arrow::Status::OK();
}

arrow::Result<std::shared_ptr<parquet::FileMetaData>> read_metadata(const SharedBuffer& bytes) {
  std::shared_ptr<parquet::FileMetaData> md;
  try {
    auto source = std::make_shared<arrow::io::BufferReader>(arrow_buffer(bytes));
    md = parquet::ReadMetaData(source);
  } catch (const std::exception& e) {
    return arrow::Status::IOError(e.what());
  }
  ARROW_RETURN_NOT_OK(validate_metadata(*md));
  return md;
}

StorageError invariant(std::string_view prefix, const arrow::Status& st) {
  return StorageError::invariant(fmt::format("{}: {}", prefix, st.ToString()));
}

bool is_sketched(const DataType& type) {
  switch (type.kind()) {
    case DataTypeKind::FloatVector:
    case DataTypeKind::Int8Vector:
    case DataTypeKind::Json: return false;
    default: return true;
  }
}

StorageResult<std::vector<PropertyColumnStats>> column_stats(
    const std::vector<PropertyDefRepr>& properties, std::span<const uint8_t> file,
    const std::map<std::string, HllSketch, std::less<>>& sketches) {
  std::vector<PropertyColumnStats> out;
  if (properties.empty()) return out;
  auto md = read_metadata(SharedBuffer(nullptr, file));
  if (!md.ok()) return std::unexpected(invariant("parquet open for stats", md.status()));
  const parquet::FileMetaData& meta = **md;
  for (const PropertyDefRepr& p : properties) {
    PropertyColumnStats s;
    s.name = column_name(p.name);
    const int leaf = leaf_by_name(*meta.schema(), s.name);
    if (leaf >= 0) {
      bool no_min = false, no_max = false;
      for (int g = 0; g < meta.num_row_groups(); ++g) {
        auto rg = meta.RowGroup(g);
        auto st = chunk_statistics(*rg, leaf);
        if (!st) continue;
        if (st->HasNullCount()) {
          const uint64_t n = static_cast<uint64_t>(st->null_count());
          s.null_count = s.null_count > UINT64_MAX - n ? UINT64_MAX : s.null_count + n;
        }
        // A non-finite bound anywhere leaves that side absent for the whole
        // column: the finite bounds of the other groups would understate it.
        if (auto v = from_statistics(*st, p.data_type, StatSide::Min)) {
          if (!finite(*v)) no_min = true;
          else predicate_value::fold_min(s.min, *v);
        }
        if (auto v = from_statistics(*st, p.data_type, StatSide::Max)) {
          if (!finite(*v)) no_max = true;
          else predicate_value::fold_max(s.max, *v);
        }
      }
      if (no_min) s.min.reset();
      if (no_max) s.max.reset();
      if (auto it = sketches.find(s.name); it != sketches.end() && !it->second.is_empty()) {
        s.ndv_estimate = it->second.encode();
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

namespace {
bool valid_utf8(std::string_view s) { return text::is_valid_utf8(s); }
}  // namespace

}  // namespace node_sst

void HllSketch::update_from_batch(const std::vector<PropertyDefRepr>& properties,
                                  std::map<std::string, HllSketch, std::less<>>& sketches,
                                  const arrow::RecordBatch& batch) {
  for (const PropertyDefRepr& p : properties) {
    const std::string name = node_sst::column_name(p.name);
    auto it = sketches.find(name);
    if (it == sketches.end()) continue;
    const int idx = batch.schema()->GetFieldIndex(name);
    if (idx < 0) {
      // GetFieldIndex refuses duplicates; the first of that name counts.
      bool found = false;
      for (int i = 0; i < batch.num_columns() && !found; ++i) {
        if (batch.schema()->field(i)->name() == name) found = true;
      }
      if (!found) continue;
    }
    const arrow::Array& col = *batch.GetColumnByName(name);
    HllSketch& sk = it->second;
    auto feed = [&](auto make) {
      for (int64_t i = 0; i < col.length(); ++i) {
        if (col.IsNull(i)) continue;
        sk.register_update(HllSketch::value_hash(make(i)));
      }
    };
    using S = StatScalar;
    const auto id = col.type_id();
    switch (p.data_type.kind()) {
      case DataTypeKind::Bool:
        if (id == arrow::Type::BOOL) feed([&](int64_t i) { return S{S::Bool{static_cast<const arrow::BooleanArray&>(col).Value(i)}}; });
        break;
      case DataTypeKind::Int32:
        if (id == arrow::Type::INT32) feed([&](int64_t i) { return S{S::Int32{static_cast<const arrow::Int32Array&>(col).Value(i)}}; });
        break;
      case DataTypeKind::Date32:
        if (id == arrow::Type::DATE32) feed([&](int64_t i) { return S{S::Date32{static_cast<const arrow::Date32Array&>(col).Value(i)}}; });
        break;
      case DataTypeKind::Int64:
        if (id == arrow::Type::INT64) feed([&](int64_t i) { return S{S::Int64{static_cast<const arrow::Int64Array&>(col).Value(i)}}; });
        break;
      case DataTypeKind::TimestampMicrosUtc:
        if (id == arrow::Type::TIMESTAMP &&
            static_cast<const arrow::TimestampType&>(*col.type()).unit() == arrow::TimeUnit::MICRO) {
          feed([&](int64_t i) { return S{S::TimestampMicrosUtc{static_cast<const arrow::TimestampArray&>(col).Value(i)}}; });
        }
        break;
      case DataTypeKind::Float32:
        if (id == arrow::Type::FLOAT) feed([&](int64_t i) { return S{S::Float32{static_cast<const arrow::FloatArray&>(col).Value(i)}}; });
        break;
      case DataTypeKind::Float64:
        if (id == arrow::Type::DOUBLE) feed([&](int64_t i) { return S{S::Float64{static_cast<const arrow::DoubleArray&>(col).Value(i)}}; });
        break;
      case DataTypeKind::Utf8:
        if (id == arrow::Type::STRING) feed([&](int64_t i) { return S{S::Utf8{std::string(static_cast<const arrow::StringArray&>(col).GetView(i))}}; });
        break;
      case DataTypeKind::LargeUtf8:
        if (id == arrow::Type::LARGE_STRING) feed([&](int64_t i) { return S{S::LargeUtf8{std::string(static_cast<const arrow::LargeStringArray&>(col).GetView(i))}}; });
        break;
      case DataTypeKind::Binary:
        if (id == arrow::Type::BINARY) {
          feed([&](int64_t i) {
            auto v = static_cast<const arrow::BinaryArray&>(col).GetView(i);
            return S{S::Binary{ByteString(v.begin(), v.end())}};
          });
        }
        break;
      default:
        break;
    }
  }
}

bool LabelStatsAccumulator::map_lookup_from_env() { return env::switch_on("VELKDB_LABEL_STATS_MAP_LOOKUP"); }

void LabelStatsAccumulator::observe(std::span<const uint32_t> labels, const PropertyMap& properties) {
  size_t slot = 0;
  for (uint32_t label : labels) {
    ++label_counts[label];
    for (const auto& [name, value] : properties) {
      auto v = predicate_value::from_value(value);
      if (!v) continue;
      LabelPropertyAccumulator* found = nullptr;
      if (!map_lookup) {
        std::vector<RecentEntries::Slot>& slots = recent.slots;
        if (slot < slots.size() && slots[slot].label == label && slots[slot].name == name) {
          found = slots[slot].entry;
        } else {
          auto it = entries.try_emplace({label, name}).first;
          if (slot >= slots.size()) slots.resize(slot + 1);
          slots[slot] = RecentEntries::Slot{label, it->first.second, &it->second};
          found = &it->second;
        }
        ++slot;
      } else {
        found = &entries[{label, name}];
      }
      LabelPropertyAccumulator& e = *found;
      ++e.non_null_count;
      e.sketch.register_update(HllSketch::value_hash(*v));
      predicate_value::fold_min(e.min, *v);
      predicate_value::fold_max(e.max, *v);
    }
  }
}

std::vector<PerLabelPropertyStat> LabelStatsAccumulator::build_per_label(const std::vector<LabelDef>& schema_labels,
                                                                         const std::vector<std::string>& label_names) && {
  for (const auto& [label, count] : label_counts) {
    if (label >= label_names.size()) continue;
    for (const LabelDef& def : schema_labels) {
      if (def.name != label_names[label]) continue;
      for (const PropertyDefRepr& p : def.properties) entries.try_emplace({label, p.name});
      break;
    }
  }
  std::vector<PerLabelPropertyStat> out;
  out.reserve(entries.size());
  for (auto& [key, e] : entries) {
    PerLabelPropertyStat s;
    s.label_id = key.first;
    s.property = key.second;
    const uint64_t count = label_counts.contains(key.first) ? label_counts.at(key.first) : 0;
    s.null_count = count > e.non_null_count ? count - e.non_null_count : 0;
    s.min = std::move(e.min);
    s.max = std::move(e.max);
    if (!e.sketch.is_empty()) s.ndv_estimate = e.sketch.encode();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace velk
