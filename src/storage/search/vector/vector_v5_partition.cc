#include "storage/search/vector/vector_v5_partition.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fmt/format.h>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "core/quantize.h"
#include "storage/search/vector/float_order.h"

namespace velk {

void VectorV5BuildContext::note_working(uint64_t working) {
  stats.row_working_bytes = std::max(stats.row_working_bytes, working);
  stats.peak_working_bytes = std::max(stats.peak_working_bytes, byte_codec::saturating_add(working, metadata));
}

}  // namespace velk

namespace velk::vector_v5 {

namespace {

using byte_codec::saturating_add;
using byte_codec::saturating_mul;

StorageError inv(std::string message) { return StorageError::invariant(message); }

// One zstd frame appended to the object file, counted and checksummed as it
// is written.
class BlockStream {
 public:
  BlockStream(SpoolFile& file) : file_(file), out_(32768) {}
  ~BlockStream() {
    if (cs_) ZSTD_freeCStream(cs_);
  }
  BlockStream(const BlockStream&) = delete;

  bool init(int level, std::string& err) {
    cs_ = ZSTD_createCStream();
    if (!cs_) {
      err = "cannot allocate compressor";
      return false;
    }
    const size_t rc = ZSTD_initCStream(cs_, level);
    if (ZSTD_isError(rc)) {
      err = ZSTD_getErrorName(rc);
      return false;
    }
    return true;
  }

  // An empty string on success, else the failure's text.
  std::string write(std::span<const uint8_t> bytes) { return feed(bytes, false); }
  std::string finish() { return feed({}, true); }

  uint64_t stored() const { return stored_; }
  uint32_t crc() const { return crc_; }

 private:
  std::string feed(std::span<const uint8_t> bytes, bool end) {
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    while (true) {
      ZSTD_outBuffer ob{out_.data(), out_.size(), 0};
      const size_t rc = end ? ZSTD_endStream(cs_, &ob) : ZSTD_compressStream(cs_, &ob, &in);
      if (ZSTD_isError(rc)) return ZSTD_getErrorName(rc);
      if (ob.pos > 0) {
        if (auto w = file_.write_all(std::string_view(out_.data(), ob.pos)); !w) return w.error().to_string();
        crc_ = checksum::crc32_update(crc_, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out_.data()), ob.pos));
        stored_ += ob.pos;
      }
      if (end ? rc == 0 : in.pos == in.size) return {};
    }
  }

  SpoolFile& file_;
  ZSTD_CStream* cs_ = nullptr;
  std::vector<char> out_;
  uint64_t stored_ = 0;
  uint32_t crc_ = 0;
};

// Split keys: component (total order), order hash, NodeId.
struct SplitKey {
  int32_t component = 0;
  uint64_t order = 0;
  NodeId id;
  auto operator<=>(const SplitKey&) const = default;
};

StorageResult<void> append_to(VectorV5Spool& child, const VectorV5SpoolRow& row, VectorV5BuildContext& ctx) {
  VELK_TRY(write_spool_frame(child.file, row.payload));
  const uint64_t frame = row.payload.size() + 8;
  if (child.row_count == UINT64_MAX) return std::unexpected(inv("vector v5 partition row count overflows"));
  ++child.row_count;
  if (child.byte_count > UINT64_MAX - frame) return std::unexpected(inv("vector v5 partition byte count overflows"));
  child.byte_count += frame;
  ctx.stats.spool_bytes = saturating_add(ctx.stats.spool_bytes, frame);
  return {};
}

StorageResult<std::vector<VectorV5Spool>> make_children(uint64_t n, VectorV5BuildContext& ctx) {
  std::vector<VectorV5Spool> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    out.push_back(VELK_TRY(create_spool(ctx.settings.spool_dir, ctx.dimension)));
    ctx.stats.spool_bytes = saturating_add(ctx.stats.spool_bytes, kSpoolHeaderLen);
  }
  return out;
}

