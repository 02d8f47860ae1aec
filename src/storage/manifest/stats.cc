#include "storage/manifest/stats.h"

#include <bit>
#include <cstdint>
#include <type_traits>

#include <fmt/format.h>

#include "core/float_text.h"
#include "core/json_reader.h"
#include "storage/manifest/json_fields.h"
#include "storage/manifest/record_reader.h"

namespace velk {

// ---- writing ----

namespace mj = manifest_json;

const char* StatScalar::type_name(Type t) {
  static constexpr const char* kNames[] = {"Bool",    "Int32",     "Int64",  "Float32", "Float64",
                                           "Utf8",    "LargeUtf8", "Binary", "Date32",  "TimestampMicrosUtc"};
  return kNames[static_cast<size_t>(t)];
}

const char* KindSpecificStats::kind_name(Kind k) {
  static constexpr const char* kNames[] = {"Nodes", "Edges", "VectorGraph", "TextIndex"};
  return kNames[static_cast<size_t>(k)];
}

Result<void, json::JsonError> StatScalar::to_json(std::string& out, const char* key,
                                                 const std::optional<StatScalar>& scalar) {
  mj::write_key(out, key);
  if (!scalar) {
    out.append("null");
    return {};
  }
  out.append("{\"type\":\"");
  out.append(type_name(scalar->type()));
  out.append("\",\"value\":");
  Result<void, json::JsonError> ok;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Bool>) {
          out.append(v.value ? "true" : "false");
        } else if constexpr (std::is_same_v<T, Float32>) {
          ok = mj::require_finite(v.value, fmt::format("statistics \"{}\" Float32 value", key));
          float_text::append_json_f32(out, v.value);
        } else if constexpr (std::is_same_v<T, Float64>) {
          ok = mj::require_finite(v.value, fmt::format("statistics \"{}\" Float64 value", key));
          float_text::append_json_f64(out, v.value);
        } else if constexpr (std::is_same_v<T, Utf8> || std::is_same_v<T, LargeUtf8>) {
          mj::write_string(out, v.value);
        } else if constexpr (std::is_same_v<T, Binary>) {
          mj::write_byte_array(out, v.value);
        } else {
          mj::write_i64(out, v.value);
        }
      },
      scalar->value);
  out.push_back('}');
  return ok;
}

namespace {
void write_ndv(std::string& out, const std::optional<ByteString>& ndv) {
  mj::write_key(out, "ndv_estimate");
  if (ndv) {
    mj::write_byte_array(out, *ndv);
  } else {
    out.append("null");
  }
}
}  // namespace

Result<void, json::JsonError> PropertyColumnStats::to_json(std::string& out) const {
  out.push_back('{');
  mj::write_string_field(out, "name", name);
  mj::write_u64_field(out, "null_count", null_count);
  VELK_TRY(StatScalar::to_json(out, "min", min));
  VELK_TRY(StatScalar::to_json(out, "max", max));
  write_ndv(out, ndv_estimate);
  out.push_back('}');
  return {};
}

Result<void, json::JsonError> PerLabelPropertyStat::to_json(std::string& out) const {
  out.push_back('{');
  mj::write_u64_field(out, "label_id", label_id);
  mj::write_string_field(out, "property", property);
  mj::write_u64_field(out, "null_count", null_count);
  VELK_TRY(StatScalar::to_json(out, "min", min));
  VELK_TRY(StatScalar::to_json(out, "max", max));
  write_ndv(out, ndv_estimate);
  out.push_back('}');
  return {};
}

void DegreeHistogram::add(std::uint64_t degree) {
  if (degree == 0) return;
  const int bucket = 63 - std::countl_zero(degree);
  if (counts[bucket] != UINT32_MAX) ++counts[bucket];
  if (degree > max_degree) max_degree = degree;
  sum_degree = (sum_degree > UINT64_MAX - degree) ? UINT64_MAX : sum_degree + degree;
}

void DegreeHistogram::to_json(std::string& out) const {
  out.append("{\"counts\":[");
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i) out.push_back(',');
    mj::write_u64(out, counts[i]);
  }
  out.push_back(']');
  mj::write_u64_field(out, "max_degree", max_degree);
  mj::write_u64_field(out, "sum_degree", sum_degree);
  out.push_back('}');
}

