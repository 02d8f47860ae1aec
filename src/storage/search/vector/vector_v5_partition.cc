#include "storage/search/vector/vector_v5_partition.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <tuple>

#include "core/runtime/runtime.h"

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "core/quantize.h"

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

// Work items of one parallel loop: fixed, so results never depend on the
// number of threads.
constexpr uint64_t kChunkRows = 256;

// One zstd frame encoded into memory, counted and checksummed as it grows;
// the same bytes whichever thread encodes it.
class BlockStream {
 public:
  explicit BlockStream(std::string& out) : sink_(out), out_(32768) {}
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
        sink_.append(out_.data(), ob.pos);
        crc_ = checksum::crc32_update(crc_, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out_.data()), ob.pos));
        stored_ += ob.pos;
      }
      if (end ? rc == 0 : in.pos == in.size) return {};
    }
  }

  std::string& sink_;
  ZSTD_CStream* cs_ = nullptr;
  std::vector<char> out_;
  uint64_t stored_ = 0;
  uint32_t crc_ = 0;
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

void parallel_chunks(const VectorV5BuildContext& ctx, uint64_t items, const std::function<void(uint64_t, uint64_t)>& fn) {
  const uint64_t chunks = items / kChunkRows + (items % kChunkRows != 0);
  runtime::Runtime& rt = runtime::Runtime::current_or_global();
  const uint64_t threads = ctx.params.threads != 0 ? ctx.params.threads : std::max<uint64_t>(rt.worker_count(), 1);
  if (threads <= 1 || chunks <= 1) {
    for (uint64_t c = 0; c < chunks; ++c) fn(c * kChunkRows, std::min(items, (c + 1) * kChunkRows));
    return;
  }
  runtime::fan_out(rt, chunks, threads, [&](size_t c) {
    fn(c * kChunkRows, std::min(items, (c + 1) * kChunkRows));
    return true;
  });
}

