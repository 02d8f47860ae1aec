#include "storage/search/vector/vector_v5_format.h"

#include <fmt/format.h>

#include "core/checksum.h"

namespace velk::vector_v5 {

using byte_codec::ByteReader;
using byte_codec::ByteWriter;
using byte_codec::CodecError;
using byte_codec::CodecResult;
using byte_codec::saturating_add;
using byte_codec::saturating_mul;

namespace {

constexpr std::string_view kLeftOver = "Slice had bytes remaining after deserialization";

// Reservation caps for declared counts: a corrupt count fails at the end of
// the input instead of allocating.
size_t capped(uint64_t count, uint64_t cap) { return static_cast<size_t>(count < cap ? count : cap); }

#define V5_TRY(var, expr)                                 \
  auto var##_r = (expr);                                  \
  if (!var##_r) return std::unexpected(var##_r.error());  \
  auto var = *var##_r

void put_block(ByteWriter& w, const VectorV5BlockRef& b) {
  w.u64(b.offset);
  w.u32(b.stored_len);
  w.u32(b.raw_len);
  w.u32(b.crc32);
}

CodecResult<VectorV5BlockRef> get_block(ByteReader& r) {
  VectorV5BlockRef b;
  V5_TRY(off, r.u64());
  V5_TRY(stored, r.u32());
  V5_TRY(raw, r.u32());
  V5_TRY(crc, r.u32());
  b.offset = off;
  b.stored_len = stored;
  b.raw_len = raw;
  b.crc32 = crc;
  return b;
}

CodecResult<NodeId> get_node_id(ByteReader& r) {
  V5_TRY(bytes, r.fixed<16>());
  return NodeId::from_bytes(std::span<const uint8_t, 16>(bytes));
}

}  // namespace

std::optional<VectorMetric> parse_metric(std::string_view name) {
  if (name == "cosine") return VectorMetric::Cosine;
  if (name == "dot") return VectorMetric::Dot;
  if (name == "euclidean") return VectorMetric::Euclidean;
  return std::nullopt;
}

const char* metric_name(VectorMetric m) {
  switch (m) {
    case VectorMetric::Cosine: return "cosine";
    case VectorMetric::Dot: return "dot";
    default: return "euclidean";
  }
}

uint64_t footer_encoded_len(const Footer& f) {
  uint64_t n = saturating_add(66, f.metric.size());
  for (const auto& node : f.nodes) {
    uint64_t k = saturating_add(21 + (node.leaf_page ? 4 : 0), node.codes.size());
    k = saturating_add(k, saturating_mul(4, node.children.size()));
    n = saturating_add(n, k);
  }
  n = saturating_add(n, saturating_add(8, saturating_mul(44, f.pages.size())));
  n = saturating_add(n, 8);
  for (const auto& p : f.filter_properties) n = saturating_add(n, saturating_add(8, p.size()));
  return saturating_add(n, 6);
}

uint64_t navigation_raw_len(uint64_t rows, uint64_t dimension, const FilterBitmaps& filters) {
  uint64_t n = saturating_add(32, saturating_mul(20, rows));
  n = saturating_add(n, saturating_mul(rows, dimension));
  for (const auto& [name, values] : filters) {
    n = saturating_add(n, saturating_add(16, name.size()));
    for (const auto& [key, words] : values) {
      n = saturating_add(n, saturating_add(16 + key.size(), saturating_mul(8, words.size())));
    }
  }
  return n;
}

void encode_footer(ByteWriter& w, const Footer& f) {
  w.u16(f.format_version);
  w.u32(f.dimension);
  w.str(f.metric);
  w.u64(f.point_count);
  w.raw(f.first_node_id.bytes());
  w.raw(f.last_node_id.bytes());
  w.u32(f.root);
  w.seq_len(f.nodes.size());
  for (const auto& node : f.nodes) {
    w.seq_len(node.codes.size());
    for (int8_t c : node.codes) w.i8(c);
    w.f32(node.scale);
    w.seq_len(node.children.size());
    for (uint32_t c : node.children) w.u32(c);
    w.option_tag(node.leaf_page.has_value());
    if (node.leaf_page) w.u32(*node.leaf_page);
  }
  w.seq_len(f.pages.size());
  for (const auto& p : f.pages) {
    w.u32(p.row_count);
    put_block(w, p.navigation);
    put_block(w, p.exact);
  }
  w.seq_len(f.filter_properties.size());
  for (const auto& name : f.filter_properties) w.str(name);
  w.u32(f.page_rows);
  w.u16(f.branch_factor);
}

CodecResult<Footer> decode_footer_bytes(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  Footer f;
  V5_TRY(version, r.u16());
  f.format_version = version;
  V5_TRY(dim, r.u32());
  f.dimension = dim;
  V5_TRY(metric, r.str());
  f.metric = std::move(metric);
  V5_TRY(points, r.u64());
  f.point_count = points;
  V5_TRY(first, get_node_id(r));
  f.first_node_id = first;
  V5_TRY(last, get_node_id(r));
  f.last_node_id = last;
  V5_TRY(root, r.u32());
  f.root = root;
  V5_TRY(node_count, r.seq_len());
  f.nodes.reserve(capped(node_count, 16384));
  for (uint64_t i = 0; i < node_count; ++i) {
    CentroidNode node;
    V5_TRY(codes, r.seq_len());
    node.codes.reserve(capped(codes, 1048576));
    for (uint64_t c = 0; c < codes; ++c) {
      V5_TRY(code, r.i8());
      node.codes.push_back(code);
    }
    V5_TRY(scale, r.f32());
    node.scale = scale;
    V5_TRY(children, r.seq_len());
    node.children.reserve(capped(children, 262144));
    for (uint64_t c = 0; c < children; ++c) {
      V5_TRY(child, r.u32());
      node.children.push_back(child);
    }
    V5_TRY(has_leaf, r.option_tag());
    if (has_leaf) {
      V5_TRY(leaf, r.u32());
      node.leaf_page = leaf;
    }
    f.nodes.push_back(std::move(node));
  }
  V5_TRY(page_count, r.seq_len());
  f.pages.reserve(capped(page_count, 18724));
  for (uint64_t i = 0; i < page_count; ++i) {
    VectorV5PageRef p;
    V5_TRY(rows, r.u32());
    p.row_count = rows;
    V5_TRY(nav, get_block(r));
    p.navigation = nav;
    V5_TRY(exact, get_block(r));
    p.exact = exact;
    f.pages.push_back(p);
  }
  V5_TRY(prop_count, r.seq_len());
  f.filter_properties.reserve(capped(prop_count, 43690));
  for (uint64_t i = 0; i < prop_count; ++i) {
    V5_TRY(name, r.str());
    f.filter_properties.push_back(std::move(name));
  }
  V5_TRY(page_rows, r.u32());
  f.page_rows = page_rows;
  V5_TRY(bf, r.u16());
  f.branch_factor = bf;
  if (!r.at_end()) return std::unexpected(CodecError::custom(std::string(kLeftOver)));
  return f;
}

void encode_navigation_page(ByteWriter& w, const NavigationPage& p) {
  w.seq_len(p.node_ids.size());
  for (const auto& id : p.node_ids) w.raw(id.bytes());
  w.seq_len(p.codes.size());
  for (int8_t c : p.codes) w.i8(c);
  w.seq_len(p.scales.size());
  for (float s : p.scales) w.f32(s);
  w.seq_len(p.filters.size());
  for (const auto& [name, values] : p.filters) {
    w.str(name);
    w.seq_len(values.size());
    for (const auto& [key, words] : values) {
      w.str(key);
      w.seq_len(words.size());
      for (uint64_t word : words) w.u64(word);
    }
  }
}

CodecResult<NavigationPage> decode_navigation_page(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  NavigationPage p;
  V5_TRY(ids, r.seq_len());
  p.node_ids.reserve(capped(ids, 65536));
  for (uint64_t i = 0; i < ids; ++i) {
    V5_TRY(id, get_node_id(r));
    p.node_ids.push_back(id);
  }
  V5_TRY(codes, r.seq_len());
  if (codes > r.remaining()) return std::unexpected(CodecError::unexpected_end(codes, r.remaining()));
  // One copy of the whole run: a search decodes every probed page, and the
  // codes are most of its bytes.
  V5_TRY(code_bytes, r.raw(static_cast<size_t>(codes)));
  const auto* first_code = reinterpret_cast<const int8_t*>(code_bytes.data());
  p.codes.assign(first_code, first_code + code_bytes.size());
  V5_TRY(scales, r.seq_len());
  p.scales.reserve(capped(scales, 262144));
  for (uint64_t i = 0; i < scales; ++i) {
    V5_TRY(s, r.f32());
    p.scales.push_back(s);
  }
  V5_TRY(props, r.seq_len());
  for (uint64_t i = 0; i < props; ++i) {
    V5_TRY(name, r.str());
    V5_TRY(value_count, r.seq_len());
    std::map<std::string, std::vector<uint64_t>> values;
    for (uint64_t v = 0; v < value_count; ++v) {
      V5_TRY(key, r.str());
      V5_TRY(words, r.seq_len());
      std::vector<uint64_t> bitmap;
      bitmap.reserve(capped(words, 131072));
      for (uint64_t k = 0; k < words; ++k) {
        V5_TRY(word, r.u64());
        bitmap.push_back(word);
      }
      // Maps are stored in key order; a repeated key keeps the later entry.
      values.insert_or_assign(std::move(key), std::move(bitmap));
    }
    p.filters.insert_or_assign(std::move(name), std::move(values));
  }
  if (!r.at_end()) return std::unexpected(CodecError::custom(std::string(kLeftOver)));
  return p;
}

std::optional<Trailer> decode_trailer(std::span<const uint8_t> bytes) {
  if (bytes.size() != kTrailerLen) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(bytes.data()), 8) != kTrailerMagic) return std::nullopt;
  return Trailer{byte_codec::load_u64_le(bytes.data() + 8), byte_codec::load_u32_le(bytes.data() + 16)};
}