Result<void, json::JsonError> KindSpecificStats::to_json(std::string& out) const {
  out.push_back('{');
  mj::write_kind_tag(out, kind_name(kind()));
  Result<void, json::JsonError> ok;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Nodes>) {
          mj::write_u64_field(out, "tombstone_count", v.tombstone_count);
        } else if constexpr (std::is_same_v<T, Edges>) {
          mj::write_u64_field(out, "key_count", v.key_count);
          mj::write_u64_field(out, "tombstone_count", v.tombstone_count);
          mj::write_key(out, "degree_histogram");
          v.degree_histogram.to_json(out);
        } else if constexpr (std::is_same_v<T, VectorGraph>) {
          mj::write_u64_field(out, "dim", v.dim);
          mj::write_string_field(out, "metric", v.metric);
          mj::write_u64_field(out, "point_count", v.point_count);
          mj::write_u64_field(out, "r", v.r);
          mj::write_u64_field(out, "l_build", v.l_build);
          ok = mj::require_finite(v.alpha, "vector graph statistics \"alpha\"");
          mj::write_f32_field(out, "alpha", v.alpha);
          mj::write_u64_field(out, "entry_medoid", v.entry_medoid);
        } else {
          mj::write_u64_field(out, "doc_count", v.doc_count);
          mj::write_u64_field(out, "term_count", v.term_count);
          mj::write_u64_field(out, "total_len", v.total_len);
        }
      },
      value);
  out.push_back('}');
  return ok;
}

// ---- reading ----

namespace {

using json::JsonResult;
using mj::FieldSpec;

constexpr std::string_view kScalarTypes[] = {"Bool",    "Int32",     "Int64",  "Float32", "Float64",
                                             "Utf8",    "LargeUtf8", "Binary", "Date32",  "TimestampMicrosUtc"};
constexpr std::string_view kScalarExpecting = "adjacently tagged enum StatScalar";

JsonResult<StatScalar> read_scalar_value(json::Reader& r, StatScalar::Type t) {
  using S = StatScalar;
  switch (t) {
    case S::Type::Bool: {
      auto v = r.read_bool();
      if (!v) return std::unexpected(v.error());
      return S{S::Bool{*v}};
    }
    case S::Type::Int32:
    case S::Type::Date32: {
      auto v = r.read_i32();
      if (!v) return std::unexpected(v.error());
      if (t == S::Type::Int32) return S{S::Int32{*v}};
      return S{S::Date32{*v}};
    }
    case S::Type::Int64:
    case S::Type::TimestampMicrosUtc: {
      auto v = r.read_i64();
      if (!v) return std::unexpected(v.error());
      if (t == S::Type::Int64) return S{S::Int64{*v}};
      return S{S::TimestampMicrosUtc{*v}};
    }
    case S::Type::Float32: {
      auto v = r.read_f32();
      if (!v) return std::unexpected(v.error());
      return S{S::Float32{*v}};
    }
    case S::Type::Float64: {
      auto v = r.read_f64();
      if (!v) return std::unexpected(v.error());
      return S{S::Float64{*v}};
    }
    case S::Type::Utf8:
    case S::Type::LargeUtf8: {
      auto v = r.read_string();
      if (!v) return std::unexpected(v.error());
      if (t == S::Type::Utf8) return S{S::Utf8{std::move(*v)}};
      return S{S::LargeUtf8{std::move(*v)}};
    }
    case S::Type::Binary: {
      auto v = mj::read_byte_list(r);
      if (!v) return std::unexpected(v.error());
      return S{S::Binary{std::move(*v)}};
    }
  }
  return std::unexpected(r.error("unreachable scalar type"));
}

JsonResult<StatScalar::Type> read_scalar_type(json::Reader& r) {
  auto v = r.read_unit_variant(kScalarTypes);
  if (!v) return std::unexpected(v.error());
  return static_cast<StatScalar::Type>(*v);
}

JsonResult<std::optional<ByteString>> read_ndv(json::Reader& r) {
  auto null = r.try_read_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<ByteString>{};
  auto v = mj::read_byte_list(r);
  if (!v) return std::unexpected(v.error());
  return std::optional<ByteString>{std::move(*v)};
}

}  // namespace

