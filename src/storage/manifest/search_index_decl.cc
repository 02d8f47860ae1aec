#include "storage/manifest/search_index_decl.h"

#include <fmt/format.h>

#include "core/json_reader.h"
#include "storage/manifest/json_fields.h"
#include "storage/manifest/record_reader.h"

namespace velk {

namespace mj = manifest_json;
using json::JsonResult;

namespace {
constexpr std::string_view kMetricNames[] = {"cosine", "dot", "euclidean"};
constexpr std::string_view kQuantizationNames[] = {"none", "int8"};
}  // namespace

const char* vector_metric_name(VectorMetric m) { return kMetricNames[static_cast<size_t>(m)].data(); }
const char* vector_quantization_name(VectorQuantization q) {
  return kQuantizationNames[static_cast<size_t>(q)].data();
}

Result<void, json::JsonError> VectorIndexDescriptor::to_json(std::string& out) const {
  VELK_TRY(mj::require_finite(alpha, fmt::format("vector index {} \"alpha\"", name)));
  out.push_back('{');
  mj::write_string_field(out, "name", name);
  mj::write_string_field(out, "label", label);
  mj::write_string_field(out, "property", property);
  mj::write_u64_field(out, "dim", dim);
  mj::write_string_field(out, "metric", vector_metric_name(metric));
  mj::write_u64_field(out, "r", r);
  mj::write_u64_field(out, "l_build", l_build);
  mj::write_f32_field(out, "alpha", alpha);
  mj::write_string_field(out, "quantization", vector_quantization_name(quantization));
  out.push_back('}');
  return {};
}

Result<VectorIndexDescriptor, json::JsonError> VectorIndexDescriptor::from_json(json::Reader& r) {
  static constexpr mj::FieldSpec kFields[] = {{"name", true}, {"label", true},   {"property", true},
                                              {"dim", true},  {"metric", true},  {"r", true},
                                              {"l_build", true}, {"alpha", true}, {"quantization", false}};
  VectorIndexDescriptor d;
  VELK_TRY(mj::read_record(r, "struct VectorIndexDescriptor", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: VELK_JSON_SET(d.name, r.read_string()); break;
      case 1: VELK_JSON_SET(d.label, r.read_string()); break;
      case 2: VELK_JSON_SET(d.property, r.read_string()); break;
      case 3: VELK_JSON_SET(d.dim, r.read_u32()); break;
      case 4: {
        size_t v;
        VELK_JSON_SET(v, r.read_unit_variant(kMetricNames));
        d.metric = static_cast<VectorMetric>(v);
        break;
      }
      case 5: VELK_JSON_SET(d.r, r.read_u64()); break;
      case 6: VELK_JSON_SET(d.l_build, r.read_u64()); break;
      case 7: VELK_JSON_SET(d.alpha, r.read_f32()); break;
      default: {
        size_t v;
        VELK_JSON_SET(v, r.read_unit_variant(kQuantizationNames));
        d.quantization = static_cast<VectorQuantization>(v);
        break;
      }
    }
    return {};
  }));
  return d;
}

void TextIndexDescriptor::to_json(std::string& out) const {
  out.push_back('{');
  mj::write_string_field(out, "name", name);
  mj::write_string_field(out, "label", label);
  mj::write_key(out, "properties");
  mj::write_string_array(out, properties);
  out.push_back('}');
}

Result<TextIndexDescriptor, json::JsonError> TextIndexDescriptor::from_json(json::Reader& r) {
  static constexpr mj::FieldSpec kFields[] = {{"name", true}, {"label", true}, {"properties", true}};
  TextIndexDescriptor d;
  VELK_TRY(mj::read_record(r, "struct TextIndexDescriptor", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: VELK_JSON_SET(d.name, r.read_string()); break;
      case 1: VELK_JSON_SET(d.label, r.read_string()); break;
      default: VELK_JSON_SET(d.properties, mj::read_string_list(r)); break;
    }
    return {};
  }));
  return d;
}

void SearchIndexBuildState::to_json(std::string& out) const {
  out.push_back('{');
  mj::write_sst_kind_field(out, kind);
  mj::write_string_field(out, "name", name);
  mj::write_string_field(out, "catalog_signature", catalog_signature);
  mj::write_u64_field(out, "max_node_lsn", max_node_lsn);
  out.push_back('}');
}

Result<SearchIndexBuildState, json::JsonError> SearchIndexBuildState::from_json(json::Reader& r) {
  static constexpr mj::FieldSpec kFields[] = {
      {"kind", true}, {"name", true}, {"catalog_signature", true}, {"max_node_lsn", true}};
  SearchIndexBuildState d;
  VELK_TRY(mj::read_record(r, "struct SearchIndexBuildState", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: VELK_JSON_SET(d.kind, read_sst_kind(r)); break;
      case 1: VELK_JSON_SET(d.name, r.read_string()); break;
      case 2: VELK_JSON_SET(d.catalog_signature, r.read_string()); break;
      default: VELK_JSON_SET(d.max_node_lsn, r.read_u64()); break;
    }
    return {};
  }));
  return d;
}

}  // namespace velk