namespace {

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

namespace {

// Appends the exact block (the rows' components, little-endian) to `leaf`.
StorageResult<void> encode_exact_block(uint64_t rows, VectorV5Spool& spool, const VectorV5BuildContext& ctx,
                                       EncodedLeaf& leaf) {
  const uint64_t dim = ctx.dimension;
  uint64_t raw = 0;
  if (__builtin_mul_overflow(rows, dim * 4, &raw)) return std::unexpected(inv("vector v5 exact block raw length overflows"));
  if (raw == 0 || raw > kMaxRawLen) {
    return std::unexpected(inv(fmt::format("vector v5 external {} raw length {} is invalid", "exact page", raw)));
  }
  BlockStream stream(leaf.exact);
  std::string err;
  if (!stream.init(ctx.params.zstd_level, err)) {
    return std::unexpected(inv(fmt::format("vector v5 exact zstd init failed: {}", err)));
  }
  VELK_TRY(read_spool_header(spool, dim));
  uint64_t seen = 0;
  while (auto row = VELK_TRY(read_spool_row(spool, dim, ctx.settings.memory_budget))) {
    ++seen;
    // The payload holds the components little-endian right after the id.
    const auto* comps = reinterpret_cast<const uint8_t*>(row->payload.data()) + 16;
    if (auto e = stream.write(std::span<const uint8_t>(comps, dim * 4)); !e.empty()) {
      return std::unexpected(inv(fmt::format("vector v5 exact zstd finish failed: {}", e)));
    }
    leaf.working = std::max(leaf.working, saturating_add(leaf.nav.size() + leaf.exact.size(), spool_row_memory(*row)));
  }
  if (seen != rows) return std::unexpected(inv("vector v5 leaf row count changed while emitting exact page"));
  if (auto e = stream.finish(); !e.empty()) {
    return std::unexpected(inv(fmt::format("vector v5 exact zstd finish failed: {}", e)));
  }
  leaf.exact_raw = raw;
  leaf.exact_crc = stream.crc();
  return {};
}

}  // namespace

StorageResult<void> encode_leaf(uint64_t rows, VectorV5Spool& spool, const VectorV5BuildContext& ctx, EncodedLeaf& leaf) {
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
    leaf.working = std::max(leaf.working, leaf_bytes);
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
  {
    BlockStream stream(leaf.nav);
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
    leaf.nav_raw = w.size();
    leaf.nav_crc = stream.crc();
  }
  page = NavigationPage();
  leaf.rows = rows;
  return encode_exact_block(rows, spool, ctx, leaf);
}

StorageResult<uint32_t> append_leaf(const EncodedLeaf& leaf, VectorV5BuildContext& ctx) {
  ctx.note_working(leaf.working);
  const uint64_t nav_offset = ctx.object->len();
  VELK_TRY(ctx.object->write_all(leaf.nav));
  const VectorV5BlockRef nav_ref = VELK_TRY(block_ref(nav_offset, leaf.nav.size(), leaf.nav_raw, leaf.nav_crc, "navigation page"));
  const uint64_t exact_offset = ctx.object->len();
  VELK_TRY(ctx.object->write_all(leaf.exact));
  const VectorV5BlockRef exact_ref =
      VELK_TRY(block_ref(exact_offset, leaf.exact.size(), leaf.exact_raw, leaf.exact_crc, "exact page"));
  if (ctx.pages.size() >= (uint64_t{1} << 32)) return std::unexpected(inv("vector v5 external page count exceeds u32"));
  if (leaf.rows > UINT32_MAX) return std::unexpected(inv("vector v5 leaf rows exceed u32"));
  const size_t cap = ctx.pages.capacity();
  ctx.pages.push_back(VectorV5PageRef{static_cast<uint32_t>(leaf.rows), nav_ref, exact_ref});
  ctx.metadata = saturating_add(ctx.metadata, 56 * (ctx.pages.capacity() - cap));
  VELK_TRY(check_metadata_budget(ctx));
  return static_cast<uint32_t>(ctx.pages.size() - 1);
}

StorageResult<uint32_t> write_leaf_page(uint64_t rows, VectorV5Spool& spool, VectorV5BuildContext& ctx) {
  EncodedLeaf leaf;
  VELK_TRY(encode_leaf(rows, spool, ctx, leaf));
  return append_leaf(leaf, ctx);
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

namespace {

constexpr uint64_t kKmeansIterations = 8;
// Fine clusters of one split at most: bounds the distances per row.
constexpr uint64_t kMaxFineClusters = 256;
constexpr uint64_t kBalanceRounds = 24;
// Rows whose distances to the centroids are computed together in pass 2.
constexpr uint64_t kAssignBatchRows = 4096;
// Squared Euclidean distance in eight fixed lanes (vectorisable), combined
// in a fixed order: the same bits on every run and every thread.
inline float sq_dist(const float* a, const float* b, uint64_t dim) {
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  uint64_t i = 0;
  for (; i + 8 <= dim; i += 8) {
    for (int j = 0; j < 8; ++j) {
      const float d = a[i + j] - b[i + j];
      lane[j] += d * d;
    }
  }
  for (; i < dim; ++i) {
    const float d = a[i] - b[i];
    lane[i % 8] += d * d;
  }
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Cosine rows cluster by direction: unit length, zero stays zero.
void clustering_form(std::span<const float> in, float* out, VectorMetric metric) {
  std::copy(in.begin(), in.end(), out);
  if (metric != VectorMetric::Cosine) return;
  float ss = 0.0f;
  for (float x : in) ss += x * x;
  if (!(ss > 0.0f) || !std::isfinite(ss)) return;
  const float norm = std::sqrt(ss);
  for (size_t i = 0; i < in.size(); ++i) out[i] /= norm;
}

// Lowers d[i] to point i's distance to c (sets it when `first`), for
// points begin to end; cloned for AVX2 like the distance table.
__attribute__((target_clones("avx2", "default"))) void nearer(const float* x, uint64_t begin, uint64_t end,
                                                                const float* c, uint64_t dim, float* d, bool first) {
  for (uint64_t i = begin; i < end; ++i) {
    const float v = sq_dist(x + i * dim, c, dim);
    d[i] = first ? v : std::min(d[i], v);
  }
}

// Sum of squares in eight fixed lanes, combined in a fixed order.
inline float sq_norm(const float* a, uint64_t dim) {
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  uint64_t i = 0;
  for (; i + 8 <= dim; i += 8) {
    for (int j = 0; j < 8; ++j) lane[j] += a[i + j] * a[i + j];
  }
  for (; i < dim; ++i) lane[i % 8] += a[i] * a[i];
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

// One point's squared distances to n centroids, as |x|^2 + |c|^2 - 2 x.c
// with the dot products four centroids at a time in eight fixed lanes.
// Built for AVX2 as well where the machine has it: the same lanes and no
// fused multiply-add, so the same bits.
__attribute__((target_clones("avx2", "default"))) void distances_to(const float* x, float xn, const float* centroids,
                                                                      const float* cn, uint64_t n, uint64_t dim,
                                                                      float* out) {
  auto finish = [](const float* lane) {
    return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
  };
  const uint64_t body = dim - dim % 8;
  uint64_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const float* c0 = centroids + j * dim;
    const float* c1 = c0 + dim;
    const float* c2 = c1 + dim;
    const float* c3 = c2 + dim;
    float l0[8] = {}, l1[8] = {}, l2[8] = {}, l3[8] = {};
    for (uint64_t i = 0; i < body; i += 8) {
      for (int t = 0; t < 8; ++t) {
        const float v = x[i + t];
        l0[t] += v * c0[i + t];
        l1[t] += v * c1[i + t];
        l2[t] += v * c2[i + t];
        l3[t] += v * c3[i + t];
      }
    }
    for (uint64_t i = body; i < dim; ++i) {
      l0[i % 8] += x[i] * c0[i];
      l1[i % 8] += x[i] * c1[i];
      l2[i % 8] += x[i] * c2[i];
      l3[i % 8] += x[i] * c3[i];
    }
    out[j] = std::max(0.0f, (xn + cn[j]) - 2.0f * finish(l0));
    out[j + 1] = std::max(0.0f, (xn + cn[j + 1]) - 2.0f * finish(l1));
    out[j + 2] = std::max(0.0f, (xn + cn[j + 2]) - 2.0f * finish(l2));
    out[j + 3] = std::max(0.0f, (xn + cn[j + 3]) - 2.0f * finish(l3));
  }
  for (; j < n; ++j) {
    const float* c = centroids + j * dim;
    float l[8] = {};
    for (uint64_t i = 0; i < body; i += 8) {
      for (int t = 0; t < 8; ++t) l[t] += x[i + t] * c[i + t];
    }
    for (uint64_t i = body; i < dim; ++i) l[i % 8] += x[i] * c[i];
    out[j] = std::max(0.0f, (xn + cn[j]) - 2.0f * finish(l));
  }
}

// Distances of `rows` points to `n` centroids into dist (rows x n).
void distance_table(const float* x, uint64_t rows, const std::vector<float>& centroids, uint64_t n, uint64_t dim,
                    float* dist, const VectorV5BuildContext& ctx) {
  std::vector<float> cn(n);
  for (uint64_t j = 0; j < n; ++j) cn[j] = sq_norm(&centroids[j * dim], dim);
  parallel_chunks(ctx, rows, [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
      distances_to(x + i * dim, sq_norm(x + i * dim, dim), centroids.data(), cn.data(), n, dim, dist + i * n);
    }
  });
}

// Raises the penalties of clusters weighing more than `limit` until (within
// a fixed number of rounds) none does: each round moves a crowded cluster's
// cheapest-to-move points to their next-best cluster. Assigns every point;
// returns the cluster weights.
std::vector<uint64_t> balance(const std::vector<float>& dist, const std::vector<uint64_t>& weight, uint64_t points,
                              uint64_t n, uint64_t limit, std::vector<double>& penalty, std::vector<uint32_t>& assign) {
  std::vector<uint64_t> sizes(n);
  // Each point's best and next-best clusters and what moving costs.
  std::vector<uint32_t> second_of(points);
  std::vector<double> margin(points);
  auto rank = [&](uint64_t i) {
    const float* d = &dist[i * n];
    uint64_t best = 0, next = 0;
    double first = static_cast<double>(d[0]) + penalty[0];
    double second = std::numeric_limits<double>::infinity();
    for (uint64_t j = 1; j < n; ++j) {
      const double c = static_cast<double>(d[j]) + penalty[j];
      if (c < first) {
        second = first;
        next = best;
        first = c;
        best = j;
      } else if (c < second) {
        second = c;
        next = j;
      }
    }
    assign[i] = static_cast<uint32_t>(best);
    second_of[i] = static_cast<uint32_t>(next);
    margin[i] = second - first;
  };
  for (uint64_t i = 0; i < points; ++i) rank(i);
  std::vector<uint8_t> raised(n, 0);
  std::vector<std::vector<uint64_t>> members(n);
  std::vector<std::pair<double, uint64_t>> margins;
  for (uint64_t round = 0;; ++round) {
    std::fill(sizes.begin(), sizes.end(), 0);
    for (uint64_t i = 0; i < points; ++i) sizes[assign[i]] += weight[i];
    if (round == kBalanceRounds) return sizes;
    bool any = false;
    for (uint64_t j = 0; j < n && !any; ++j) any = sizes[j] > limit;
    if (!any) return sizes;
    for (auto& m : members) m.clear();
    for (uint64_t i = 0; i < points; ++i) {
      if (sizes[assign[i]] > limit && weight[i] != 0) members[assign[i]].push_back(i);
    }
    std::fill(raised.begin(), raised.end(), 0);
    bool crowded = false;
    for (uint64_t j = 0; j < n; ++j) {
      if (sizes[j] <= limit) continue;
      margins.clear();
      for (uint64_t i : members[j]) margins.emplace_back(margin[i], weight[i]);
      std::sort(margins.begin(), margins.end());
      // The smallest margin whose eviction (with all cheaper ones) brings
      // the cluster within its limit; its last point always stays.
      const uint64_t excess = sizes[j] - limit;
      uint64_t moved = 0;
      double m = -1;
      for (const auto& [mg, w] : margins) {
        if (moved > 0 && sizes[j] - moved <= w) break;
        moved += w;
        m = mg;
        if (moved >= excess) break;
      }
      if (moved == 0) continue;
      m = std::max(m, 0.0);
      crowded = true;
      raised[j] = 1;
      penalty[j] += m + 1e-9 * (std::abs(m) + std::abs(penalty[j])) + 1e-30;
    }
    if (!crowded) return sizes;
    // Penalties only rise, so a point whose best and next-best clusters
    // kept theirs keeps its ranking.
    for (uint64_t i = 0; i < points; ++i) {
      if (raised[assign[i]] || raised[second_of[i]]) rank(i);
    }
  }
}

struct Kmeans {
  std::vector<float> centroids;  // n x dim
  std::vector<double> penalty;   // n
  std::vector<uint32_t> assign;  // one per point
  std::vector<uint64_t> sizes;   // weight per cluster
};

// Balanced k-means of `points` rows of x: k-means++ seeding from a generator
// seeded with `seed`, then a fixed number of Lloyd iterations, each
// assignment under penalties that keep every cluster's weight within
// `limit`. Serial and parallel runs give the same bits.
Kmeans kmeans(const std::vector<float>& x, const std::vector<uint64_t>& weight, uint64_t points, uint64_t dim,
              uint64_t n, uint64_t limit, uint64_t seed, const VectorV5BuildContext& ctx) {
  Kmeans km;
  km.centroids.assign(n * dim, 0.0f);
  std::copy_n(&x[0], dim, &km.centroids[0]);
  std::vector<float> seed_dist(points);
  parallel_chunks(ctx, points, [&](uint64_t b, uint64_t e) {
    nearer(x.data(), b, e, &km.centroids[0], dim, seed_dist.data(), true);
  });
  uint64_t state = seed;
  for (uint64_t j = 1; j < n; ++j) {
    double total = 0;
    for (uint64_t i = 0; i < points; ++i) total += static_cast<double>(seed_dist[i]) * static_cast<double>(weight[i]);
    uint64_t pick = 0;
    if (total > 0) {
      const double u = static_cast<double>(splitmix(state) >> 11) * 0x1.0p-53 * total;
      double acc = 0;
      pick = points - 1;
      for (uint64_t i = 0; i < points; ++i) {
        const double w = static_cast<double>(seed_dist[i]) * static_cast<double>(weight[i]);
        acc += w;
        if (acc > u && w > 0) {
          pick = i;
          break;
        }
      }
    }
    std::copy_n(&x[pick * dim], dim, &km.centroids[j * dim]);
    parallel_chunks(ctx, points, [&](uint64_t b, uint64_t e) {
      nearer(x.data(), b, e, &km.centroids[j * dim], dim, seed_dist.data(), false);
    });
  }
  seed_dist = {};
  std::vector<float> dist(points * n);
  km.penalty.assign(n, 0.0);
  km.assign.assign(points, 0);
  std::vector<double> sums(n * dim);
  for (uint64_t it = 0;; ++it) {
    distance_table(x.data(), points, km.centroids, n, dim, dist.data(), ctx);
    km.sizes = balance(dist, weight, points, n, limit, km.penalty, km.assign);
    if (it == kKmeansIterations) break;
    std::fill(sums.begin(), sums.end(), 0.0);
    for (uint64_t i = 0; i < points; ++i) {
      double* s = &sums[km.assign[i] * dim];
      const double w = static_cast<double>(weight[i]);
      for (uint64_t d = 0; d < dim; ++d) s[d] += w * x[i * dim + d];
    }
    for (uint64_t j = 0; j < n; ++j) {
      if (km.sizes[j] == 0) continue;  // an empty cluster keeps its centroid
      for (uint64_t d = 0; d < dim; ++d) {
        km.centroids[j * dim + d] = static_cast<float>(sums[j * dim + d] / static_cast<double>(km.sizes[j]));
      }
    }
  }
  return km;
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

uint64_t scaled(uint64_t a, uint64_t num, uint64_t den) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * num) / den);
}

}  // namespace

