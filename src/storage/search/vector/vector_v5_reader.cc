#include "storage/search/vector/vector_v5_reader.h"

#include <zstd.h>

#include <cmath>
#include <fmt/format.h>

#include "core/checksum.h"
#include "core/profile.h"
#include "storage/search/segment_footer.h"
#include "storage/search/vector/distance_kernels.h"
#include "storage/zstd_context.h"

namespace velk {

uint64_t VectorV5DecodedPages::estimate(const vector_v5::Footer& footer) {
  uint64_t bytes = 0;
  for (const auto& p : footer.pages) {
    // The navigation page twice (raw and decoded), its codes again grouped
    // in blocks of lanes, the exact page and a gap per row.
    const uint64_t lane_bytes =
        byte_codec::saturating_add(navigation_groups_bytes(p.row_count, footer.dimension), 4 * uint64_t{p.row_count});
    bytes = byte_codec::saturating_add(
        bytes, byte_codec::saturating_add(uint64_t{128} + 2 * uint64_t{p.navigation.raw_len} + p.exact.raw_len,
                                          lane_bytes));
  }
  // The leaf centroids in lanes, with their pages.
  const uint64_t leaf_rows =
      (uint64_t{footer.pages.size()} + kNavigationLanes - 1) / kNavigationLanes * kNavigationLanes;
  bytes = byte_codec::saturating_add(
      bytes, byte_codec::saturating_add(8 * leaf_rows, byte_codec::saturating_mul(leaf_rows, footer.dimension)));
  return bytes;
}

std::shared_ptr<const VectorV5Reader> with_decoded_pages(const VectorV5Reader& reader) {
  auto copy = std::make_shared<VectorV5Reader>(reader);
  copy->decoded = std::make_shared<VectorV5DecodedPages>(reader.footer.pages.size());
  return copy;
}

}  // namespace velk

namespace velk::vector_v5 {

namespace {

StorageError inv(std::string message) { return StorageError::invariant(message); }

std::span<const uint8_t> view(const Bytes& b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }

StorageResult<void> check_block(const VectorV5BlockRef& b, uint64_t start, uint64_t footer_offset, uint64_t& end) {
  if (b.stored_len == 0 || b.stored_len > kMaxStoredLen || b.raw_len == 0 || b.raw_len > kMaxRawLen) {
    return std::unexpected(inv("vector v5 page block size is invalid"));
  }
  if (b.offset > UINT64_MAX - b.stored_len) return std::unexpected(inv("vector v5 block range overflows u64"));
  end = b.offset + b.stored_len;
  if (b.offset < start || end > footer_offset) {
    return std::unexpected(inv("vector v5 page blocks overlap or leave object bounds"));
  }
  return {};
}

bool valid_centroid(const CentroidNode& n, uint32_t dimension) {
  if (n.codes.size() != dimension) return false;
  if (!std::isfinite(n.scale) || n.scale < 0.0f) return false;
  if (n.scale == 0.0f) {
    for (int8_t c : n.codes) {
      if (c != 0) return false;
    }
  }
  return true;
}

}  // namespace

StorageResult<void> check_tree(const Footer& f) {
  enum : uint8_t { kUnvisited, kOpen, kDone };
  std::vector<uint8_t> state(f.nodes.size(), kUnvisited);
  std::vector<bool> used(f.pages.size(), false);
  std::vector<std::pair<uint32_t, bool>> stack{{f.root, false}};
  while (!stack.empty()) {
    auto& [node, expanded] = stack.back();
    if (node >= f.nodes.size()) return std::unexpected(inv("vector v5 tree node out of range"));
    if (expanded) {
      state[node] = kDone;
      stack.pop_back();
      continue;
    }
    if (state[node] == kOpen) return std::unexpected(inv("vector v5 centroid tree contains a cycle"));
    if (state[node] == kDone) return std::unexpected(inv("vector v5 centroid tree shares a child"));
    state[node] = kOpen;
    expanded = true;
    const auto& n = f.nodes[node];
    if (n.leaf_page) {
      if (used[*n.leaf_page]) return std::unexpected(inv("vector v5 page is referenced by multiple leaves"));
      used[*n.leaf_page] = true;
    } else {
      for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) stack.emplace_back(*it, false);
    }
  }
  for (uint8_t s : state) {
    if (s != kDone) return std::unexpected(inv("vector v5 centroid tree has unreachable nodes/pages"));
  }
  for (bool u : used) {
    if (!u) return std::unexpected(inv("vector v5 centroid tree has unreachable nodes/pages"));
  }
  return {};
}

