#include "storage/search_lsm/catalog_signature.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "core/blake3.h"
#include "core/float_text.h"
#include "core/json_writer.h"

namespace velk {

namespace {

constexpr std::string_view kCatalogDomain = "velkdb-search-lsm-catalog";
constexpr std::string_view kLegacyBaseDomain = "velkdb-search-lsm-legacy-base";
constexpr std::uint32_t kSignatureVersion = 1;

// Little-endian, length-prefixed fields fed into one BLAKE3 state.
class DigestInput {
 public:
  explicit DigestInput(std::string_view domain) { h_.update(domain); }
  void byte(std::uint8_t v) { h_.update(std::span<const std::uint8_t>(&v, 1)); }
  void u16(std::uint16_t v) { le(v); }
  void u32(std::uint32_t v) { le(v); }
  void u64(std::uint64_t v) { le(v); }
  void f32(float v) { le(std::bit_cast<std::uint32_t>(v)); }
  void text(std::string_view s) {
    u64(s.size());
    h_.update(s);
  }
  void raw16(std::span<const std::uint8_t, 16> b) { h_.update(std::span<const std::uint8_t>(b)); }
  blake3::Hash digest() const { return h_.finalize(); }
  std::string signature() const {
    const blake3::Hash d = digest();
    return fmt::format("search-lsm-v{}:{}", kSignatureVersion, blake3::to_hex(d));
  }

