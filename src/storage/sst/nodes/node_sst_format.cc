#include "storage/sst/nodes/node_sst_format.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include "core/checksum.h"
#include "core/env.h"
#include "storage/store/paths.h"

namespace velk {

uint64_t node_sst_row_group_rows_from(const std::optional<std::string>& value) {
  const uint64_t v = env::u64_or(value, node_sst::kDefaultRowGroupRows);
  return v == 0 ? node_sst::kDefaultRowGroupRows : v;
}

uint64_t node_sst_row_group_rows() { return node_sst_row_group_rows_from(env::get("VELKDB_NODE_SST_ROW_GROUP_ROWS")); }

std::string node_id_short_hex(std::span<const uint8_t, 16> id) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}\u2026", id[0], id[1], id[2], id[3]);
}

namespace node_sst {

std::string column_name(std::string_view property) { return fmt::format("prop_{}", property); }

std::string undeclared_column_name(std::string_view property) { return fmt::format("__prop_{}", property); }

bool undeclared_column_type(DataTypeKind kind) {
  return kind == DataTypeKind::Bool || kind == DataTypeKind::Int64 || kind == DataTypeKind::Float64 ||
         kind == DataTypeKind::Utf8;
}

std::shared_ptr<arrow::DataType> property_arrow_type(const DataType& type) {
  switch (type.kind()) {
    case DataTypeKind::Bool: return arrow::boolean();
    case DataTypeKind::Int32: return arrow::int32();
    case DataTypeKind::Int64: return arrow::int64();
    case DataTypeKind::Float32: return arrow::float32();
    case DataTypeKind::Float64: return arrow::float64();
    case DataTypeKind::Utf8: return arrow::utf8();
    case DataTypeKind::LargeUtf8: return arrow::large_utf8();
    case DataTypeKind::Binary: return arrow::binary();
    case DataTypeKind::Date32: return arrow::date32();
    case DataTypeKind::TimestampMicrosUtc: return arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
    case DataTypeKind::FloatVector:
      return arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), static_cast<int32_t>(type.dim()));
    case DataTypeKind::Int8Vector: return arrow::fixed_size_binary(static_cast<int32_t>(type.dim()) + 4);
    case DataTypeKind::Json: return arrow::utf8();
  }
  return arrow::null();
}

std::shared_ptr<arrow::Schema> arrow_schema(const std::vector<PropertyDefRepr>& properties) {
  return arrow_schema(properties, {});
}

std::shared_ptr<arrow::Schema> arrow_schema(const std::vector<PropertyDefRepr>& properties,
                                            const std::vector<PropertyDefRepr>& undeclared) {
  arrow::FieldVector fields;
  fields.reserve(properties.size() + undeclared.size() + 6);
  fields.push_back(arrow::field(std::string(kNodeId), arrow::fixed_size_binary(16), false));
  fields.push_back(arrow::field(std::string(kTombstone), arrow::boolean(), false));
  fields.push_back(arrow::field(std::string(kLsn), arrow::uint64(), false));
  fields.push_back(arrow::field(std::string(kLabels), arrow::list(arrow::field("item", arrow::uint32(), true)), false));
  for (const PropertyDefRepr& p : properties) {
    fields.push_back(arrow::field(column_name(p.name), property_arrow_type(p.data_type), true));
  }
  for (const PropertyDefRepr& p : undeclared) {
    fields.push_back(arrow::field(undeclared_column_name(p.name), property_arrow_type(p.data_type), true));
  }
  fields.push_back(arrow::field(std::string(kOverflowJson), arrow::utf8(), true));
  fields.push_back(arrow::field(std::string(kSchemaVersion), arrow::uint64(), false));
  return arrow::schema(std::move(fields));
}

std::vector<PropertyDefRepr> undeclared_columns(const arrow::Schema& schema) {
  std::vector<PropertyDefRepr> out;
  for (const auto& f : schema.fields()) {
    if (!f->name().starts_with(kUndeclaredPrefix)) continue;
    for (DataTypeKind kind : {DataTypeKind::Bool, DataTypeKind::Int64, DataTypeKind::Float64, DataTypeKind::Utf8}) {
      if (property_arrow_type(kind)->Equals(*f->type(), false)) {
        PropertyDefRepr p;
        p.name = f->name().substr(kUndeclaredPrefix.size());
        p.data_type = kind;
        p.nullable = true;
        out.push_back(std::move(p));
        break;
      }
    }
  }
  return out;
}

std::string encode_label_for_name(std::string_view label) {
  std::string out = paths::percent_encode_name(label);
  if (out.size() <= kMaxLabelNameBytes) return out;
  // Cut before the hash, never inside a %XX triplet.
  size_t cut = kMaxLabelNameBytes - 17;
  if (cut >= 1 && out[cut - 1] == '%') cut -= 1;
  else if (cut >= 2 && out[cut - 2] == '%') cut -= 2;
  out.resize(cut);
  return fmt::format("{}-{:016x}", out, checksum::xxh3_64(label));
}

std::string flush_object_name(const Uuid& uuid) { return fmt::format("{}-nodes.parquet", uuid.to_string()); }

std::string compaction_object_name(const Uuid& uuid, std::string_view label) {
  return fmt::format("{}-nodes-{}.parquet", uuid.to_string(), encode_label_for_name(label));
}

}  // namespace node_sst

}  // namespace velk