StorageResult<std::vector<VectorV5Spool>> split_by_clusters(VectorV5Spool& spool, uint32_t split_dim, double variance,
                                                            uint64_t k, uint64_t depth, VectorV5BuildContext& ctx) {
  if (variance <= 2.220446049250313e-16) return split_by_ordinal(spool, k, ctx);
  const uint64_t rows = spool.row_count;
  const uint64_t dim = ctx.dimension;
  const uint64_t page_rows = ctx.page_rows;
  // Children that can be leaves are one cluster each, capped at the page
  // rows. Larger children gather whole fine clusters (about half a page
  // each, never forced to balance), so that rows close together stay
  // together however coarse the split: a cap on a coarse cluster would cut
  // groups of near neighbours apart.
  const bool leaves = rows <= saturating_mul(k, page_rows);
  const uint64_t fine_wanted = leaves ? k : std::clamp<uint64_t>(ceil_div(saturating_mul(rows, 2), page_rows), k, kMaxFineClusters);
  // A sample entry: its key (40 bytes), its vector, and its distances to the
  // fine centroids.
  const uint64_t entry_bytes = saturating_add(48 + 4 * fine_wanted, saturating_mul(4, dim));
  const uint64_t sample_cap = std::max<uint64_t>(
      2, std::min({rows, ctx.settings.quantile_sample_rows,
                   std::max<uint64_t>(2, ctx.settings.memory_budget / saturating_mul(4, entry_bytes))}));
  struct Key {
    uint64_t hash = 0;
    NodeId id;
    uint64_t slot = 0;
  };
  auto heap_less = [](const Key& a, const Key& b) { return a.hash != b.hash ? a.hash < b.hash : a.id < b.id; };
  std::vector<Key> keys;
  keys.reserve(sample_cap);
  std::vector<float> slots(sample_cap * dim);
  VELK_TRY(read_spool_header(spool, dim));
  while (auto row = VELK_TRY(read_spool_row(spool, dim, ctx.settings.memory_budget))) {
    const Key key{split_hash(row->node_id, split_dim, depth, 0x51), row->node_id, keys.size()};
    if (keys.size() < sample_cap) {
      keys.push_back(key);
      std::push_heap(keys.begin(), keys.end(), heap_less);
      clustering_form(row->components, &slots[key.slot * dim], ctx.metric);
    } else if (heap_less(key, keys.front())) {
      std::pop_heap(keys.begin(), keys.end(), heap_less);
      const uint64_t slot = keys.back().slot;
      keys.back() = Key{key.hash, key.id, slot};
      std::push_heap(keys.begin(), keys.end(), heap_less);
      clustering_form(row->components, &slots[slot * dim], ctx.metric);
    }
    ctx.note_working(saturating_add(saturating_mul(entry_bytes, sample_cap), spool_row_memory(*row)));
  }
  const uint64_t len = keys.size();
  ctx.stats.max_sample_rows = std::max(ctx.stats.max_sample_rows, len);
  // The sample in key order, so that nothing depends on where rows sat.
  std::sort(keys.begin(), keys.end(), heap_less);
  std::vector<float> x(len * dim);
  for (uint64_t i = 0; i < len; ++i) std::copy_n(&slots[keys[i].slot * dim], dim, &x[i * dim]);
  slots = {};
  const uint64_t seed = keys[0].hash ^ (depth * 0xD1B54A32D192ED03ull);
  keys = {};
  const uint64_t n = std::max<uint64_t>(2, std::min(len, k));
  const uint64_t fine_n = std::max<uint64_t>(n, std::min(len, fine_wanted));
  const uint64_t even = ceil_div(rows, n);
  // Inner children only need to stay well below their parent.
  const uint64_t cap = leaves ? std::max(page_rows, even) : saturating_mul(2, even);

  const std::vector<uint64_t> ones(len, 1);
  const uint64_t fine_limit = std::max<uint64_t>(1, leaves ? scaled(len, cap, rows) : 3 * ceil_div(len, fine_n));
  Kmeans fine = kmeans(x, ones, len, dim, fine_n, fine_limit, seed ^ fine_n, ctx);
  x = {};
  std::vector<uint32_t> child_of(fine_n);
  if (leaves) {
    for (uint64_t j = 0; j < fine_n; ++j) child_of[j] = static_cast<uint32_t>(j);
  } else {
    // Fine clusters in the order of a k-means of their centroids (then by
    // distance to their group's centre), cut into n runs of even sample
    // weight: children stay balanced and hold neighbouring fine clusters.
    Kmeans group = kmeans(fine.centroids, fine.sizes, fine_n, dim, n, UINT64_MAX, seed ^ n, ctx);
    std::vector<std::tuple<uint32_t, float, uint32_t>> order(fine_n);
    for (uint64_t j = 0; j < fine_n; ++j) {
      const uint32_t g = group.assign[j];
      order[j] = {g, sq_dist(&fine.centroids[j * dim], &group.centroids[g * dim], dim), static_cast<uint32_t>(j)};
    }
    std::sort(order.begin(), order.end());
    uint64_t total = 0;
    for (uint64_t w : fine.sizes) total += w;
    uint64_t prefix = 0;
    for (const auto& [g, d, j] : order) {
      const uint64_t w = fine.sizes[j];
      const uint64_t at = total == 0 ? 0 : scaled(2 * prefix + w, n, 2 * total);
      child_of[j] = static_cast<uint32_t>(std::min(n - 1, at));
      prefix += w;
    }
  }
  const uint64_t centroid_bytes = saturating_mul(fine_n, 4 * dim + 16);
  ctx.note_working(centroid_bytes);

  // Pass 2: every row to its cheapest fine cluster whose child has room.
  auto children = VELK_TRY(make_children(n, ctx));
  VELK_TRY(read_spool_header(spool, dim));
  std::vector<VectorV5SpoolRow> batch;
  std::vector<float> bx, bd;
  uint64_t batch_bytes = 0;
  auto flush = [&]() -> StorageResult<void> {
    const uint64_t m = batch.size();
    bx.resize(m * dim);
    bd.resize(m * fine_n);
    for (uint64_t i = 0; i < m; ++i) clustering_form(batch[i].components, &bx[i * dim], ctx.metric);
    distance_table(bx.data(), m, fine.centroids, fine_n, dim, bd.data(), ctx);
    for (uint64_t i = 0; i < m; ++i) {
      uint64_t best = fine_n;
      double best_cost = 0;
      for (uint64_t j = 0; j < fine_n; ++j) {
        if (children[child_of[j]].row_count >= cap) continue;
        const double c = static_cast<double>(bd[i * fine_n + j]) + fine.penalty[j];
        if (best == fine_n || c < best_cost) {
          best = j;
          best_cost = c;
        }
      }
      if (best == fine_n) return std::unexpected(inv("vector v5 cluster split ran out of child capacity"));
      VELK_TRY(append_to(children[child_of[best]], batch[i], ctx));
    }
    batch.clear();
    batch_bytes = 0;
    return {};
  };
  while (auto row = VELK_TRY(read_spool_row(spool, dim, ctx.settings.memory_budget))) {
    batch_bytes = saturating_add(batch_bytes, saturating_add(spool_row_memory(*row), 4 * (dim + fine_n)));
    batch.push_back(std::move(*row));
    ctx.note_working(saturating_add(batch_bytes, centroid_bytes));
    if (batch.size() == kAssignBatchRows || batch_bytes >= ctx.settings.memory_budget / 4) VELK_TRY(flush());
  }
  if (!batch.empty()) VELK_TRY(flush());
  drop_empty(children);
  const bool progress =
      children.size() >= 2 && std::none_of(children.begin(), children.end(),
                                            [&](const VectorV5Spool& s) { return s.row_count == rows; });
  if (progress) return children;
  children.clear();
  return split_by_ordinal(spool, k, ctx);
}