void drop_empty(std::vector<VectorV5Spool>& children) {
  std::erase_if(children, [](const VectorV5Spool& s) { return s.row_count == 0; });
}

}  // namespace

uint64_t split_hash(const NodeId& id, uint64_t dim, uint64_t depth, uint8_t tag) {
  uint8_t buf[33];
  std::memcpy(buf, id.bytes().data(), 16);
  for (int i = 0; i < 8; ++i) buf[16 + i] = static_cast<uint8_t>(dim >> (8 * i));
  for (int i = 0; i < 8; ++i) buf[24 + i] = static_cast<uint8_t>(depth >> (8 * i));
  buf[32] = tag;
  return checksum::xxh3_64(std::span<const uint8_t>(buf, 33));
}

StorageResult<void> check_metadata_budget(VectorV5BuildContext& ctx) {
  auto& s = ctx.stats;
  s.metadata_bytes = ctx.metadata;
  s.peak_working_bytes = std::max(s.peak_working_bytes, saturating_add(ctx.metadata, s.row_working_bytes));
  if (ctx.settings.memory_budget < s.peak_working_bytes) {
    return std::unexpected(inv(fmt::format("vector v5 external metadata + workspace requires {} bytes, above budget {}",
                                           s.peak_working_bytes, ctx.settings.memory_budget)));
  }
  return {};
}

StorageResult<VectorV5BlockRef> write_exact_page(uint64_t rows, VectorV5Spool& spool, VectorV5BuildContext& ctx) {
  const uint64_t dim = ctx.dimension;
  uint64_t raw = 0;
  if (__builtin_mul_overflow(rows, dim * 4, &raw)) return std::unexpected(inv("vector v5 exact block raw length overflows"));
  if (raw == 0 || raw > kMaxRawLen) {
    return std::unexpected(inv(fmt::format("vector v5 external {} raw length {} is invalid", "exact page", raw)));
  }
  const uint64_t offset = ctx.object->len();
  BlockStream stream(*ctx.object);
  std::string err;
  if (!stream.init(ctx.params.zstd_level, err)) {
    return std::unexpected(inv(fmt::format("vector v5 exact zstd init failed: {}", err)));
  }
  VELK_TRY(read_spool_header(spool, dim));
  uint64_t seen = 0;
  byte_codec::ByteWriter w(dim * 4);
  while (auto row = VELK_TRY(read_spool_row(spool, dim, ctx.settings.memory_budget))) {
    ++seen;
    // The payload holds the components little-endian right after the id.
    const auto* comps = reinterpret_cast<const uint8_t*>(row->payload.data()) + 16;
    if (auto e = stream.write(std::span<const uint8_t>(comps, dim * 4)); !e.empty()) {
      return std::unexpected(inv(fmt::format("vector v5 exact zstd finish failed: {}", e)));
    }
    ctx.note_working(spool_row_memory(*row));
  }
  if (seen != rows) return std::unexpected(inv("vector v5 leaf row count changed while emitting exact page"));
  if (auto e = stream.finish(); !e.empty()) {
    return std::unexpected(inv(fmt::format("vector v5 exact zstd finish failed: {}", e)));
  }
  return block_ref(offset, stream.stored(), raw, stream.crc(), "exact page");
}

