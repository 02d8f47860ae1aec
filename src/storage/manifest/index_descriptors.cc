#include "storage/manifest/index_descriptors.h"

#include "core/json_reader.h"
#include "storage/manifest/json_fields.h"
#include "storage/manifest/record_reader.h"

namespace velk {

namespace mj = manifest_json;
using json::JsonResult;
using mj::FieldSpec;

namespace {
constexpr std::string_view kIndexFormatNames[] = {"bincode_v0", "paged_v1"};
constexpr std::string_view kEqualityEncodingNames[] = {"string_v0", "scalar_v1"};
constexpr std::string_view kCompositeEncodingNames[] = {"tuple_v1"};
}  // namespace

const char* index_format_name(IndexFormat f) { return kIndexFormatNames[static_cast<size_t>(f)].data(); }
const char* equality_key_encoding_name(EqualityKeyEncoding e) {
  return kEqualityEncodingNames[static_cast<size_t>(e)].data();
}

Result<IndexFormat, json::JsonError> read_index_format(json::Reader& r) {
  auto v = r.read_unit_variant(kIndexFormatNames);
  if (!v) return std::unexpected(v.error());
  return static_cast<IndexFormat>(*v);
}

Result<EqualityKeyEncoding, json::JsonError> read_equality_key_encoding(json::Reader& r) {
  auto v = r.read_unit_variant(kEqualityEncodingNames);
  if (!v) return std::unexpected(v.error());
  return static_cast<EqualityKeyEncoding>(*v);
}

Result<CompositeKeyEncoding, json::JsonError> read_composite_key_encoding(json::Reader& r) {
  auto v = r.read_unit_variant(kCompositeEncodingNames);
  if (!v) return std::unexpected(v.error());
  return CompositeKeyEncoding::TupleV1;
}

// ---- writing ----

void BloomDescriptor::to_json(std::string& out) const {
  out.push_back('{');
  mj::write_string_field(out, "path", path);
  mj::write_u64_field(out, "size_bytes", size_bytes);
  mj::write_u64_field(out, "key_count", key_count);
  mj::write_u64_field(out, "bits_per_key", bits_per_key);
  mj::write_u64_field(out, "block_count", block_count);
  mj::write_u64_field(out, "xxhash3_64", xxhash3_64);
  out.push_back('}');
}

void UniquePropertyIndexDescriptor::to_json(std::string& out) const {
  out.push_back('{');
  mj::write_string_field(out, "property", property);
  mj::write_string_field(out, "path", path);
  mj::write_u64_field(out, "size_bytes", size_bytes);
  mj::write_u64_field(out, "entry_count", entry_count);
  mj::write_format_field(out, format);
  mj::write_paged_field(out, paged);
  mj::write_bool_field(out, "paged_build_unsupported", paged_build_unsupported);
  out.push_back('}');
}

void EqualityIndexDescriptor::to_json(std::string& out) const {
  out.push_back('{');
  mj::write_string_field(out, "property", property);
  mj::write_string_field(out, "path", path);
  mj::write_u64_field(out, "size_bytes", size_bytes);
  mj::write_u64_field(out, "distinct_values", distinct_values);
  mj::write_key(out, "key_encoding");
  out.push_back('"');
  out.append(equality_key_encoding_name(key_encoding));
  out.push_back('"');
  mj::write_bool_field(out, "mixed_type_complete", mixed_type_complete);
  mj::write_format_field(out, format);
  mj::write_paged_field(out, paged);
  mj::write_bool_field(out, "paged_build_unsupported", paged_build_unsupported);
  if (all_kinds) mj::write_bool_field(out, "all_kinds", true);
  out.push_back('}');
}

void CompositeEqualityIndexDescriptor::to_json(std::string& out) const {
  out.push_back('{');
  mj::write_key(out, "properties");
  mj::write_string_array(out, properties);
  mj::write_string_field(out, "path", path);
  mj::write_u64_field(out, "size_bytes", size_bytes);
  mj::write_u64_field(out, "distinct_values", distinct_values);
  mj::write_bool_field(out, "mixed_type_complete", mixed_type_complete);
  mj::write_key(out, "key_encoding");
  out.append("\"tuple_v1\"");
  mj::write_format_field(out, format);
  mj::write_paged_field(out, paged);
  mj::write_bool_field(out, "paged_build_unsupported", paged_build_unsupported);
  out.push_back('}');
}

void LabelIndexDescriptor::to_json(std::string& out) const {
  out.push_back('{');
  mj::write_string_field(out, "path", path);
  mj::write_u64_field(out, "size_bytes", size_bytes);
  mj::write_u64_field(out, "label_count", label_count);
  mj::write_u64_field(out, "posting_count", posting_count);
  mj::write_format_field(out, format);
  mj::write_key(out, "per_label_counts");
  out.push_back('[');
  for (size_t i = 0; i < per_label_counts.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    mj::write_u64(out, per_label_counts[i].first);
    out.push_back(',');
    mj::write_u64(out, per_label_counts[i].second);
    out.push_back(']');
  }
  out.push_back(']');
  out.push_back('}');
}

void NodePropertyPagesDescriptor::to_json(std::string& out) const {
  out.push_back('{');
  mj::write_uuid_field(out, "id", id);
  mj::write_uuid_field(out, "parent_sst_id", parent_sst_id);
  mj::write_string_field(out, "path", path);
  mj::write_u64_field(out, "size_bytes", size_bytes);
  mj::write_u64_field(out, "format_version", format_version);
  mj::write_u64_field(out, "node_count", node_count);
  mj::write_u64_field(out, "cell_count", cell_count);
  mj::write_u64_field(out, "property_count", property_count);
  mj::write_u64_field(out, "page_count", page_count);
  mj::write_u64_field(out, "content_xxh3", content_xxh3);
  out.push_back('}');
}

void NodeLocatorDescriptor::to_json(std::string& out) const {
  out.push_back('{');
  mj::write_string_field(out, "path", path);
  mj::write_u64_field(out, "size_bytes", size_bytes);
  mj::write_u64_field(out, "entry_count", entry_count);
  mj::write_key(out, "property_pages");
  if (property_pages) {
    property_pages->to_json(out);
  } else {
    out.append("null");
  }
  out.push_back('}');
}

// ---- reading ----

namespace {

// null, or the record read by `read`.
template <class T, class F>
JsonResult<std::optional<T>> read_optional(json::Reader& r, F&& read) {
  auto null = r.try_read_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<T>{};
  auto v = read();
  if (!v) return std::unexpected(std::move(v).error());
  return std::optional<T>{std::move(*v)};
}

}  // namespace

Result<std::optional<BloomDescriptor>, json::JsonError> BloomDescriptor::from_json(json::Reader& r) {
  return read_optional<BloomDescriptor>(r, [&]() -> JsonResult<BloomDescriptor> {
    static constexpr FieldSpec kFields[] = {{"path", true},         {"size_bytes", true},  {"key_count", true},
                                            {"bits_per_key", true}, {"block_count", true}, {"xxhash3_64", true}};
    BloomDescriptor d;
    VELK_TRY(mj::read_record(r, "struct BloomDescriptor", kFields, [&](size_t i) -> JsonResult<void> {
      switch (i) {
        case 0: VELK_JSON_SET(d.path, r.read_string()); break;
        case 1: VELK_JSON_SET(d.size_bytes, r.read_u32()); break;
        case 2: VELK_JSON_SET(d.key_count, r.read_u64()); break;
        case 3: VELK_JSON_SET(d.bits_per_key, r.read_u8()); break;
        case 4: VELK_JSON_SET(d.block_count, r.read_u32()); break;
        default: VELK_JSON_SET(d.xxhash3_64, r.read_u64()); break;
      }
      return {};
    }));
    return d;
  });
}

Result<std::optional<PagedPropertyIndexDescriptor>, json::JsonError> PagedPropertyIndexDescriptor::from_json(
    json::Reader& r) {
  return read_optional<PagedPropertyIndexDescriptor>(r, [&]() -> JsonResult<PagedPropertyIndexDescriptor> {
    static constexpr FieldSpec kFields[] = {{"path", true}, {"size_bytes", true}};
    PagedPropertyIndexDescriptor d;
    VELK_TRY(mj::read_record(r, "struct PagedPropertyIndexDescriptor", kFields, [&](size_t i) -> JsonResult<void> {
      if (i == 0) {
        VELK_JSON_SET(d.path, r.read_string());
      } else {
        VELK_JSON_SET(d.size_bytes, r.read_u64());
      }
      return {};
    }));
    return d;
  });
}

Result<UniquePropertyIndexDescriptor, json::JsonError> UniquePropertyIndexDescriptor::from_json(json::Reader& r) {
  static constexpr FieldSpec kFields[] = {{"property", true},    {"path", true},   {"size_bytes", true},
                                          {"entry_count", true}, {"format", false}, {"paged", false},
                                          {"paged_build_unsupported", false}};
  UniquePropertyIndexDescriptor d;
  VELK_TRY(mj::read_record(r, "struct UniquePropertyIndexDescriptor", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: VELK_JSON_SET(d.property, r.read_string()); break;
      case 1: VELK_JSON_SET(d.path, r.read_string()); break;
      case 2: VELK_JSON_SET(d.size_bytes, r.read_u64()); break;
      case 3: VELK_JSON_SET(d.entry_count, r.read_u64()); break;
      case 4: VELK_JSON_SET(d.format, read_index_format(r)); break;
      case 5: VELK_JSON_SET(d.paged, PagedPropertyIndexDescriptor::from_json(r)); break;
      default: VELK_JSON_SET(d.paged_build_unsupported, r.read_bool()); break;
    }
    return {};
  }));
  return d;
}

