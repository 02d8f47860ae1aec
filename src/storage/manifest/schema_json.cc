#include "storage/manifest/schema_json.h"

#include "core/json_reader.h"
#include "storage/manifest/json_fields.h"
#include "storage/manifest/record_reader.h"

namespace velk::schema_json {

namespace mj = manifest_json;
using json::JsonResult;
using mj::FieldSpec;

void to_json(std::string& out, const Schema& schema) {
  out.push_back('{');
  mj::write_u64_field(out, "version", schema.version);
  mj::write_key(out, "labels");
  out.push_back('{');
  for (const auto& [key, label] : schema.labels) {
    mj::write_object_key(out, key);
    out.push_back('{');
    mj::write_string_field(out, "name", label.name);
    mj::write_property_list(out, label.properties);
    out.push_back('}');
  }
  out.push_back('}');
  mj::write_key(out, "edge_types");
  out.push_back('{');
  for (const auto& [key, et] : schema.edge_types) {
    mj::write_object_key(out, key);
    out.push_back('{');
    mj::write_string_field(out, "name", et.name);
    mj::write_string_field(out, "src_label", et.src_label);
    mj::write_string_field(out, "dst_label", et.dst_label);
    mj::write_property_list(out, et.properties);
    out.push_back('}');
  }
  out.push_back('}');
  mj::write_key(out, "constraints");
  out.push_back('[');
  for (size_t i = 0; i < schema.constraints.size(); ++i) {
    const Constraint& c = schema.constraints[i];
    if (i) out.push_back(',');
    out.push_back('{');
    mj::write_string_field(out, "name", c.name);
    mj::write_string_field(out, "label", c.label);
    mj::write_key(out, "properties");
    mj::write_string_array(out, c.properties);
    mj::write_string_field(out, "kind", constraint_kind_name(c.kind));
    out.push_back('}');
  }
  out.push_back(']');
  mj::write_key(out, "indexes");
  out.push_back('[');
  for (size_t i = 0; i < schema.indexes.size(); ++i) {
    const IndexDef& x = schema.indexes[i];
    if (i) out.push_back(',');
    out.push_back('{');
    mj::write_string_field(out, "name", x.name);
    mj::write_string_field(out, "label", x.label);
    mj::write_key(out, "properties");
    mj::write_string_array(out, x.properties);
    out.push_back('}');
  }
  out.push_back(']');
  out.push_back('}');
}

// ---- reading ----

namespace {

constexpr std::string_view kExpectedValue = "expected value";

JsonResult<DataType> read_vector_dim(json::Reader& r, DataTypeKind kind) {
  static constexpr FieldSpec kFields[] = {{"dim", true}};
  const std::string_view expecting = kind == DataTypeKind::FloatVector ? "struct variant DataType::FloatVector"
                                                                       : "struct variant DataType::Int8Vector";
  std::uint32_t dim = 0;
  VELK_TRY(mj::read_record(r, expecting, kFields, [&](size_t) -> JsonResult<void> {
    VELK_JSON_SET(dim, r.read_u32());
    return {};
  }));
  return kind == DataTypeKind::FloatVector ? DataType::float_vector(dim) : DataType::int8_vector(dim);
}

JsonResult<void> close_single_member(json::Reader& r) {
  r.peek();
  const std::string_view doc = r.document();
  if (r.offset() < doc.size() && doc[r.offset()] == '}') {
    auto end = r.next_key();
    if (!end) return std::unexpected(end.error());
    return {};
  }
  if (r.offset() >= doc.size()) return std::unexpected(r.error("EOF while parsing an object"));
  return std::unexpected(r.error(std::string(kExpectedValue)));
}

JsonResult<Constraint> read_constraint(json::Reader& r) {
  static constexpr FieldSpec kFields[] = {{"name", true}, {"label", true}, {"properties", true}, {"kind", true}};
  Constraint c;
  VELK_TRY(mj::read_record(r, "struct Constraint", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: VELK_JSON_SET(c.name, r.read_string()); break;
      case 1: VELK_JSON_SET(c.label, r.read_string()); break;
      case 2: VELK_JSON_SET(c.properties, mj::read_string_list(r)); break;
      default: {
        auto v = r.read_unit_variant({"Unique"});
        if (!v) return std::unexpected(v.error());
        c.kind = ConstraintKind::Unique;
        break;
      }
    }
    return {};
  }));
  return c;
}

JsonResult<IndexDef> read_index(json::Reader& r) {
  static constexpr FieldSpec kFields[] = {{"name", true}, {"label", true}, {"properties", true}};
  IndexDef x;
  VELK_TRY(mj::read_record(r, "struct IndexDef", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: VELK_JSON_SET(x.name, r.read_string()); break;
      case 1: VELK_JSON_SET(x.label, r.read_string()); break;
      default: VELK_JSON_SET(x.properties, mj::read_string_list(r)); break;
    }
    return {};
  }));
  return x;
}