StorageResult<uint32_t> write_leaf_page(uint64_t rows, VectorV5Spool& spool, VectorV5BuildContext& ctx) {
  const uint64_t dim = ctx.dimension;
  uint64_t cells = 0;
  if (__builtin_mul_overflow(rows, dim, &cells)) return std::unexpected(inv("vector v5 leaf code capacity overflows"));
  const uint64_t words = (rows + 63) / 64;
  NavigationPage page;
  page.node_ids.reserve(rows);
  page.codes.reserve(cells);
  page.scales.reserve(rows);
  uint64_t filter_bytes = 0;
  VELK_TRY(read_spool_header(spool, dim));
  uint64_t r = 0;
  while (auto row = VELK_TRY(read_spool_row(spool, dim, ctx.settings.memory_budget))) {
    if (r >= rows) {
      r = rows + 1;
      break;
    }
    page.node_ids.push_back(row->node_id);
    VecI8 q = quantize_int8(row->components);
    if (q.codes.size() != dim || !std::isfinite(q.scale) || q.scale < 0.0f) {
      return std::unexpected(inv("vector v5 external quantizer returned an invalid row"));
    }
    page.codes.insert(page.codes.end(), q.codes.begin(), q.codes.end());
    page.scales.push_back(q.scale);
    for (const auto& [name, key] : row->filters) {
      auto [prop, new_prop] = page.filters.try_emplace(name);
      if (new_prop) filter_bytes += name.size() + 72;
      auto [bits, new_key] = prop->second.try_emplace(key);
      if (new_key) {
        bits->second.assign(words, 0);
        filter_bytes += key.size() + 72 + 8 * words;
      }
      bits->second[r / 64] |= uint64_t{1} << (r % 64);
    }
    const uint64_t leaf_bytes = saturating_add(
        saturating_add(16 * page.node_ids.capacity() + page.codes.capacity() + 4 * page.scales.capacity(), filter_bytes),
        spool_row_memory(*row));
    ctx.note_working(leaf_bytes);
    if (ctx.settings.memory_budget < leaf_bytes) {
      return std::unexpected(inv(fmt::format("vector v5 leaf requires {} logical bytes, above budget {}", leaf_bytes,
                                             ctx.settings.memory_budget)));
    }
    ++r;
  }
  if (r != rows) return std::unexpected(inv("vector v5 leaf row count changed while emitting nav page"));
  const uint64_t raw = navigation_raw_len(rows, dim, page.filters);
  if (raw == 0 || raw > kMaxRawLen) {
    return std::unexpected(inv(fmt::format("vector v5 external {} raw length {} is invalid", "navigation page", raw)));
  }
  const uint64_t offset = ctx.object->len();
  VectorV5BlockRef nav_ref;
  {
    BlockStream stream(*ctx.object);
    std::string err;
    if (!stream.init(ctx.params.zstd_level, err)) {
      return std::unexpected(inv(fmt::format("vector v5 nav zstd init failed: {}", err)));
    }
    byte_codec::ByteWriter w(raw);
    encode_navigation_page(w, page);
    if (auto e = stream.write(w.view()); !e.empty()) {
      return std::unexpected(inv(fmt::format("vector v5 nav encode failed: {}", e)));
    }
    if (auto e = stream.finish(); !e.empty()) {
      return std::unexpected(inv(fmt::format("vector v5 nav zstd finish failed: {}", e)));
    }
    nav_ref = VELK_TRY(block_ref(offset, stream.stored(), w.size(), stream.crc(), "navigation page"));
  }
  page = NavigationPage();
  const VectorV5BlockRef exact_ref = VELK_TRY(write_exact_page(rows, spool, ctx));
  if (ctx.pages.size() >= (uint64_t{1} << 32)) return std::unexpected(inv("vector v5 external page count exceeds u32"));
  if (rows > UINT32_MAX) return std::unexpected(inv("vector v5 leaf rows exceed u32"));
  const size_t cap = ctx.pages.capacity();
  ctx.pages.push_back(VectorV5PageRef{static_cast<uint32_t>(rows), nav_ref, exact_ref});
  ctx.metadata = saturating_add(ctx.metadata, 56 * (ctx.pages.capacity() - cap));
  VELK_TRY(check_metadata_budget(ctx));
  return static_cast<uint32_t>(ctx.pages.size() - 1);
}

StorageResult<std::vector<VectorV5Spool>> split_by_ordinal(VectorV5Spool& spool, uint64_t k, VectorV5BuildContext& ctx) {
  const uint64_t rows = spool.row_count;
  auto children = VELK_TRY(make_children(k, ctx));
  VELK_TRY(read_spool_header(spool, ctx.dimension));
  uint64_t o = 0;
  while (auto row = VELK_TRY(read_spool_row(spool, ctx.dimension, ctx.settings.memory_budget))) {
    const uint64_t c = std::min<uint64_t>(k - 1, static_cast<uint64_t>((unsigned __int128){o} * k / rows));
    VELK_TRY(append_to(children[c], *row, ctx));
    ++o;
  }
  drop_empty(children);
  return children;
}