Result<std::vector<UniquePropertyIndexDescriptor>, json::JsonError> UniquePropertyIndexDescriptor::list_from_json(
    json::Reader& r) {
  return mj::read_list<UniquePropertyIndexDescriptor>(r, [&] { return from_json(r); });
}

Result<EqualityIndexDescriptor, json::JsonError> EqualityIndexDescriptor::from_json(json::Reader& r) {
  static constexpr FieldSpec kFields[] = {
      {"property", true},         {"path", true},   {"size_bytes", true}, {"distinct_values", true},
      {"key_encoding", false},    {"mixed_type_complete", false},         {"format", false},
      {"paged", false},           {"paged_build_unsupported", false}, {"all_kinds", false}};
  EqualityIndexDescriptor d;
  VELK_TRY(mj::read_record(r, "struct EqualityIndexDescriptor", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: VELK_JSON_SET(d.property, r.read_string()); break;
      case 1: VELK_JSON_SET(d.path, r.read_string()); break;
      case 2: VELK_JSON_SET(d.size_bytes, r.read_u64()); break;
      case 3: VELK_JSON_SET(d.distinct_values, r.read_u64()); break;
      case 4: VELK_JSON_SET(d.key_encoding, read_equality_key_encoding(r)); break;
      case 5: VELK_JSON_SET(d.mixed_type_complete, r.read_bool()); break;
      case 6: VELK_JSON_SET(d.format, read_index_format(r)); break;
      case 7: VELK_JSON_SET(d.paged, PagedPropertyIndexDescriptor::from_json(r)); break;
      case 8: VELK_JSON_SET(d.paged_build_unsupported, r.read_bool()); break;
      default: VELK_JSON_SET(d.all_kinds, r.read_bool()); break;
    }
    return {};
  }));
  return d;
}

