#include "storage/search/vector/vector_graph.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <numeric>

#include "core/byte_codec.h"

namespace velk::vector_graph {

namespace {

using byte_codec::ByteReader;
using byte_codec::CodecError;
using byte_codec::CodecResult;

StorageError inv(std::string message) { return StorageError::invariant(message); }

#define VG_TRY(var, expr)                                 \
  auto var##_r = (expr);                                  \
  if (!var##_r) return std::unexpected(var##_r.error());  \
  auto var = std::move(*var##_r)

struct Body {
  uint32_t dimension = 0;
  std::string metric;
  std::vector<NodeId> ids;
  bool int8 = false;
  std::vector<std::vector<float>> f32;
  std::vector<std::vector<int8_t>> codes;
  std::vector<float> scales;
  std::vector<std::vector<uint32_t>> neighbors;
  uint32_t entry = 0;
  FilterPostings postings;
};

size_t hint(uint64_t count) { return static_cast<size_t>(std::min<uint64_t>(count, 65536)); }

CodecResult<Body> read_body(ByteReader& r, bool with_postings) {
  Body b;
  VG_TRY(dim, r.u32());
  b.dimension = dim;
  VG_TRY(metric, r.str());
  b.metric = std::move(metric);
  VG_TRY(id_count, r.seq_len(16));
  b.ids.reserve(hint(id_count));
  for (uint64_t i = 0; i < id_count; ++i) {
    VG_TRY(id, r.fixed<16>());
    b.ids.push_back(NodeId::from_bytes(std::span<const uint8_t, 16>(id)));
  }
  VG_TRY(tag, r.variant_tag(2));
  if (tag == 0) {
    VG_TRY(rows, r.seq_len(8));
    b.f32.reserve(hint(rows));
    for (uint64_t i = 0; i < rows; ++i) {
      VG_TRY(n, r.seq_len(4));
      std::vector<float> v;
      v.reserve(hint(n));
      for (uint64_t c = 0; c < n; ++c) {
        VG_TRY(x, r.f32());
        v.push_back(x);
      }
      b.f32.push_back(std::move(v));
    }
  } else {
    b.int8 = true;
    VG_TRY(rows, r.seq_len(8));
    b.codes.reserve(hint(rows));
    for (uint64_t i = 0; i < rows; ++i) {
      VG_TRY(n, r.seq_len(1));
      VG_TRY(raw, r.raw(static_cast<size_t>(n)));
      b.codes.emplace_back(reinterpret_cast<const int8_t*>(raw.data()),
                           reinterpret_cast<const int8_t*>(raw.data()) + raw.size());
    }
    VG_TRY(scales, r.seq_len(4));
    b.scales.reserve(hint(scales));
    for (uint64_t i = 0; i < scales; ++i) {
      VG_TRY(s, r.f32());
      b.scales.push_back(s);
    }
  }
  VG_TRY(lists, r.seq_len(8));
  b.neighbors.reserve(hint(lists));
  for (uint64_t i = 0; i < lists; ++i) {
    VG_TRY(n, r.seq_len(4));
    std::vector<uint32_t> list;
    list.reserve(hint(n));
    for (uint64_t j = 0; j < n; ++j) {
      VG_TRY(x, r.u32());
      list.push_back(x);
    }
    b.neighbors.push_back(std::move(list));
  }
  VG_TRY(entry, r.u32());
  b.entry = entry;
  if (with_postings) {
    VG_TRY(props, r.seq_len());
    for (uint64_t p = 0; p < props; ++p) {
      VG_TRY(name, r.str());
      VG_TRY(keys, r.seq_len());
      std::map<std::string, FilterPosting> by_key;
      for (uint64_t k = 0; k < keys; ++k) {
        VG_TRY(key, r.str());
        VG_TRY(ptag, r.variant_tag(2));
        FilterPosting posting;
        posting.dense = ptag == 1;
        VG_TRY(n, r.seq_len(posting.dense ? 8 : 4));
        for (uint64_t i = 0; i < n; ++i) {
          if (posting.dense) {
            VG_TRY(w, r.u64());
            posting.words.push_back(w);
          } else {
            VG_TRY(row, r.u32());
            posting.rows.push_back(row);
          }
        }
        by_key.insert_or_assign(std::move(key), std::move(posting));
      }
      // A repeated property replaces the earlier one.
      b.postings.insert_or_assign(std::move(name), std::move(by_key));
    }
  }
  if (!r.at_end()) return std::unexpected(CodecError::custom("Slice had bytes remaining after deserialization"));
  return b;
}

}  // namespace

StorageResult<VectorGraphIndex> decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return std::unexpected(inv("vector graph body too short for magic"));
  const std::string_view magic(reinterpret_cast<const char*>(bytes.data()), 8);
  const bool v4 = magic == kMagicV4;
  if (!v4 && magic != kMagicV3) {
    return std::unexpected(inv(fmt::format("vector graph magic mismatch: [{}]", fmt::join(bytes.first(8), ", "))));
  }
  ByteReader r(bytes.subspan(8));
  auto body = read_body(r, v4);
  if (!body) {
    return std::unexpected(inv(fmt::format("{} decode failed: {}", v4 ? "vector graph" : "legacy vector graph",
                                           body.error().message())));
  }
  Body& b = *body;
  const std::string& m = b.metric;
  if (m != "cosine" && m != "dot" && m != "dot-mips" && m != "euclidean") {
    return std::unexpected(inv(fmt::format("vector graph unknown metric: {}", m)));
  }
  const uint64_t n = b.int8 ? b.codes.size() : b.f32.size();
  if (n != b.ids.size() || n != b.neighbors.size()) return std::unexpected(inv("vector graph body length mismatch"));
  if (n >= (uint64_t{1} << 32)) return std::unexpected(inv("vector graph exceeds the u32 ordinal space"));
  if (n > 0 && b.entry >= n) return std::unexpected(inv("vector graph entry out of range"));
  if (n == 0 && b.entry != 0) return std::unexpected(inv("empty vector graph has a non-zero entry point"));
  if (!b.int8) {
    for (uint64_t i = 0; i < n; ++i) {
      const auto& v = b.f32[i];
      if (v.size() != b.dimension) {
        return std::unexpected(
            inv(fmt::format("vector graph f32 vector {} has dimension {} (expected {})", i, v.size(), b.dimension)));
      }
      float s = 0.0f;
      for (float x : v) {
        if (!std::isfinite(x)) return std::unexpected(inv(fmt::format("vector graph f32 vector {} has a non-finite component", i)));
        s += x * x;
        if (!std::isfinite(s)) return std::unexpected(inv(fmt::format("vector graph f32 vector {} has a non-finite norm", i)));
      }
    }
  } else {
    if (m != "cosine") return std::unexpected(inv("vector graph int8 storage requires the cosine metric"));
    if (b.codes.size() != b.scales.size()) return std::unexpected(inv("vector graph int8 codes/scales mismatch"));
    for (uint64_t i = 0; i < n; ++i) {
      const auto& c = b.codes[i];
      const float scale = b.scales[i];
      if (c.size() != b.dimension) {
        return std::unexpected(
            inv(fmt::format("vector graph int8 code {} has dimension {} (expected {})", i, c.size(), b.dimension)));
      }
      if (!std::isfinite(scale) || scale < 0.0f) {
        return std::unexpected(inv(fmt::format("vector graph int8 code {} has an invalid scale", i)));
      }
      float s = -0.0f;
      bool nonzero = false;
      for (int8_t x : c) {
        s += static_cast<float>(x) * static_cast<float>(x);
        nonzero = nonzero || x != 0;
      }
      if (scale == 0.0f && nonzero) {
        return std::unexpected(inv(fmt::format("vector graph int8 code {} has non-zero components at zero scale", i)));
      }
      if (!std::isfinite(scale * std::sqrt(s))) {
        return std::unexpected(inv(fmt::format("vector graph int8 code {} has a non-finite norm", i)));
      }
    }
  }
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t c) { return b.ids[a] < b.ids[c]; });
  for (size_t i = 1; i < order.size(); ++i) {
    if (b.ids[order[i - 1]] == b.ids[order[i]]) return std::unexpected(inv("vector graph contains duplicate node ids"));
  }
  std::vector<uint64_t> stamp(n, n);
  for (uint64_t j = 0; j < n; ++j) {
    const auto& list = b.neighbors[j];
    if (list.size() > n - 1) return std::unexpected(inv(fmt::format("vector graph adjacency {} exceeds the corpus", j)));
    for (uint32_t x : list) {
      if (x >= n) return std::unexpected(inv(fmt::format("vector graph adjacency {} has an out-of-range neighbor", j)));
      if (x == j) return std::unexpected(inv(fmt::format("vector graph adjacency {} contains a self-loop", j)));
      if (stamp[x] == j) return std::unexpected(inv(fmt::format("vector graph adjacency {} contains a duplicate neighbor", j)));
      stamp[x] = j;
    }
  }
  const uint64_t words = (n + 63) / 64;
  for (const auto& [prop, keys] : b.postings) {
    for (const auto& [key, p] : keys) {
      if (p.dense) {
        if (p.words.size() > words) return std::unexpected(inv("vector graph dense filter posting exceeds corpus"));
        if (n % 64 != 0 && p.words.size() == words && (p.words.back() >> (n % 64)) != 0) {
          return std::unexpected(inv("vector graph dense filter posting has out-of-range bits"));
        }
      } else {
        bool ok = p.rows.empty() || p.rows.back() < n;
        for (size_t i = 1; ok && i < p.rows.size(); ++i) ok = p.rows[i - 1] < p.rows[i];
        if (!ok) return std::unexpected(inv("vector graph sparse filter posting is invalid"));
      }
    }
  }
  VectorGraphIndex g;
  g.metric = m;
  g.node_ids = std::move(b.ids);
  g.neighbors = std::move(b.neighbors);
  g.entry = b.entry;
  g.postings = std::move(b.postings);
  g.dimension = b.dimension;
  g.dot_mips = m == "dot-mips";
  g.metric_code = m == "cosine" ? 0 : m == "euclidean" ? 2 : 1;
  if (b.int8) {
    ann::Int8Cosine space;
    space.rows.reserve(n);
    for (uint64_t i = 0; i < n; ++i) space.rows.push_back({std::move(b.codes[i]), b.scales[i]});
    g.space = std::move(space);
  } else if (m == "euclidean") {
    g.space = ann::EuclideanF32{std::move(b.f32)};
  } else {
    if (g.dot_mips) ann::mips_augment(b.f32);
    g.space = ann::CosineF32{std::move(b.f32)};
  }
  return g;
}

