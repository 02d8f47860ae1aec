#include "storage/search/vector/vector_v6_format.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/checksum.h"
#include "storage/search/vector/vector_payload.h"

namespace velk::vector_v6 {

using byte_codec::ByteReader;
using byte_codec::ByteWriter;
using byte_codec::CodecError;
using byte_codec::CodecResult;
using byte_codec::saturating_add;

namespace {

constexpr std::string_view kContentDomain = "VelkDB/VectorV6Content/v1";
constexpr std::string_view kSizeLimitReached = "the size limit has been reached";
constexpr uint64_t kMaxMetric = 2;

StorageError inv(std::string_view message) { return StorageError::invariant(message); }

void encode_node_id(ByteWriter& w, const NodeId& id) { w.raw(std::span<const uint8_t>(id.bytes())); }

CodecResult<NodeId> decode_node_id(ByteReader& r) {
  auto b = VELK_TRY(r.fixed<16>());
  return NodeId::from_bytes(b);
}

// Bytes of a filter directory on the wire, saturating.
uint64_t filters_size(std::span<const search::FilterPropertyEntry> filters) {
  uint64_t size = 8;
  for (const auto& e : filters) {
    size = saturating_add(size, saturating_add(24, e.name.size()));
    for (const auto& v : e.values) size = saturating_add(size, saturating_add(v.value.encoded_size(), 8 + 4 + 28));
  }
  return size;
}

uint64_t pages_size(size_t pages) {
  return pages > (UINT64_MAX - 8) / kPageRefLen ? UINT64_MAX : 8 + kPageRefLen * uint64_t{pages};
}

void encode_directories(ByteWriter& w, std::span<const VectorPageRef> pages,
                        std::span<const search::FilterPropertyEntry> filters) {
  w.seq_len(pages.size());
  for (const auto& p : pages) p.encode(w);
  w.seq_len(filters.size());
  for (const auto& f : filters) f.encode(w);
}

CodecResult<Footer> decode_footer_fields(ByteReader& r) {
  Footer f;
  f.version = VELK_TRY(r.u16());
  f.variant = VELK_TRY(r.u32());
  if (f.variant != 0) {
    return std::unexpected(CodecError::invalid_value("variant " + std::to_string(f.variant), "variant 0"));
  }
  f.binding = VELK_TRY(search::SearchSegmentWireFooter::decode(r));
  f.dimension = VELK_TRY(r.u32());
  f.metric = VELK_TRY(r.u32());
  if (f.metric > kMaxMetric) {
    return std::unexpected(CodecError::invalid_value("metric " + std::to_string(f.metric), "a metric code up to 2"));
  }
  f.live_delta = VELK_TRY(r.i64());
  const uint64_t np = VELK_TRY(r.seq_len(kPageRefLen));
  f.pages.reserve(np);  // seq_len bounded it by the bytes that remain
  for (uint64_t i = 0; i < np; ++i) f.pages.push_back(VELK_TRY(VectorPageRef::decode(r)));
  const uint64_t nf = VELK_TRY(r.seq_len(24));
  f.filters.reserve(nf);
  for (uint64_t i = 0; i < nf; ++i) f.filters.push_back(VELK_TRY(search::FilterPropertyEntry::decode(r)));
  VELK_TRY(search::expect_end(r));
  return f;
}

}  // namespace

void VectorPageRef::encode(ByteWriter& w) const {
  w.u64(first_ordinal);
  w.u32(rows);
  encode_node_id(w, first_node_id);
  encode_node_id(w, last_node_id);
  w.u64(min_lsn);
  w.u64(max_lsn);
  block.encode(w);
}

CodecResult<VectorPageRef> VectorPageRef::decode(ByteReader& r) {
  VectorPageRef p;
  p.first_ordinal = VELK_TRY(r.u64());
  p.rows = VELK_TRY(r.u32());
  p.first_node_id = VELK_TRY(decode_node_id(r));
  p.last_node_id = VELK_TRY(decode_node_id(r));
  p.min_lsn = VELK_TRY(r.u64());
  p.max_lsn = VELK_TRY(r.u64());
  p.block = VELK_TRY(search::SearchBlockRef::decode(r));
  return p;
}

StorageResult<std::vector<uint8_t>> encode_footer(const Footer& f) {
  constexpr std::string_view kLabel = "vector v6 footer";
  // Size pass before anything is written: the directories can be large.
  ByteWriter binding;
  f.binding.encode(binding);
  uint64_t size = saturating_add(binding.size(), 4 + 4 + 8);
  size = saturating_add(size, pages_size(f.pages.size()));
  size = saturating_add(size, filters_size(f.filters));
  if (size > kMaxFooterLen - 6) {
    return std::unexpected(inv(fmt::format("{} encode failed: {}", kLabel, kSizeLimitReached)));
  }
  ByteWriter w(6 + size);
  w.u16(f.version);
  w.u32(f.variant);
  w.raw(binding.view());
  w.u32(f.dimension);
  w.u32(f.metric);
  w.i64(f.live_delta);
  encode_directories(w, f.pages, f.filters);
  if (w.size() == 0 || w.size() > kMaxFooterLen) {
    return std::unexpected(inv(fmt::format("{} exceeds its wire limit", kLabel)));
  }
  return w.take();
}

StorageResult<Footer> decode_footer_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxFooterLen) return std::unexpected(inv("vector v6 footer length is invalid"));
  ByteReader r(bytes);
  auto f = decode_footer_fields(r);
  if (!f) return std::unexpected(inv(fmt::format("vector v6 {} decode failed: {}", "footer", f.error().message())));
  return std::move(*f);
}

