#include "storage/manifest/sst_descriptor.h"

#include <bit>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/json_reader.h"
#include "storage/manifest/json_fields.h"
#include "storage/manifest/record_reader.h"

namespace velk {

namespace mj = manifest_json;
using json::JsonResult;
using mj::FieldSpec;

namespace {

void write_key_field(std::string& out, std::string_view name, const SstKey& key) {
  mj::write_key(out, name);
  out.push_back('"');
  base64::append_encoded(out, key);
  out.push_back('"');
}

template <class T>
JsonResult<void> write_list(std::string& out, std::string_view name, const std::vector<T>& items) {
  mj::write_key(out, name);
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    if constexpr (std::is_void_v<decltype(items[i].to_json(out))>) {
      items[i].to_json(out);
    } else {
      VELK_TRY(items[i].to_json(out));
    }
  }
  out.push_back(']');
  return {};
}

template <class T>
void write_optional(std::string& out, std::string_view name, const std::optional<T>& v) {
  mj::write_key(out, name);
  if (v) {
    v->to_json(out);
  } else {
    out.append("null");
  }
}

JsonResult<SstKey> read_key(json::Reader& r) {
  auto text = r.read_str("a string");
  if (!text) return std::unexpected(text.error());
  auto bytes = base64::decode(*text);
  if (!bytes) return std::unexpected(mj::unplaced_error(fmt::format("base64 decode: {}", bytes.error().message())));
  if (bytes->size() != 16) {
    return std::unexpected(mj::unplaced_error(fmt::format("expected 16 bytes, got {}", bytes->size())));
  }
  SstKey k;
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

constexpr FieldSpec kFields[] = {
    {"id", true},
    {"kind", true},
    {"scope", true},
    {"level", true},
    {"path", true},
    {"size_bytes", true},
    {"row_count", true},
    {"created_at", true},
    {"min_key", true},
    {"max_key", true},
    {"min_lsn", true},
    {"max_lsn", true},
    {"schema_version_min", true},
    {"schema_version_max", true},
    {"property_stats", false},
    {"kind_specific", true},
    {"bloom", false},
    {"unique_property_indices", false},
    {"equality_property_indices", false},
    {"composite_equality_indices", false},
    {"label_index", false},
    {"node_locator", false},
    {"per_label_property_stats", false},
};

}  // namespace


Result<void, json::JsonError> SstDescriptor::to_json(std::string& out) const {
  out.push_back('{');
  mj::write_uuid_field(out, "id", id);
  mj::write_sst_kind_field(out, kind);
  mj::write_string_field(out, "scope", scope);
  mj::write_u64_field(out, "level", level);
  mj::write_string_field(out, "path", path);
  mj::write_u64_field(out, "size_bytes", size_bytes);
  mj::write_u64_field(out, "row_count", row_count);
  mj::write_utc_timestamp(out, created_at);
  write_key_field(out, "min_key", min_key);
  write_key_field(out, "max_key", max_key);
  mj::write_u64_field(out, "min_lsn", min_lsn);
  mj::write_u64_field(out, "max_lsn", max_lsn);
  mj::write_u64_field(out, "schema_version_min", schema_version_min);
  mj::write_u64_field(out, "schema_version_max", schema_version_max);
  VELK_TRY(write_list(out, "property_stats", property_stats));
  mj::write_key(out, "kind_specific");
  VELK_TRY(kind_specific.to_json(out));
  write_optional(out, "bloom", bloom);
  VELK_TRY(write_list(out, "unique_property_indices", unique_property_indices));
  VELK_TRY(write_list(out, "equality_property_indices", equality_property_indices));
  VELK_TRY(write_list(out, "composite_equality_indices", composite_equality_indices));
  write_optional(out, "label_index", label_index);
  write_optional(out, "node_locator", node_locator);
  VELK_TRY(write_list(out, "per_label_property_stats", per_label_property_stats));
  out.push_back('}');
  return {};
}

Result<SstDescriptor, json::JsonError> SstDescriptor::from_json(json::Reader& r) {
  SstDescriptor d;
  VELK_TRY(mj::read_record(r, "struct SstDescriptor", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: VELK_JSON_SET(d.id, mj::read_uuid(r)); break;
      case 1: VELK_JSON_SET(d.kind, read_sst_kind(r)); break;
      case 2: VELK_JSON_SET(d.scope, r.read_string()); break;
      case 3: VELK_JSON_SET(d.level, r.read_u32()); break;
      case 4: VELK_JSON_SET(d.path, r.read_string()); break;
      case 5: VELK_JSON_SET(d.size_bytes, r.read_u64()); break;
      case 6: VELK_JSON_SET(d.row_count, r.read_u64()); break;
      case 7: VELK_JSON_SET(d.created_at, mj::read_utc_timestamp(r)); break;
      case 8: VELK_JSON_SET(d.min_key, read_key(r)); break;
      case 9: VELK_JSON_SET(d.max_key, read_key(r)); break;
      case 10: VELK_JSON_SET(d.min_lsn, r.read_u64()); break;
      case 11: VELK_JSON_SET(d.max_lsn, r.read_u64()); break;
      case 12: VELK_JSON_SET(d.schema_version_min, r.read_u64()); break;
      case 13: VELK_JSON_SET(d.schema_version_max, r.read_u64()); break;
      case 14:
        VELK_JSON_SET(d.property_stats,
                      mj::read_list<PropertyColumnStats>(r, [&] { return PropertyColumnStats::from_json(r); }));
        break;
      case 15: VELK_JSON_SET(d.kind_specific, KindSpecificStats::from_json(r)); break;
      case 16: VELK_JSON_SET(d.bloom, BloomDescriptor::from_json(r)); break;
      case 17: VELK_JSON_SET(d.unique_property_indices, UniquePropertyIndexDescriptor::list_from_json(r)); break;
      case 18: VELK_JSON_SET(d.equality_property_indices, EqualityIndexDescriptor::list_from_json(r)); break;
      case 19:
        VELK_JSON_SET(d.composite_equality_indices, CompositeEqualityIndexDescriptor::list_from_json(r));
        break;
      case 20: VELK_JSON_SET(d.label_index, LabelIndexDescriptor::from_json(r)); break;
      case 21: VELK_JSON_SET(d.node_locator, NodeLocatorDescriptor::from_json(r)); break;
      default:
        VELK_JSON_SET(d.per_label_property_stats,
                      mj::read_list<PerLabelPropertyStat>(r, [&] { return PerLabelPropertyStat::from_json(r); }));
        break;
    }
    return {};
  }));
  return d;
}