namespace {

std::vector<ann::RowDistance> navigate(const VectorGraphIndex& g, std::span<const float> query, uint64_t m, uint64_t ef) {
  const uint64_t n = g.rows();
  const uint64_t width = std::min(n, std::max(ef, m));
  std::vector<float> nav(query.begin(), query.end());
  if (g.dot_mips) nav.push_back(0.0f);
  return std::visit(
      [&](const auto& space) {
        using S = std::decay_t<decltype(space)>;
        auto dist = [&](uint32_t row) {
          if constexpr (std::is_same_v<S, ann::CosineF32>) return ann::cosine_distance(space, nav, row);
          else if constexpr (std::is_same_v<S, ann::EuclideanF32>) return ann::euclidean_distance(space, nav, row);
          else return ann::int8_cosine_distance(space, nav, row);
        };
        return ann::search(std::span<const std::vector<uint32_t>>(g.neighbors), n, g.entry, width, width, dist);
      },
      g.space);
}

bool bit(const std::vector<uint64_t>& bits, uint64_t r) { return r / 64 < bits.size() && (bits[r / 64] >> (r % 64)) & 1; }

}  // namespace

std::vector<VectorHit> search_unfiltered(const VectorGraphIndex& g, std::span<const float> query, uint64_t k,
                                         uint64_t ef) {
  const uint64_t m = std::min<uint64_t>(g.rows(), k);
  if (m == 0 || query.size() != g.dimension) return {};
  auto found = navigate(g, query, m, ef);
  return ann::rerank_scores(g, query, found, nullptr, nullptr, m);
}