StorageResult<uint64_t> content_digest(const search_delta::SearchVersionTableRef& version_table, uint32_t dimension,
                                       uint32_t metric, int64_t live_delta, std::span<const VectorPageRef> pages,
                                       std::span<const search::FilterPropertyEntry> filters) {
  constexpr std::string_view kLabel = "vector v6 content digest";
  ByteWriter table;
  version_table.encode(table);
  uint64_t size = saturating_add(table.size(), 4 + 4 + 8);
  size = saturating_add(size, pages_size(pages.size()));
  size = saturating_add(size, filters_size(filters));
  if (size > kMaxFooterLen - 39) {
    return std::unexpected(inv(fmt::format("{} encode failed: {}", kLabel, kSizeLimitReached)));
  }
  ByteWriter w(39 + size);
  w.str(kContentDomain);
  w.u16(6);
  w.u32(0);
  w.raw(table.view());
  w.u32(dimension);
  w.u32(metric);
  w.i64(live_delta);
  encode_directories(w, pages, filters);
  if (w.size() == 0 || w.size() > kMaxFooterLen) {
    return std::unexpected(inv(fmt::format("{} exceeds its wire limit", kLabel)));
  }
  return checksum::xxh3_64_nonzero(w.view());
}

std::array<uint8_t, kTrailerLen> encode_trailer(uint64_t footer_len, uint32_t footer_crc32) {
  ByteWriter w(kTrailerLen);
  w.raw(kTrailerMagic);
  w.u64(footer_len);
  w.u32(footer_crc32);
  std::array<uint8_t, kTrailerLen> out;
  std::memcpy(out.data(), w.data().data(), kTrailerLen);
  return out;
}

StorageResult<std::pair<uint64_t, uint32_t>> decode_trailer(std::span<const uint8_t> b) {
  if (b.size() != kTrailerLen || std::memcmp(b.data(), kTrailerMagic.data(), kTrailerMagic.size()) != 0) {
    return std::unexpected(inv("vector v6 trailer magic/length mismatch"));
  }
  return std::pair{byte_codec::load_u64_le(b.data() + 8), byte_codec::load_u32_le(b.data() + 16)};
}

std::vector<uint8_t> encode_page(uint32_t dimension, std::span<const VectorRow> rows) {
  ByteWriter w(kPageHeaderLen + rows.size() * (32 + 4 * uint64_t{dimension}));
  w.u32(static_cast<uint32_t>(rows.size()));
  w.u32(dimension);
  for (const auto& row : rows) {
    VELK_ASSERT(row.vector.size() == dimension, "vector page row has the wrong dimension");
    encode_node_id(w, row.node_id);
    w.u64(row.lsn);
    w.u64(row.fingerprint);
    write_components(w, row.vector);
  }
  return w.take();
}

StorageResult<std::vector<VectorRow>> decode_page(std::span<const uint8_t> raw, const VectorPageRef& ref,
                                                  uint32_t dimension) {
  if (raw.size() < kPageHeaderLen || byte_codec::load_u32_le(raw.data()) != ref.rows ||
      byte_codec::load_u32_le(raw.data() + 4) != dimension) {
    return std::unexpected(inv("vector v6 page header is inconsistent"));
  }
  const uint64_t row_len = 32 + 4 * uint64_t{dimension};
  uint64_t body = 0;
  if (__builtin_mul_overflow(uint64_t{ref.rows}, row_len, &body)) {
    return std::unexpected(inv("vector v6 page length overflows"));
  }
  if (raw.size() - kPageHeaderLen != body) return std::unexpected(inv("vector v6 page length is inconsistent"));

  std::vector<VectorRow> rows;
  rows.reserve(ref.rows);
  const uint8_t* p = raw.data() + kPageHeaderLen;
  for (uint32_t i = 0; i < ref.rows; ++i, p += row_len) {
    VectorRow row;
    row.node_id = NodeId::from_bytes(std::span<const uint8_t, 16>(p, 16));
    row.lsn = byte_codec::load_u64_le(p + 16);
    row.fingerprint = byte_codec::load_u64_le(p + 24);
    if (row.lsn == 0) return std::unexpected(inv("vector v6 page contains LSN zero"));
    row.vector.resize(dimension);
    for (uint32_t c = 0; c < dimension; ++c) {
      float x = std::bit_cast<float>(byte_codec::load_u32_le(p + 32 + 4 * uint64_t{c}));
      if (!std::isfinite(x)) return std::unexpected(inv("vector v6 page contains a non-finite component"));
      row.vector[c] = x;
    }
    rows.push_back(std::move(row));
  }
  bool agrees = !rows.empty() && rows.front().node_id == ref.first_node_id && rows.back().node_id == ref.last_node_id;
  uint64_t min_lsn = UINT64_MAX, max_lsn = 0;
  for (size_t i = 0; agrees && i < rows.size(); ++i) {
    if (i > 0 && !(rows[i - 1].node_id < rows[i].node_id)) agrees = false;
    min_lsn = std::min(min_lsn, rows[i].lsn);
    max_lsn = std::max(max_lsn, rows[i].lsn);
  }
  if (!agrees || min_lsn != ref.min_lsn || max_lsn != ref.max_lsn) {
    return std::unexpected(inv("vector v6 page disagrees with its directory entry"));
  }
  return rows;
}

}  // namespace velk::vector_v6