Result<std::vector<EqualityIndexDescriptor>, json::JsonError> EqualityIndexDescriptor::list_from_json(
    json::Reader& r) {
  return mj::read_list<EqualityIndexDescriptor>(r, [&] { return from_json(r); });
}

Result<CompositeEqualityIndexDescriptor, json::JsonError> CompositeEqualityIndexDescriptor::from_json(
    json::Reader& r) {
  static constexpr FieldSpec kFields[] = {
      {"properties", true},          {"path", true},          {"size_bytes", true}, {"distinct_values", true},
      {"mixed_type_complete", false}, {"key_encoding", false}, {"format", false},    {"paged", false},
      {"paged_build_unsupported", false}};
  CompositeEqualityIndexDescriptor d;
  VELK_TRY(
      mj::read_record(r, "struct CompositeEqualityIndexDescriptor", kFields, [&](size_t i) -> JsonResult<void> {
        switch (i) {
          case 0: VELK_JSON_SET(d.properties, mj::read_string_list(r)); break;
          case 1: VELK_JSON_SET(d.path, r.read_string()); break;
          case 2: VELK_JSON_SET(d.size_bytes, r.read_u64()); break;
          case 3: VELK_JSON_SET(d.distinct_values, r.read_u64()); break;
          case 4: VELK_JSON_SET(d.mixed_type_complete, r.read_bool()); break;
          case 5: VELK_JSON_SET(d.key_encoding, read_composite_key_encoding(r)); break;
          case 6: VELK_JSON_SET(d.format, read_index_format(r)); break;
          case 7: VELK_JSON_SET(d.paged, PagedPropertyIndexDescriptor::from_json(r)); break;
          default: VELK_JSON_SET(d.paged_build_unsupported, r.read_bool()); break;
        }
        return {};
      }));
  return d;
}

Result<std::vector<CompositeEqualityIndexDescriptor>, json::JsonError>
CompositeEqualityIndexDescriptor::list_from_json(json::Reader& r) {
  return mj::read_list<CompositeEqualityIndexDescriptor>(r, [&] { return from_json(r); });
}