StorageResult<void> check_footer(const Footer& f, uint64_t footer_offset) {
  if (f.format_version != kFormatVersion) {
    return std::unexpected(inv(fmt::format("vector v5 unsupported format version {}", f.format_version)));
  }
  if (f.dimension == 0 || f.dimension > kMaxDimension) return std::unexpected(inv("vector v5 footer has invalid dimension"));
  if (f.point_count == 0 || f.point_count > UINT32_MAX) {
    return std::unexpected(inv("vector v5 footer has invalid point count"));
  }
  if (f.nodes.empty() || f.pages.empty()) return std::unexpected(inv("vector v5 footer has no centroid tree/pages"));
  if (f.root >= f.nodes.size()) return std::unexpected(inv("vector v5 footer root out of range"));
  if (f.branch_factor < 2 || f.page_rows == 0) return std::unexpected(inv("vector v5 footer has invalid build parameters"));
  for (size_t i = 1; i < f.filter_properties.size(); ++i) {
    if (!(f.filter_properties[i - 1] < f.filter_properties[i])) {
      return std::unexpected(inv("vector v5 filter properties are not strictly sorted"));
    }
  }
  uint64_t total = 0;
  uint64_t prev_end = kMagic.size();
  for (const auto& p : f.pages) {
    if (p.row_count == 0 || p.row_count > f.page_rows) return std::unexpected(inv("vector v5 page has invalid row count"));
    if (total > UINT64_MAX - p.row_count) return std::unexpected(inv("vector v5 page row sum overflows"));
    total += p.row_count;
    uint64_t nav_end = 0;
    VELK_TRY(check_block(p.navigation, prev_end, footer_offset, nav_end));
    uint64_t exact_end = 0;
    VELK_TRY(check_block(p.exact, nav_end, footer_offset, exact_end));
    const uint64_t cells = uint64_t{f.dimension} * p.row_count;
    if (cells >= (uint64_t{1} << 62)) return std::unexpected(inv("vector v5 exact page size overflows"));
    if (p.exact.raw_len != cells * 4) return std::unexpected(inv("vector v5 exact page declared length mismatch"));
    prev_end = exact_end;
  }
  if (total != f.point_count) return std::unexpected(inv("vector v5 page rows do not equal point count"));
  for (const auto& n : f.nodes) {
    if (!valid_centroid(n, f.dimension)) return std::unexpected(inv("vector v5 centroid has invalid coordinates"));
    if (n.leaf_page.has_value() == !n.children.empty()) {
      return std::unexpected(inv("vector v5 centroid must be either branch or leaf"));
    }
    if (n.leaf_page && *n.leaf_page >= f.pages.size()) return std::unexpected(inv("vector v5 leaf page out of range"));
    if (!n.leaf_page) {
      bool ok = n.children.size() <= f.branch_factor;
      for (uint32_t c : n.children) ok = ok && c < f.nodes.size();
      if (!ok) return std::unexpected(inv("vector v5 centroid children are invalid"));
    }
  }
  return check_tree(f);
}

