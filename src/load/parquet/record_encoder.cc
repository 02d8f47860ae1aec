#include "load/parquet/record_encoder.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "core/float_text.h"
#include "core/json_writer.h"

namespace velk::parquet_loader {

namespace {

template <class A>
const A& as(const arrow::Array& a) {
  return static_cast<const A&>(a);
}

// Whether a non-null cell holds a float the record cannot store.
template <class A>
bool non_finite_cell(const arrow::Array& a) {
  const auto& x = as<A>(a);
  for (int64_t r = 0; r < a.length(); ++r) {
    if (!a.IsNull(r) && !std::isfinite(x.Value(r))) return true;
  }
  return false;
}

bool non_finite_list(const arrow::Array& a) {
  const auto& x = as<arrow::FixedSizeListArray>(a);
  const auto& values = as<arrow::FloatArray>(*x.values());
  const int32_t size = x.value_length();
  for (int64_t r = 0; r < a.length(); ++r) {
    if (a.IsNull(r)) continue;
    const float* p = values.raw_values() + x.value_offset(r);
    if (!std::all_of(p, p + size, [](float f) { return std::isfinite(f); })) return true;
  }
  return false;
}

void write_bytes(std::string_view v, std::string& out) {
  out += "{\"$bytes\":[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    json::write_u64(static_cast<uint8_t>(v[i]), out);
  }
  out += "]}";
}

}  // namespace

std::optional<RecordEncoder> RecordEncoder::for_batch(const arrow::RecordBatch& batch,
                                                      std::span<const std::pair<int, std::string>> columns) {
  struct Named {
    const std::string* name;
    Column column;
  };
  std::vector<Named> named;
  for (const auto& [pos, name] : columns) {
    const arrow::Array& a = *batch.column(pos);
    // An all-null column adds nothing, whatever its type.
    if (a.null_count() == a.length()) continue;
    Cell cell;
    switch (a.type_id()) {
      case arrow::Type::BOOL: cell = Cell::Bool; break;
      case arrow::Type::INT8: cell = Cell::Int8; break;
      case arrow::Type::INT16: cell = Cell::Int16; break;
      case arrow::Type::INT32: cell = Cell::Int32; break;
      case arrow::Type::INT64: cell = Cell::Int64; break;
      case arrow::Type::UINT8: cell = Cell::UInt8; break;
      case arrow::Type::UINT16: cell = Cell::UInt16; break;
      case arrow::Type::UINT32: cell = Cell::UInt32; break;
      case arrow::Type::DATE32: cell = Cell::Date32; break;
      case arrow::Type::TIMESTAMP: cell = Cell::Timestamp; break;
      case arrow::Type::FLOAT:
        if (non_finite_cell<arrow::FloatArray>(a)) return std::nullopt;
        cell = Cell::Float;
        break;
      case arrow::Type::DOUBLE:
        if (non_finite_cell<arrow::DoubleArray>(a)) return std::nullopt;
        cell = Cell::Double;
        break;
      case arrow::Type::STRING: cell = Cell::String; break;
      case arrow::Type::LARGE_STRING: cell = Cell::LargeString; break;
      case arrow::Type::BINARY: cell = Cell::Binary; break;
      case arrow::Type::LARGE_BINARY: cell = Cell::LargeBinary; break;
      case arrow::Type::FIXED_SIZE_LIST:
        if (non_finite_list(a)) return std::nullopt;
        cell = Cell::FloatList;
        break;
      default:
        // The type checks let no other type through with a non-null cell.
        return std::nullopt;
    }
    named.push_back(Named{&name, Column{&a, cell}});
  }
  // The map form lists names in byte order; equal names keep schema order.
  std::stable_sort(named.begin(), named.end(), [](const Named& a, const Named& b) { return *a.name < *b.name; });
  RecordEncoder enc;
  for (size_t i = 0; i < named.size(); ++i) {
    if (i == 0 || *named[i].name != *named[i - 1].name) {
      Group g;
      json::write_str(*named[i].name, g.key);
      g.key.push_back(':');
      enc.groups_.push_back(std::move(g));
    }
    enc.groups_.back().columns.push_back(named[i].column);
  }
  return enc;
}

void RecordEncoder::write_cell(const Column& c, int64_t r, std::string& out) {
  const arrow::Array& a = *c.array;
  switch (c.cell) {
    case Cell::Bool: return json::write_bool(as<arrow::BooleanArray>(a).Value(r), out);
    case Cell::Int8: return json::write_i64(as<arrow::Int8Array>(a).Value(r), out);
    case Cell::Int16: return json::write_i64(as<arrow::Int16Array>(a).Value(r), out);
    case Cell::Int32: return json::write_i64(as<arrow::Int32Array>(a).Value(r), out);
    case Cell::Int64: return json::write_i64(as<arrow::Int64Array>(a).Value(r), out);
    case Cell::UInt8: return json::write_i64(as<arrow::UInt8Array>(a).Value(r), out);
    case Cell::UInt16: return json::write_i64(as<arrow::UInt16Array>(a).Value(r), out);
    case Cell::UInt32: return json::write_i64(as<arrow::UInt32Array>(a).Value(r), out);
    case Cell::Date32: return json::write_i64(as<arrow::Date32Array>(a).Value(r), out);
    case Cell::Timestamp: return json::write_i64(as<arrow::TimestampArray>(a).Value(r), out);
    case Cell::Float:
      return float_text::append_json_f64(out, static_cast<double>(as<arrow::FloatArray>(a).Value(r)));
    case Cell::Double: return float_text::append_json_f64(out, as<arrow::DoubleArray>(a).Value(r));
    case Cell::String: return json::write_str(as<arrow::StringArray>(a).GetView(r), out);
    case Cell::LargeString: return json::write_str(as<arrow::LargeStringArray>(a).GetView(r), out);
    case Cell::Binary: return write_bytes(as<arrow::BinaryArray>(a).GetView(r), out);
    case Cell::LargeBinary: return write_bytes(as<arrow::LargeBinaryArray>(a).GetView(r), out);
    case Cell::FloatList: {
      const auto& x = as<arrow::FixedSizeListArray>(a);
      const float* p = as<arrow::FloatArray>(*x.values()).raw_values() + x.value_offset(r);
      out.push_back('[');
      for (int32_t i = 0; i < x.value_length(); ++i) {
        if (i) out.push_back(',');
        float_text::append_json_f32(out, p[i]);
      }
      out.push_back(']');
      return;
    }
  }
}

void RecordEncoder::write(int64_t r, std::optional<uint32_t> label, std::string& out) const {
  out.clear();
  append(r, label, out);
}

void RecordEncoder::append(int64_t r, std::optional<uint32_t> label, std::string& out) const {
  out += "{\"properties\":{";
  bool first = true;
  for (const Group& g : groups_) {
    const Column* cell = nullptr;
    for (auto it = g.columns.rbegin(); it != g.columns.rend(); ++it) {
      if (!it->array->IsNull(r)) {
        cell = &*it;
        break;
      }
    }
    if (!cell) continue;
    if (!first) out.push_back(',');
    first = false;
    out += g.key;
    write_cell(*cell, r, out);
  }
  out += "},\"schema_version\":1";
  if (label) {
    out += ",\"labels\":[";
    json::write_u64(*label, out);
    out += "]}";
  } else {
    out.push_back('}');
  }
}

}  // namespace velk::parquet_loader