Result<std::vector<std::pair<std::uint32_t, std::uint64_t>>, json::JsonError> read_per_label_counts(
    json::Reader& r) {
  using Pair = std::pair<std::uint32_t, std::uint64_t>;
  return mj::read_list<Pair>(r, [&]() -> JsonResult<Pair> {
    Pair p{};
    if (r.peek() != json::Kind::Array) return std::unexpected(r.invalid_type_here("a tuple of size 2"));
    VELK_TRY(r.begin_array("a tuple of size 2"));
    for (size_t i = 0; i < 2; ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(r.error(json::invalid_length(i, "a tuple of size 2")));
      if (i == 0) {
        VELK_JSON_SET(p.first, r.read_u32());
      } else {
        VELK_JSON_SET(p.second, r.read_u64());
      }
    }
    VELK_TRY(r.end_array());
    return p;
  });
}

Result<std::optional<LabelIndexDescriptor>, json::JsonError> LabelIndexDescriptor::from_json(json::Reader& r) {
  return read_optional<LabelIndexDescriptor>(r, [&]() -> JsonResult<LabelIndexDescriptor> {
    static constexpr FieldSpec kFields[] = {{"path", true},          {"size_bytes", true}, {"label_count", true},
                                            {"posting_count", true}, {"format", false},    {"per_label_counts", false}};
    LabelIndexDescriptor d;
    VELK_TRY(mj::read_record(r, "struct LabelIndexDescriptor", kFields, [&](size_t i) -> JsonResult<void> {
      switch (i) {
        case 0: VELK_JSON_SET(d.path, r.read_string()); break;
        case 1: VELK_JSON_SET(d.size_bytes, r.read_u64()); break;
        case 2: VELK_JSON_SET(d.label_count, r.read_u64()); break;
        case 3: VELK_JSON_SET(d.posting_count, r.read_u64()); break;
        case 4: VELK_JSON_SET(d.format, read_index_format(r)); break;
        default: VELK_JSON_SET(d.per_label_counts, read_per_label_counts(r)); break;
      }
      return {};
    }));
    return d;
  });
}

Result<std::optional<NodePropertyPagesDescriptor>, json::JsonError> NodePropertyPagesDescriptor::from_json(
    json::Reader& r) {
  return read_optional<NodePropertyPagesDescriptor>(r, [&]() -> JsonResult<NodePropertyPagesDescriptor> {
    static constexpr FieldSpec kFields[] = {
        {"id", true},         {"parent_sst_id", true}, {"path", true},           {"size_bytes", true},
        {"format_version", true}, {"node_count", true}, {"cell_count", true},    {"property_count", true},
        {"page_count", true}, {"content_xxh3", true}};
    NodePropertyPagesDescriptor d;
    VELK_TRY(mj::read_record(r, "struct NodePropertyPagesDescriptor", kFields, [&](size_t i) -> JsonResult<void> {
      switch (i) {
        case 0: VELK_JSON_SET(d.id, mj::read_uuid(r)); break;
        case 1: VELK_JSON_SET(d.parent_sst_id, mj::read_uuid(r)); break;
        case 2: VELK_JSON_SET(d.path, r.read_string()); break;
        case 3: VELK_JSON_SET(d.size_bytes, r.read_u64()); break;
        case 4: VELK_JSON_SET(d.format_version, r.read_u16()); break;
        case 5: VELK_JSON_SET(d.node_count, r.read_u64()); break;
        case 6: VELK_JSON_SET(d.cell_count, r.read_u64()); break;
        case 7: VELK_JSON_SET(d.property_count, r.read_u32()); break;
        case 8: VELK_JSON_SET(d.page_count, r.read_u32()); break;
        default: VELK_JSON_SET(d.content_xxh3, r.read_u64()); break;
      }
      return {};
    }));
    return d;
  });
}

Result<std::optional<NodeLocatorDescriptor>, json::JsonError> NodeLocatorDescriptor::from_json(json::Reader& r) {
  return read_optional<NodeLocatorDescriptor>(r, [&]() -> JsonResult<NodeLocatorDescriptor> {
    static constexpr FieldSpec kFields[] = {
        {"path", true}, {"size_bytes", true}, {"entry_count", true}, {"property_pages", false}};
    NodeLocatorDescriptor d;
    VELK_TRY(mj::read_record(r, "struct NodeLocatorDescriptor", kFields, [&](size_t i) -> JsonResult<void> {
      switch (i) {
        case 0: VELK_JSON_SET(d.path, r.read_string()); break;
        case 1: VELK_JSON_SET(d.size_bytes, r.read_u64()); break;
        case 2: VELK_JSON_SET(d.entry_count, r.read_u64()); break;
        default: VELK_JSON_SET(d.property_pages, NodePropertyPagesDescriptor::from_json(r)); break;
      }
      return {};
    }));
    return d;
  });
}

}  // namespace velk