StorageResult<std::vector<VectorV5Spool>> split_by_sample_quantiles(VectorV5Spool& spool, uint32_t split_dim,
                                                                    double variance, uint64_t k, uint64_t depth,
                                                                    VectorV5BuildContext& ctx) {
  if (variance <= 2.220446049250313e-16) return split_by_ordinal(spool, k, ctx);
  const uint64_t rows = spool.row_count;
  const uint64_t sample_cap =
      std::max<uint64_t>(2, std::min({rows, ctx.settings.quantile_sample_rows,
                                      std::max<uint64_t>(2, ctx.settings.memory_budget / 160)}));
  struct Entry {
    uint64_t sample = 0;
    NodeId id;
    SplitKey key;
  };
  auto heap_less = [](const Entry& a, const Entry& b) {
    return a.sample != b.sample ? a.sample < b.sample : a.id < b.id;
  };
  std::vector<Entry> sample;
  sample.reserve(sample_cap);
  VELK_TRY(read_spool_header(spool, ctx.dimension));
  while (auto row = VELK_TRY(read_spool_row(spool, ctx.dimension, ctx.settings.memory_budget))) {
    Entry e{split_hash(row->node_id, split_dim, depth, 0x51), row->node_id,
            SplitKey{ann::total_order_key(row->components[split_dim]), split_hash(row->node_id, split_dim, depth, 0xA7),
                     row->node_id}};
    if (sample.size() < sample_cap) {
      sample.push_back(e);
      std::push_heap(sample.begin(), sample.end(), heap_less);
    } else if (heap_less(e, sample.front())) {
      std::pop_heap(sample.begin(), sample.end(), heap_less);
      sample.back() = e;
      std::push_heap(sample.begin(), sample.end(), heap_less);
    }
    ctx.note_working(saturating_add(40 * sample.capacity(), spool_row_memory(*row)));
  }
  const uint64_t len = sample.size();
  ctx.stats.max_sample_rows = std::max(ctx.stats.max_sample_rows, len);
  std::sort(sample.begin(), sample.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  const uint64_t n = std::max<uint64_t>(2, std::min(len, k));
  std::vector<SplitKey> bounds;
  for (uint64_t j = 1; j < n; ++j) {
    uint64_t at = 0;
    if (__builtin_mul_overflow(len, j, &at)) return std::unexpected(inv("vector v5 sample quantile index overflows"));
    bounds.push_back(sample[std::min(at / n, len - 1)].key);
  }
  sample = {};
  auto children = VELK_TRY(make_children(n, ctx));
  VELK_TRY(read_spool_header(spool, ctx.dimension));
  while (auto row = VELK_TRY(read_spool_row(spool, ctx.dimension, ctx.settings.memory_budget))) {
    const SplitKey key{ann::total_order_key(row->components[split_dim]), split_hash(row->node_id, split_dim, depth, 0xA7),
                       row->node_id};
    const size_t c = std::lower_bound(bounds.begin(), bounds.end(), key) - bounds.begin();
    VELK_TRY(append_to(children[c], *row, ctx));
  }
  drop_empty(children);
  const bool progress =
      children.size() >= 2 && std::none_of(children.begin(), children.end(),
                                            [&](const VectorV5Spool& s) { return s.row_count == rows; });
  if (progress) return children;
  children.clear();
  return split_by_ordinal(spool, k, ctx);
}

StorageResult<uint32_t> partition(VectorV5Spool spool, uint64_t depth, VectorV5BuildContext& ctx) {
  if (depth > kMaxDepth) return std::unexpected(inv("vector v5 external partition depth exceeded safety limit"));
  auto& st = ctx.stats;
  st.max_depth = std::max(st.max_depth, depth);
  if (st.partitions == UINT64_MAX) return std::unexpected(inv("vector v5 partition counter overflows"));
  ++st.partitions;
  const uint64_t dim = ctx.dimension;
  const uint64_t rows = spool.row_count;
  VELK_TRY(read_spool_header(spool, dim));
  if (ctx.settings.memory_budget <= 16 * dim) {
    return std::unexpected(inv(fmt::format("vector v5 variance accumulators require {} bytes, above budget {}", 16 * dim,
                                           ctx.settings.memory_budget)));
  }
  std::vector<double> sum(dim, 0.0), sumsq(dim, 0.0);
  uint64_t scanned = 0;
  while (auto row = VELK_TRY(read_spool_row(spool, dim, ctx.settings.memory_budget))) {
    for (uint64_t i = 0; i < dim; ++i) {
      const double x = row->components[i];
      sum[i] += x;
      sumsq[i] += x * x;
    }
    ctx.note_working(saturating_add(16 * dim, spool_row_memory(*row)));
    if (scanned == UINT64_MAX) return std::unexpected(inv("vector v5 scan row count overflows"));
    ++scanned;
  }
  if (scanned == 0 || scanned != rows) {
    return std::unexpected(
        inv(fmt::format("vector v5 partition row count mismatch: scanned {}, expected {}", scanned, rows)));
  }
  const double n = static_cast<double>(rows);
  uint32_t split_dim = 0;
  double best = -1.0;
  std::vector<float> centroid(dim);
  for (uint64_t i = 0; i < dim; ++i) {
    const double mean = sum[i] / n;
    const double var = std::max(sumsq[i] / n - mean * mean, 0.0);
    if (var > best) {
      best = var;
      split_dim = static_cast<uint32_t>(i);
    }
    centroid[i] = static_cast<float>(mean);
  }
  if (ctx.metric == VectorMetric::Cosine) {
    float ss = -0.0f;
    for (float c : centroid) ss += c * c;
    if (ss > 0.0f) {
      const float norm = std::sqrt(ss);
      for (float& c : centroid) c /= norm;
    }
  }
  VecI8 q = quantize_int8(centroid);
  if (ctx.nodes.size() >= (uint64_t{1} << 32)) return std::unexpected(inv("vector v5 external tree exceeds u32 nodes"));
  const size_t cap = ctx.nodes.capacity();
  ctx.nodes.push_back(CentroidNode{std::move(q.codes), q.scale, {}, std::nullopt});
  const uint32_t index = static_cast<uint32_t>(ctx.nodes.size() - 1);
  ctx.metadata = saturating_add(ctx.metadata, ctx.nodes[index].codes.capacity());
  ctx.metadata = saturating_add(ctx.metadata, 64 * (ctx.nodes.capacity() - cap));
  VELK_TRY(check_metadata_budget(ctx));
  if (rows <= ctx.page_rows) {
    const uint32_t page = VELK_TRY(write_leaf_page(rows, spool, ctx));
    ctx.nodes[index].leaf_page = page;
    return index;
  }
  uint64_t k = std::min<uint64_t>(ctx.params.branch_factor, rows / ctx.page_rows + (rows % ctx.page_rows != 0));
  k = std::max<uint64_t>(k, 2);
  auto children = VELK_TRY(split_by_sample_quantiles(spool, split_dim, best, k, depth, ctx));
  if (children.size() < 2) return std::unexpected(inv("vector v5 external partition failed to make progress"));
  std::vector<uint32_t> child_ids;
  child_ids.reserve(children.size());
  for (auto& child : children) {
    // A failure drops the children not yet built with `children`.
    child_ids.push_back(VELK_TRY(partition(std::move(child), depth + 1, ctx)));
  }
  ctx.metadata = saturating_add(ctx.metadata, 4 * child_ids.capacity());
  ctx.nodes[index].children = std::move(child_ids);
  VELK_TRY(check_metadata_budget(ctx));
  return index;
}

}  // namespace velk::vector_v5