Result<std::optional<StatScalar>, json::JsonError> StatScalar::from_json(json::Reader& r) {
  auto null = r.try_read_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<StatScalar>{};
  const json::Kind k = r.peek();
  if (k == json::Kind::Array) {
    VELK_TRY(r.begin_array(kScalarExpecting));
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(r.error(json::invalid_length(0, kScalarExpecting)));
    Type t;
    VELK_JSON_SET(t, read_scalar_type(r));
    more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(r.error(json::invalid_length(1, kScalarExpecting)));
    StatScalar s;
    VELK_JSON_SET(s, read_scalar_value(r, t));
    VELK_TRY(r.end_array());
    return std::optional<StatScalar>{std::move(s)};
  }
  if (k != json::Kind::Object) return std::unexpected(r.invalid_type_here(kScalarExpecting));
  const std::string_view doc = r.document();
  VELK_TRY(r.begin_object(kScalarExpecting));
  std::optional<Type> type;
  std::optional<StatScalar> value;
  // A value met before its type is read again once the type is known.
  size_t held_start = 0, held_end = 0;
  bool held = false;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == "type") {
      if (type) return std::unexpected(r.key_error(json::duplicate_field("type")));
      Type t;
      VELK_JSON_SET(t, read_scalar_type(r));
      type = t;
    } else if (**key == "value") {
      if (value || held) return std::unexpected(r.key_error(json::duplicate_field("value")));
      if (type) {
        StatScalar s;
        VELK_JSON_SET(s, read_scalar_value(r, *type));
        value = std::move(s);
      } else {
        r.peek();
        held_start = r.offset();
        VELK_TRY(r.skip_value());
        held_end = r.offset();
        held = true;
      }
    } else {
      VELK_TRY(r.skip_value());
    }
  }
  if (!type) return std::unexpected(r.error(json::missing_field("type")));
  if (held) {
    json::Reader sub(doc.substr(held_start, held_end - held_start));
    auto s = read_scalar_value(sub, *type);
    if (!s) return std::unexpected(r.error(std::move(s).error().message));
    value = std::move(*s);
  }
  if (!value) return std::unexpected(r.error(json::missing_field("value")));
  return value;
}

Result<PropertyColumnStats, json::JsonError> PropertyColumnStats::from_json(json::Reader& r) {
  static constexpr FieldSpec kFields[] = {
      {"name", true}, {"null_count", true}, {"min", false}, {"max", false}, {"ndv_estimate", false}};
  PropertyColumnStats s;
  VELK_TRY(mj::read_record(r, "struct PropertyColumnStats", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: VELK_JSON_SET(s.name, r.read_string()); break;
      case 1: VELK_JSON_SET(s.null_count, r.read_u64()); break;
      case 2: VELK_JSON_SET(s.min, StatScalar::from_json(r)); break;
      case 3: VELK_JSON_SET(s.max, StatScalar::from_json(r)); break;
      default: VELK_JSON_SET(s.ndv_estimate, read_ndv(r)); break;
    }
    return {};
  }));
  return s;
}

Result<PerLabelPropertyStat, json::JsonError> PerLabelPropertyStat::from_json(json::Reader& r) {
  static constexpr FieldSpec kFields[] = {{"label_id", true}, {"property", true}, {"null_count", true},
                                          {"min", false},     {"max", false},     {"ndv_estimate", false}};
  PerLabelPropertyStat s;
  VELK_TRY(mj::read_record(r, "struct PerLabelPropertyStat", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: VELK_JSON_SET(s.label_id, r.read_u32()); break;
      case 1: VELK_JSON_SET(s.property, r.read_string()); break;
      case 2: VELK_JSON_SET(s.null_count, r.read_u64()); break;
      case 3: VELK_JSON_SET(s.min, StatScalar::from_json(r)); break;
      case 4: VELK_JSON_SET(s.max, StatScalar::from_json(r)); break;
      default: VELK_JSON_SET(s.ndv_estimate, read_ndv(r)); break;
    }
    return {};
  }));
  return s;
}

Result<DegreeHistogram, json::JsonError> DegreeHistogram::from_json(json::Reader& r) {
  static constexpr FieldSpec kFields[] = {{"counts", true}, {"max_degree", true}, {"sum_degree", true}};
  DegreeHistogram h;
  VELK_TRY(mj::read_record(r, "struct DegreeHistogram", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: {
        std::vector<std::uint32_t> counts;
        VELK_JSON_SET(counts, mj::read_list<std::uint32_t>(r, [&] { return r.read_u32(); }));
        if (counts.size() != 64) {
          return std::unexpected(
              mj::unplaced_error(fmt::format("DegreeHistogram counts must have 64 entries, got {}", counts.size())));
        }
        std::copy(counts.begin(), counts.end(), h.counts.begin());
        break;
      }
      case 1: VELK_JSON_SET(h.max_degree, r.read_u64()); break;
      default: VELK_JSON_SET(h.sum_degree, r.read_u64()); break;
    }
    return {};
  }));
  return h;
}