std::optional<VectorGraphFilteredResult> search(const VectorGraphIndex& g, std::span<const float> query, uint64_t k,
                                                uint64_t ef, std::span<const VectorGraphFilter> filters) {
  if (filters.empty() || g.postings.empty()) return std::nullopt;
  const uint64_t n = g.rows();
  const uint64_t words = (n + 63) / 64;
  // The bitmap of one filter, or nothing when it cannot be answered here.
  auto filter_bitmap = [&](const VectorGraphFilter& f) -> std::optional<std::vector<uint64_t>> {
    auto prop = g.postings.find(f.property);
    if (prop == g.postings.end()) return std::nullopt;
    std::vector<uint64_t> bits(words, 0);
    for (const auto& v : f.values) {
      std::string key;
      if (const bool* b = v.as_bool()) key = *b ? "b:1" : "b:0";
      else if (const std::string* s = v.as_str()) key = "s:" + *s;
      else return std::nullopt;
      auto it = prop->second.find(key);
      if (it == prop->second.end()) continue;
      const auto& p = it->second;
      if (p.dense) {
        for (size_t w = 0; w < std::min(bits.size(), p.words.size()); ++w) bits[w] |= p.words[w];
      } else {
        for (uint32_t r : p.rows) {
          if (r < n) bits[r / 64] |= uint64_t{1} << (r % 64);
        }
      }
    }
    return bits;
  };
  VectorGraphFilteredResult out;
  std::optional<std::vector<uint64_t>> combined;
  bool empty = false;
  for (const auto& f : filters) {
    auto bits = filter_bitmap(f);
    if (!bits) continue;
    ++out.applied_filters;
    if (empty) continue;  // the answer is already empty; only the count goes on
    if (!combined) {
      combined = std::move(*bits);
    } else {
      for (size_t w = 0; w < words; ++w) (*combined)[w] &= (*bits)[w];
    }
    empty = std::all_of(combined->begin(), combined->end(), [](uint64_t w) { return w == 0; });
  }
  if (!combined) return std::nullopt;
  for (uint64_t w : *combined) out.passing_rows += std::popcount(w);
  if (out.passing_rows == 0) return out;
  const uint64_t m = std::min<uint64_t>(n, k);
  if (m == 0 || query.size() != g.dimension) return out;
  auto found = navigate(g, query, m, ef);
  out.hits = ann::rerank_scores(g, query, found, &*combined, nullptr, m);
  return out;
}