bool SstDescriptor::is_compat_barrier() const {
  // A barrier object is its footer (1 byte to 1 MiB) in a 28-byte envelope.
  constexpr std::uint64_t kMinBarrierBytes = 29;
  constexpr std::uint64_t kMaxBarrierBytes = 1048604;
  if (id.is_nil()) return false;
  if (path.size() < 4 || !path.ends_with(".slb")) return false;
  constexpr SstKey kZeroKey{};
  if (row_count != 0 || min_lsn != 0 || max_lsn != 0 || schema_version_min != 0 || schema_version_max != 0 ||
      min_key != kZeroKey || max_key != kZeroKey) {
    return false;
  }
  if (!property_stats.empty() || !unique_property_indices.empty() || !equality_property_indices.empty() ||
      !per_label_property_stats.empty() || bloom || label_index || node_locator) {
    return false;
  }
  if (size_bytes < kMinBarrierBytes || size_bytes > kMaxBarrierBytes) return false;
  if (kind == SstKind::TextIndex) {
    const auto* t = std::get_if<KindSpecificStats::TextIndex>(&kind_specific.value);
    return t && t->doc_count == 0 && t->term_count == 0 && t->total_len == 0;
  }
  if (kind == SstKind::VectorGraph) {
    const auto* g = std::get_if<KindSpecificStats::VectorGraph>(&kind_specific.value);
    return g && g->dim == 0 && g->metric == "compat-barrier" && g->point_count == 0 && g->r == 0 &&
           g->l_build == 0 && g->entry_medoid == 0 && std::bit_cast<std::uint32_t>(g->alpha) == 0;
  }
  return false;
}

}  // namespace velk