StorageResult<std::shared_ptr<const VectorV5Reader>> open(std::shared_ptr<RangeSource> source,
                                                         uint64_t object_len) {
  profile::record(search::kFooterDecodeCounter, 0);
  if (object_len < kMinObjectLen) return std::unexpected(inv("vector v5 body too short"));
  auto probes = source->read_ranges(std::vector<ByteRange>{{0, 8}, {object_len - kTrailerLen, object_len}});
  if (!probes) return std::unexpected(probes.error());
  if (probes->size() != 2) return std::unexpected(inv("vector v5 range source returned the wrong probe count"));
  const Bytes& header = (*probes)[0];
  if (header.size() != 8) {
    return std::unexpected(inv(fmt::format("vector v5 {} length {} != expected {}", "header", header.size(), 8)));
  }
  if (std::string_view(reinterpret_cast<const char*>(header.data()), 8) != kMagic) {
    return std::unexpected(inv("vector v5 magic mismatch"));
  }
  const Bytes& tail = (*probes)[1];
  if (tail.size() != kTrailerLen) {
    return std::unexpected(inv(fmt::format("vector v5 {} length {} != expected {}", "trailer", tail.size(), kTrailerLen)));
  }
  auto trailer = decode_trailer(view(tail));
  if (!trailer) return std::unexpected(inv("vector v5 trailer magic mismatch"));
  if (trailer->footer_len == 0 || trailer->footer_len > kMaxFooterLen) {
    return std::unexpected(inv(fmt::format("vector v5 footer length {} is invalid", trailer->footer_len)));
  }
  const uint64_t body_end = object_len - kTrailerLen;
  if (trailer->footer_len > body_end) return std::unexpected(inv("vector v5 footer starts before object"));
  const uint64_t footer_offset = body_end - trailer->footer_len;
  if (footer_offset < kMagic.size()) return std::unexpected(inv("vector v5 footer overlaps header"));
  auto footer_bytes = source->read_range(footer_offset, body_end);
  if (!footer_bytes) return std::unexpected(footer_bytes.error());
  if (footer_bytes->size() != trailer->footer_len) {
    return std::unexpected(
        inv(fmt::format("vector v5 {} length {} != expected {}", "footer", footer_bytes->size(), trailer->footer_len)));
  }
  if (checksum::crc32(view(*footer_bytes)) != trailer->footer_crc) {
    return std::unexpected(inv("vector v5 footer checksum mismatch"));
  }
  auto footer = decode_footer_bytes(view(*footer_bytes));
  if (!footer) {
    return std::unexpected(inv(fmt::format("vector v5 {} decode failed: {}", "footer", footer.error().message())));
  }
  auto metric = parse_metric(footer->metric);
  if (!metric) return std::unexpected(inv(fmt::format("vector v5 unknown metric `{}`", footer->metric)));
  VELK_TRY(check_footer(*footer, footer_offset));
  auto reader = std::make_shared<VectorV5Reader>();
  reader->footer = std::move(*footer);
  reader->source = std::move(source);
  reader->object_len = object_len;
  reader->footer_offset = footer_offset;
  reader->metric = *metric;
  return std::shared_ptr<const VectorV5Reader>(std::move(reader));
}

StorageResult<std::vector<uint8_t>> decode_block(std::span<const uint8_t> stored, const VectorV5BlockRef& ref,
                                                 std::string_view name) {
  if (stored.size() != ref.stored_len) {
    return std::unexpected(inv(fmt::format("vector v5 {} compressed length mismatch", name)));
  }
  if (ref.stored_len > kMaxStoredLen || ref.raw_len > kMaxRawLen) {
    return std::unexpected(inv(fmt::format("vector v5 {} declares an oversized block", name)));
  }
  if (checksum::crc32(stored) != ref.crc32) return std::unexpected(inv(fmt::format("vector v5 {} checksum mismatch", name)));
  // The thread's context: a new one per block costs more than a small page's decode.
  ZSTD_DCtx* ds = zstd_context::thread_decompressor();
  if (!ds) return std::unexpected(inv(fmt::format("vector v5 {} decode failed: {}", name, "cannot create decoder")));
  // One byte of room past the raw length shows a stream that runs longer.
  std::vector<uint8_t> out(size_t{ref.raw_len} + 1);
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  while (in.pos < in.size && ob.pos < ob.size) {
    const size_t rc = ZSTD_decompressStream(ds, &ob, &in);
    if (ZSTD_isError(rc)) {
      return std::unexpected(inv(fmt::format("vector v5 {} decode failed: {}", name, ZSTD_getErrorName(rc))));
    }
    if (rc == 0) break;
  }
  if (ob.pos != ref.raw_len) return std::unexpected(inv(fmt::format("vector v5 {} raw length mismatch", name)));
  out.resize(ob.pos);
  return out;
}

}  // namespace velk::vector_v5