std::vector<VectorHit> search_candidates(const VectorGraphIndex& g, std::span<const float> query, uint64_t k,
                                         uint64_t ef, const std::set<NodeId>& candidates) {
  const uint64_t m = std::min<uint64_t>(g.rows(), k);
  if (m == 0 || query.size() != g.dimension || candidates.empty()) return {};
  auto found = navigate(g, query, m, ef);
  return ann::rerank_scores(g, query, found, nullptr, &candidates, m);
}

}  // namespace velk::vector_graph

namespace velk::ann {

std::vector<VectorHit> rerank_scores(const VectorGraphIndex& g, std::span<const float> query,
                                     std::span<const RowDistance> found, const std::vector<uint64_t>* bitmap,
                                     const std::set<NodeId>* candidates, uint64_t m) {
  std::vector<VectorHit> hits;
  hits.reserve(found.size());
  for (const auto& rd : found) {
    VELK_ASSERT(rd.row < g.rows(), "reranked row beyond the graph");
    if (bitmap && !vector_graph::bit(*bitmap, rd.row)) continue;
    const NodeId& id = g.node_ids[rd.row];
    if (candidates && !candidates->contains(id)) continue;
    float score = 0.0f;
    if (std::holds_alternative<Int8Cosine>(g.space)) {
      score = 1.0f - rd.distance;
    } else {
      const auto& rows = std::holds_alternative<CosineF32>(g.space) ? std::get<CosineF32>(g.space).rows
                                                                     : std::get<EuclideanF32>(g.space).rows;
      std::span<const float> stored = rows[rd.row];
      // A dot-mips row carries one navigation component the query lacks.
      score = static_cast<float>(vector_metric_score(g.metric_code, stored, query));
    }
    hits.push_back({id, score});
  }
  const bool asc = g.metric_code == 2;
  std::stable_sort(hits.begin(), hits.end(),
                   [asc](const VectorHit& a, const VectorHit& b) { return asc ? a.score < b.score : a.score > b.score; });
  hits.resize(std::min<uint64_t>(hits.size(), m));
  return hits;
}

}  // namespace velk::ann