std::string encode_trailer(uint64_t footer_len, uint32_t footer_crc) {
  ByteWriter w(kTrailerLen);
  w.raw(kTrailerMagic);
  w.u64(footer_len);
  w.u32(footer_crc);
  return std::string(w.data().begin(), w.data().end());
}

StorageResult<void> write_footer(SpoolFile& file, const Footer& f) {
  const uint64_t expected = footer_encoded_len(f);
  if (expected == 0 || expected > kMaxFooterLen) {
    return std::unexpected(StorageError::invariant(fmt::format("vector v5 external footer length {} is invalid", expected)));
  }
  ByteWriter w(static_cast<size_t>(expected));
  encode_footer(w, f);
  if (w.size() != expected) {
    return std::unexpected(StorageError::invariant("vector v5 footer serialized length changed unexpectedly"));
  }
  const auto view = w.view();
  if (auto r = file.write_all(std::string_view(reinterpret_cast<const char*>(view.data()), view.size())); !r) {
    return std::unexpected(StorageError::invariant(fmt::format("vector v5 footer encode failed: {}", r.error().to_string())));
  }
  if (auto r = file.write_all(encode_trailer(expected, checksum::crc32(view))); !r) return std::unexpected(r.error());
  return {};
}

StorageResult<VectorV5BlockRef> block_ref(uint64_t offset, uint64_t stored_len, uint64_t raw_len, uint32_t crc,
                                          std::string_view name) {
  if (stored_len == 0 || stored_len > kMaxStoredLen) {
    return std::unexpected(
        StorageError::invariant(fmt::format("vector v5 external {} compressed length {} is invalid", name, stored_len)));
  }
  if (raw_len > UINT32_MAX) {
    return std::unexpected(StorageError::invariant(fmt::format("vector v5 {} raw length exceeds u32", name)));
  }
  return VectorV5BlockRef{offset, static_cast<uint32_t>(stored_len), static_cast<uint32_t>(raw_len), crc};
}

}  // namespace velk::vector_v5