JsonResult<PropertyDef> read_property(json::Reader& r) {
  static constexpr FieldSpec kFields[] = {
      {"name", true}, {"data_type", true}, {"nullable", false}, {"unique", false}, {"indexed", false}};
  PropertyDef p;
  VELK_TRY(mj::read_record(r, "struct PropertyDefRepr", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: VELK_JSON_SET(p.name, r.read_string()); break;
      case 1: VELK_JSON_SET(p.data_type, read_data_type(r)); break;
      case 2: VELK_JSON_SET(p.nullable, r.read_bool()); break;
      case 3: VELK_JSON_SET(p.unique, r.read_bool()); break;
      default: VELK_JSON_SET(p.indexed, r.read_bool()); break;
    }
    return {};
  }));
  auto def = PropertyDef::from_repr(std::move(p));
  if (!def) return std::unexpected(mj::unplaced_error(def.error().to_string()));
  return std::move(*def);
}

JsonResult<std::vector<PropertyDef>> read_properties(json::Reader& r) {
  return mj::read_list<PropertyDef>(r, [&] { return read_property(r); });
}

JsonResult<LabelDef> read_label(json::Reader& r) {
  static constexpr FieldSpec kFields[] = {{"name", true}, {"properties", true}};
  LabelDef l;
  VELK_TRY(mj::read_record(r, "struct LabelDef", kFields, [&](size_t i) -> JsonResult<void> {
    if (i == 0) {
      VELK_JSON_SET(l.name, r.read_string());
    } else {
      VELK_JSON_SET(l.properties, read_properties(r));
    }
    return {};
  }));
  return l;
}

JsonResult<EdgeTypeDef> read_edge_type(json::Reader& r) {
  static constexpr FieldSpec kFields[] = {
      {"name", true}, {"src_label", true}, {"dst_label", true}, {"properties", false}};
  EdgeTypeDef e;
  VELK_TRY(mj::read_record(r, "struct EdgeTypeDef", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: VELK_JSON_SET(e.name, r.read_string()); break;
      case 1: VELK_JSON_SET(e.src_label, r.read_string()); break;
      case 2: VELK_JSON_SET(e.dst_label, r.read_string()); break;
      default: VELK_JSON_SET(e.properties, read_properties(r)); break;
    }
    return {};
  }));
  return e;
}

// A map keyed by name; a key given twice keeps its later value.
template <class T, class F>
JsonResult<std::map<std::string, T, std::less<>>> read_named_map(json::Reader& r, F&& read_value) {
  VELK_TRY(r.begin_object("a map"));
  std::map<std::string, T, std::less<>> m;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::string name(**key);
    auto v = read_value(r);
    if (!v) {
      auto err = std::move(v).error();
      if (err.line == 0) err = mj::place_error(r, std::move(err), false);
      return std::unexpected(std::move(err));
    }
    m.insert_or_assign(std::move(name), std::move(*v));
  }
  return m;
}

}  // namespace

Result<DataType, json::JsonError> read_data_type(json::Reader& r) {
  const auto& names = DataType::variant_names();
  const json::Kind k = r.peek();
  if (k == json::Kind::String) {
    auto s = r.read_str();
    if (!s) return std::unexpected(s.error());
    auto kind = DataType::kind_from_name(*s);
    if (!kind) return std::unexpected(r.error(json::unknown_variant(*s, names)));
    if (*kind == DataTypeKind::FloatVector || *kind == DataTypeKind::Int8Vector) {
      return std::unexpected(r.error(json::invalid_type("unit variant", "struct variant")));
    }
    return DataType(*kind);
  }
  if (k != json::Kind::Object) {
    // Same refusal as any enumeration given as neither string nor object.
    auto v = r.read_unit_variant(names);
    if (!v) return std::unexpected(v.error());
    return std::unexpected(r.error(std::string(kExpectedValue)));
  }
  VELK_TRY(r.begin_object("a map"));
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(r.error(std::string(kExpectedValue)));
  auto kind = DataType::kind_from_name(**key);
  if (!kind) return std::unexpected(r.key_error(json::unknown_variant(**key, names)));
  DataType t;
  if (*kind == DataTypeKind::FloatVector || *kind == DataTypeKind::Int8Vector) {
    VELK_JSON_SET(t, read_vector_dim(r, *kind));
  } else {
    VELK_TRY(r.read_null("unit"));
    t = DataType(*kind);
  }
  VELK_TRY(close_single_member(r));
  return t;
}

Result<Schema, json::JsonError> from_json(json::Reader& r) {
  static constexpr FieldSpec kFields[] = {
      {"version", true}, {"labels", true}, {"edge_types", true}, {"constraints", false}, {"indexes", false}};
  Schema s;
  VELK_TRY(mj::read_record(r, "struct Schema", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: VELK_JSON_SET(s.version, r.read_u64()); break;
      case 1: VELK_JSON_SET(s.labels, read_named_map<LabelDef>(r, read_label)); break;
      case 2: VELK_JSON_SET(s.edge_types, read_named_map<EdgeTypeDef>(r, read_edge_type)); break;
      case 3: VELK_JSON_SET(s.constraints, mj::read_list<Constraint>(r, [&] { return read_constraint(r); })); break;
      default: VELK_JSON_SET(s.indexes, mj::read_list<IndexDef>(r, [&] { return read_index(r); })); break;
    }
    return {};
  }));
  return s;
}

}  // namespace velk::schema_json