 private:
  template <class U>
  void le(U v) {
    std::uint8_t b[sizeof(U)];
    for (size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    h_.update(std::span<const std::uint8_t>(b, sizeof(U)));
  }
  blake3::Hasher h_;
};

bool is_filter_type(DataTypeKind k) {
  return k == DataTypeKind::Bool || k == DataTypeKind::Utf8 || k == DataTypeKind::LargeUtf8;
}

bool is_native_filter(const PropertyDef& p) { return p.indexed && !p.unique && is_filter_type(p.data_type.kind()); }

void write_filter_schema(DigestInput& in, const SchemaLabelMap& labels, std::string_view label) {
  in.u16(1);
  auto it = labels.find(label);
  if (it == labels.end()) {
    in.u64(0);
    return;
  }
  std::vector<const PropertyDef*> props;
  for (const PropertyDef& p : it->second.properties) {
    if (is_native_filter(p)) props.push_back(&p);
  }
  std::sort(props.begin(), props.end(), [](const PropertyDef* a, const PropertyDef* b) {
    if (a->name != b->name) return a->name < b->name;
    if (a->data_type.kind() != b->data_type.kind()) return a->data_type.kind() < b->data_type.kind();
    if (a->indexed != b->indexed) return a->indexed < b->indexed;
    return a->unique < b->unique;
  });
  in.u64(props.size());
  for (const PropertyDef* p : props) {
    in.text(p->name);
    in.byte(static_cast<std::uint8_t>(p->data_type.kind()));
    if (p->data_type.is_vector()) in.u32(p->data_type.dim());
    in.byte(p->indexed ? 1 : 0);
    in.byte(p->unique ? 1 : 0);
  }
}

DigestInput text_digest_input(const TextIndexDescriptor& d) {
  DigestInput in(kCatalogDomain);
  in.u16(1);
  in.byte(static_cast<std::uint8_t>(SearchLsmKind::Text));
  in.text(d.name);
  in.text(d.label);
  in.u16(1);
  std::vector<std::string_view> props(d.properties.begin(), d.properties.end());
  std::sort(props.begin(), props.end());
  props.erase(std::unique(props.begin(), props.end()), props.end());
  in.u64(props.size());
  for (std::string_view p : props) in.text(p);
  return in;
}

}  // namespace

std::string vector_catalog_signature(const SchemaLabelMap& labels, const VectorIndexDescriptor& d) {
  DigestInput in(kCatalogDomain);
  in.u16(1);
  in.byte(static_cast<std::uint8_t>(SearchLsmKind::Vector));
  in.text(d.name);
  in.text(d.label);
  in.text(d.property);
  in.u64(d.dim);
  in.byte(static_cast<std::uint8_t>(d.metric));
  in.u64(d.r);
  in.u64(d.l_build);
  in.f32(d.alpha);
  in.byte(static_cast<std::uint8_t>(d.quantization));
  write_filter_schema(in, labels, d.label);
  return in.signature();
}

std::string text_catalog_signature(const TextIndexDescriptor& d) { return text_digest_input(d).signature(); }

std::optional<std::string> search_lsm_catalog_signature(const Manifest& manifest, SearchLsmKind kind,
                                                        std::string_view name) {
  auto unique_named = [&](const auto& list) -> decltype(&list[0]) {
    decltype(&list[0]) found = nullptr;
    for (const auto& d : list) {
      if (d.name != name) continue;
      if (found) return nullptr;
      found = &d;
    }
    return found;
  };
  if (kind == SearchLsmKind::Vector) {
    const VectorIndexDescriptor* d = unique_named(manifest.vector_indexes);
    if (!d) return std::nullopt;
    return vector_catalog_signature(manifest.schema.labels, *d);
  }
  const TextIndexDescriptor* d = unique_named(manifest.text_indexes);
  if (!d) return std::nullopt;
  DigestInput in = text_digest_input(*d);
  write_filter_schema(in, manifest.schema.labels, d->label);
  return in.signature();
}

namespace {

void write_member(std::string& out, std::string_view key, std::string_view value) {
  json::write_member_key(key, out);
  json::write_str(value, out);
}

void write_member(std::string& out, std::string_view key, std::uint64_t value) {
  json::write_member_key(key, out);
  json::write_u64(value, out);
}

}  // namespace

std::string text_catalog_descriptor_json(const TextIndexDescriptor& d) {
  std::string out = "{";
  write_member(out, "name", d.name);
  write_member(out, "label", d.label);
  json::write_member_key("properties", out);
  out.push_back('[');
  for (size_t i = 0; i < d.properties.size(); ++i) {
    if (i) out.push_back(',');
    json::write_str(d.properties[i], out);
  }
  out.append("]}");
  return out;
}

std::string vector_catalog_descriptor_json(const SchemaLabelMap& labels, const VectorIndexDescriptor& d) {
  std::string out = "[{";
  write_member(out, "name", d.name);
  write_member(out, "label", d.label);
  write_member(out, "property", d.property);
  write_member(out, "dim", std::uint64_t{d.dim});
  write_member(out, "metric", vector_metric_name(d.metric));
  write_member(out, "r", d.r);
  write_member(out, "l_build", d.l_build);
  json::write_member_key("alpha", out);
  float_text::append_json_f32(out, d.alpha);
  write_member(out, "quantization", d.quantization == VectorQuantization::Int8 ? "int8" : "none");
  out.append("},[");
  // Wider than the native filters: unique properties are listed too.
  std::vector<const PropertyDef*> props;
  if (auto it = labels.find(d.label); it != labels.end()) {
    for (const PropertyDef& p : it->second.properties) {
      if (is_filter_type(p.data_type.kind()) && (p.indexed || p.unique)) props.push_back(&p);
    }
  }
  std::stable_sort(props.begin(), props.end(),
                   [](const PropertyDef* a, const PropertyDef* b) { return a->name < b->name; });
  for (size_t i = 0; i < props.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    json::write_str(props[i]->name, out);
    out.push_back(',');
    json::write_str(props[i]->data_type.name(), out);
    out.push_back(',');
    json::write_bool(props[i]->indexed, out);
    out.push_back(',');
    json::write_bool(props[i]->unique, out);
    out.push_back(']');
  }
  out.append("]]");
  return out;
}

std::vector<std::string> native_filter_properties(const SchemaLabelMap& labels, std::string_view label) {
  std::vector<std::string> out;
  auto it = labels.find(label);
  if (it == labels.end()) return out;
  for (const PropertyDef& p : it->second.properties) {
    if (is_native_filter(p)) out.push_back(p.name);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::uint64_t legacy_base_segment_id(const SstDescriptor& sst, SearchSegmentFormat format,
                                     std::span<const std::string> filter_properties) {
  DigestInput in(kLegacyBaseDomain);
  in.u16(1);
  in.byte(static_cast<std::uint8_t>(format));
  in.raw16(sst.id.bytes());
  in.byte(static_cast<std::uint8_t>(sst.kind));
  in.text(sst.scope);
  in.u64(sst.size_bytes);
  in.u64(sst.row_count);
  in.raw16(sst.min_key);
  in.raw16(sst.max_key);
  in.u64(sst.min_lsn);
  in.u64(sst.max_lsn);
  if (const auto* g = std::get_if<KindSpecificStats::VectorGraph>(&sst.kind_specific.value)) {
    in.byte(0x00);
    in.u32(g->dim);
    in.text(g->metric);
    in.u64(g->point_count);
    in.u64(g->r);
    in.u64(g->l_build);
    in.f32(g->alpha);
    in.u32(g->entry_medoid);
  } else if (const auto* t = std::get_if<KindSpecificStats::TextIndex>(&sst.kind_specific.value)) {
    in.byte(0x01);
    in.u64(t->doc_count);
    in.u64(t->term_count);
    in.u64(t->total_len);
  } else {
    in.byte(0xFF);
  }
  in.u64(filter_properties.size());
  for (const std::string& p : filter_properties) in.text(p);
  const blake3::Hash h = in.digest();
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | h[static_cast<size_t>(i)];
  return v == 0 ? 1 : v;
}

}  // namespace velk