namespace {

constexpr std::string_view kKindNames[] = {"Nodes", "Edges", "VectorGraph", "TextIndex"};
constexpr std::string_view kKindExpecting[] = {
    "struct variant KindSpecificStats::Nodes", "struct variant KindSpecificStats::Edges",
    "struct variant KindSpecificStats::VectorGraph", "struct variant KindSpecificStats::TextIndex"};
constexpr FieldSpec kNodesFields[] = {{"tombstone_count", true}};
constexpr FieldSpec kEdgesFields[] = {{"key_count", true}, {"tombstone_count", true}, {"degree_histogram", true}};
constexpr FieldSpec kVectorFields[] = {{"dim", true}, {"metric", true}, {"point_count", true}, {"r", true},
                                       {"l_build", true}, {"alpha", true}, {"entry_medoid", true}};
constexpr FieldSpec kTextFields[] = {{"doc_count", true}, {"term_count", true}, {"total_len", true}};

std::span<const FieldSpec> kind_fields(size_t v) {
  switch (v) {
    case 0: return kNodesFields;
    case 1: return kEdgesFields;
    case 2: return kVectorFields;
    default: return kTextFields;
  }
}

// Reads field i of variant v into `out`.
JsonResult<void> read_kind_field(json::Reader& r, KindSpecificStats& out, size_t i) {
  using K = KindSpecificStats;
  if (auto* n = std::get_if<K::Nodes>(&out.value)) {
    VELK_JSON_SET(n->tombstone_count, r.read_u64());
  } else if (auto* e = std::get_if<K::Edges>(&out.value)) {
    switch (i) {
      case 0: VELK_JSON_SET(e->key_count, r.read_u64()); break;
      case 1: VELK_JSON_SET(e->tombstone_count, r.read_u64()); break;
      default: VELK_JSON_SET(e->degree_histogram, DegreeHistogram::from_json(r)); break;
    }
  } else if (auto* g = std::get_if<K::VectorGraph>(&out.value)) {
    switch (i) {
      case 0: VELK_JSON_SET(g->dim, r.read_u32()); break;
      case 1: VELK_JSON_SET(g->metric, r.read_string()); break;
      case 2: VELK_JSON_SET(g->point_count, r.read_u64()); break;
      case 3: VELK_JSON_SET(g->r, r.read_u64()); break;
      case 4: VELK_JSON_SET(g->l_build, r.read_u64()); break;
      case 5: VELK_JSON_SET(g->alpha, r.read_f32()); break;
      default: VELK_JSON_SET(g->entry_medoid, r.read_u32()); break;
    }
  } else {
    auto& t = std::get<K::TextIndex>(out.value);
    switch (i) {
      case 0: VELK_JSON_SET(t.doc_count, r.read_u64()); break;
      case 1: VELK_JSON_SET(t.term_count, r.read_u64()); break;
      default: VELK_JSON_SET(t.total_len, r.read_u64()); break;
    }
  }
  return {};
}

KindSpecificStats empty_kind(size_t v) {
  switch (v) {
    case 0: return {KindSpecificStats::Nodes{}};
    case 1: return {KindSpecificStats::Edges{}};
    case 2: return {KindSpecificStats::VectorGraph{}};
    default: return {KindSpecificStats::TextIndex{}};
  }
}

}  // namespace

Result<KindSpecificStats, json::JsonError> KindSpecificStats::from_json(json::Reader& r) {
  return mj::read_internally_tagged<KindSpecificStats>(
      r, "internally tagged enum KindSpecificStats", kKindNames,
      [](json::Reader& rr, size_t v, auto&& other_key) -> JsonResult<KindSpecificStats> {
        KindSpecificStats out = empty_kind(v);
        VELK_TRY(mj::read_members(rr, kind_fields(v), [&](size_t i) { return read_kind_field(rr, out, i); },
                                  other_key));
        return out;
      },
      [](json::Reader& rr, size_t v) -> JsonResult<KindSpecificStats> {
        KindSpecificStats out = empty_kind(v);
        VELK_TRY(mj::read_positional(rr, kKindExpecting[v], kind_fields(v),
                                     [&](size_t i) { return read_kind_field(rr, out, i); }));
        return out;
      });
}

}  // namespace velk