namespace {

// A step's scan: its rows' centroid, quantised, and the widest dimension.
struct Scan {
  VecI8 centroid;
  uint32_t split_dim = 0;
  double variance = -1.0;
  uint64_t working = 0;
};

StorageResult<Scan> scan_rows(VectorV5Spool& spool, const VectorV5BuildContext& ctx) {
  const uint64_t dim = ctx.dimension;
  const uint64_t rows = spool.row_count;
  VELK_TRY(read_spool_header(spool, dim));
  if (ctx.settings.memory_budget <= 16 * dim) {
    return std::unexpected(inv(fmt::format("vector v5 variance accumulators require {} bytes, above budget {}", 16 * dim,
                                           ctx.settings.memory_budget)));
  }
  Scan out;
  std::vector<double> sum(dim, 0.0), sumsq(dim, 0.0);
  uint64_t scanned = 0;
  while (auto row = VELK_TRY(read_spool_row(spool, dim, ctx.settings.memory_budget))) {
    for (uint64_t i = 0; i < dim; ++i) {
      const double x = row->components[i];
      sum[i] += x;
      sumsq[i] += x * x;
    }
    out.working = std::max(out.working, saturating_add(16 * dim, spool_row_memory(*row)));
    if (scanned == UINT64_MAX) return std::unexpected(inv("vector v5 scan row count overflows"));
    ++scanned;
  }
  if (scanned == 0 || scanned != rows) {
    return std::unexpected(
        inv(fmt::format("vector v5 partition row count mismatch: scanned {}, expected {}", scanned, rows)));
  }
  const double n = static_cast<double>(rows);
  std::vector<float> centroid(dim);
  for (uint64_t i = 0; i < dim; ++i) {
    const double mean = sum[i] / n;
    const double var = std::max(sumsq[i] / n - mean * mean, 0.0);
    if (var > out.variance) {
      out.variance = var;
      out.split_dim = static_cast<uint32_t>(i);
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
  out.centroid = quantize_int8(centroid);
  return out;
}

StorageResult<void> begin_step(uint64_t depth, VectorV5BuildContext& ctx) {
  if (depth > kMaxDepth) return std::unexpected(inv("vector v5 external partition depth exceeded safety limit"));
  auto& st = ctx.stats;
  st.max_depth = std::max(st.max_depth, depth);
  if (st.partitions == UINT64_MAX) return std::unexpected(inv("vector v5 partition counter overflows"));
  ++st.partitions;
  return {};
}

StorageResult<uint32_t> push_node(VecI8 centroid, VectorV5BuildContext& ctx) {
  if (ctx.nodes.size() >= (uint64_t{1} << 32)) return std::unexpected(inv("vector v5 external tree exceeds u32 nodes"));
  const size_t cap = ctx.nodes.capacity();
  ctx.nodes.push_back(CentroidNode{std::move(centroid.codes), centroid.scale, {}, std::nullopt});
  const uint32_t index = static_cast<uint32_t>(ctx.nodes.size() - 1);
  ctx.metadata = saturating_add(ctx.metadata, ctx.nodes[index].codes.capacity());
  ctx.metadata = saturating_add(ctx.metadata, 64 * (ctx.nodes.capacity() - cap));
  VELK_TRY(check_metadata_budget(ctx));
  return index;
}

// What a leaf held in memory while it is encoded can reach: its rows as a
// navigation page, its two compressed blocks, one row read back.
uint64_t leaf_estimate(const VectorV5Spool& spool) {
  return saturating_add(saturating_mul(3, spool.byte_count), 131072);
}

// Children that are all leaves: their scans and pages are encoded on the
// runtime's workers, as many at once as the memory budget leaves room for,
// then recorded in child order, exactly as one after the other would.
StorageResult<std::vector<uint32_t>> partition_leaves(std::vector<VectorV5Spool>& children, uint64_t depth,
                                                      VectorV5BuildContext& ctx) {
  struct Work {
    StorageResult<Scan> scan = Scan{};
    StorageResult<void> encoded = {};
    EncodedLeaf leaf;
  };
  auto encode = [&](size_t i) {
    Work w;
    w.scan = scan_rows(children[i], ctx);
    if (w.scan) w.encoded = encode_leaf(children[i].row_count, children[i], ctx, w.leaf);
    return w;
  };
  runtime::Runtime& rt = runtime::Runtime::current_or_global();
  const uint64_t threads = ctx.params.threads != 0 ? ctx.params.threads : std::max<uint64_t>(rt.worker_count(), 1);
  std::vector<uint32_t> ids;
  ids.reserve(children.size());
  for (size_t next = 0; next < children.size();) {
    const uint64_t room = ctx.settings.memory_budget > ctx.metadata ? (ctx.settings.memory_budget - ctx.metadata) / 2 : 0;
    size_t end = next;
    uint64_t held = 0;
    while (end < children.size() && end - next < threads) {
      const uint64_t est = leaf_estimate(children[end]);
      if (end > next && saturating_add(held, est) > room) break;
      held = saturating_add(held, est);
      ++end;
    }
    std::vector<Work> done;
    if (end - next == 1) {
      done.push_back(encode(next));
    } else {
      auto out = runtime::fan_out(rt, end - next, threads, [&](size_t i) { return encode(next + i); });
      for (auto& w : out) {
        if (!w) return std::unexpected(inv("vector v5 leaf encoding lost a result"));
        done.push_back(std::move(*w));
      }
    }
    for (size_t i = next; i < end; ++i) {
      Work& w = done[i - next];
      VELK_TRY(begin_step(depth, ctx));
      Scan scan = VELK_TRY(std::move(w.scan));
      ctx.note_working(scan.working);
      const uint32_t index = VELK_TRY(push_node(std::move(scan.centroid), ctx));
      VELK_TRY(std::move(w.encoded));
      ctx.nodes[index].leaf_page = VELK_TRY(append_leaf(w.leaf, ctx));
      ids.push_back(index);
      children[i] = VectorV5Spool();
    }
    next = end;
  }
  return ids;
}

}  // namespace

StorageResult<uint32_t> partition(VectorV5Spool spool, uint64_t depth, VectorV5BuildContext& ctx) {
  VELK_TRY(begin_step(depth, ctx));
  const uint64_t rows = spool.row_count;
  Scan scan = VELK_TRY(scan_rows(spool, ctx));
  ctx.note_working(scan.working);
  const uint32_t index = VELK_TRY(push_node(std::move(scan.centroid), ctx));
  if (rows <= ctx.page_rows) {
    ctx.nodes[index].leaf_page = VELK_TRY(write_leaf_page(rows, spool, ctx));
    return index;
  }
  uint64_t k = std::min<uint64_t>(ctx.params.branch_factor, rows / ctx.page_rows + (rows % ctx.page_rows != 0));
  k = std::max<uint64_t>(k, 2);
  auto children = VELK_TRY(split_by_clusters(spool, scan.split_dim, scan.variance, k, depth, ctx));
  if (children.size() < 2) return std::unexpected(inv("vector v5 external partition failed to make progress"));
  std::vector<uint32_t> child_ids;
  const bool leaves = std::all_of(children.begin(), children.end(),
                                  [&](const VectorV5Spool& c) { return c.row_count <= ctx.page_rows; });
  if (leaves) {
    child_ids = VELK_TRY(partition_leaves(children, depth + 1, ctx));
  } else {
    child_ids.reserve(children.size());
    for (auto& child : children) {
      // A failure drops the children not yet built with `children`.
      child_ids.push_back(VELK_TRY(partition(std::move(child), depth + 1, ctx)));
    }
  }
  ctx.metadata = saturating_add(ctx.metadata, 4 * child_ids.capacity());
  ctx.nodes[index].children = std::move(child_ids);
  VELK_TRY(check_metadata_budget(ctx));
  return index;
}

}  // namespace velk::vector_v5
