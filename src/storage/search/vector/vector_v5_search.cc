#include "storage/search/vector/vector_v5_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <fmt/format.h>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <queue>
#include <string_view>
#include <utility>

#include "core/byte_codec.h"
#include "core/env.h"
#include "core/env_version.h"
#include "storage/search/vector/distance_kernels.h"
#include "storage/search/vector/float_order.h"
#include "storage/search/vector/vector_v5_lane_keys.h"

namespace velk {

VectorV5SearchParams VectorV5SearchParams::from_ef(std::vector<float> query, uint64_t k, uint64_t ef, uint64_t pages) {
  const uint64_t p = std::max<uint64_t>(pages, 1);
  VectorV5SearchParams out;
  out.query = std::move(query);
  out.k = k;
  out.base_probes = std::min(p, std::max<uint64_t>(4, ef / 64 + (ef % 64 != 0)));
  out.max_probes = std::min(p, byte_codec::saturating_mul(8, out.base_probes));
  out.rerank_factor = 8;
  return out;
}

}  // namespace velk

namespace velk::vector_v5 {

namespace {

StorageError inv(std::string message) { return StorageError::invariant(message); }

// The most navigation pages fetched in one batched read.
constexpr uint64_t kMaxReadBatch = 16;
// Up to this many pages probed, the probe order is kept by insertion.
constexpr uint64_t kFewProbes = 16;
// Rows reranked side by side.
constexpr size_t kRerankBatch = 4;

using ann::total_order_key;

struct Candidate {
  NodeId id;
  uint64_t visit = 0;
  uint32_t page = 0;
  uint32_t row = 0;
  float key = 0.0f;
};

// Best first: larger key, then smaller NodeId, then earlier visit.
bool candidate_better(const Candidate& a, const Candidate& b) {
  const int32_t ka = total_order_key(a.key), kb = total_order_key(b.key);
  if (ka != kb) return ka > kb;
  if (a.id != b.id) return a.id < b.id;
  return a.visit < b.visit;
}

struct Hit {
  NodeId id;
  float key = 0.0f;
  float score = 0.0f;
};

bool hit_better(const Hit& a, const Hit& b) {
  const int32_t ka = total_order_key(a.key), kb = total_order_key(b.key);
  if (ka != kb) return ka > kb;
  return a.id < b.id;
}

// A bounded heap that keeps the best `cap` entries, worst on top.
template <class T, bool (*Better)(const T&, const T&)>
class BestHeap {
 public:
  explicit BestHeap(size_t cap) : cap_(cap) { items_.reserve(cap); }
  void offer(T v) {
    auto cmp = [](const T& a, const T& b) { return Better(a, b); };
    if (items_.size() < cap_) {
      items_.push_back(std::move(v));
      std::push_heap(items_.begin(), items_.end(), cmp);
    } else if (cap_ > 0 && Better(v, items_.front())) {
      std::pop_heap(items_.begin(), items_.end(), cmp);
      items_.back() = std::move(v);
      std::push_heap(items_.begin(), items_.end(), cmp);
    }
  }
  std::vector<T> take() { return std::move(items_); }
  bool full() const { return cap_ > 0 && items_.size() >= cap_; }
  // Only when full.
  const T& worst() const { return items_.front(); }

 private:
  size_t cap_;
  std::vector<T> items_;
};

// The exact row at `bytes` (little-endian floats) into `row`.
void load_row(const uint8_t* bytes, std::vector<float>& row) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(row.data(), bytes, row.size() * sizeof(float));
  } else {
    for (size_t c = 0; c < row.size(); ++c) row[c] = std::bit_cast<float>(byte_codec::load_u32_le(bytes + 4 * c));
  }
}

// The held hits, best first, as the result's.
void take_hits(BestHeap<Hit, hit_better>& hits, VectorV5SearchResult& result) {
  auto best = hits.take();
  std::sort(best.begin(), best.end(), hit_better);
  result.hits.reserve(best.size());
  for (const auto& h : best) result.hits.emplace_back(h.id, h.score);
}

float navigation_score(VectorMetric metric, std::span<const float> q, std::span<const int8_t> codes, float scale) {
  return velk::navigation_score(static_cast<uint32_t>(metric), q, codes, scale);
}

float key_of(VectorMetric metric, float score) { return metric == VectorMetric::Euclidean ? -score : score; }

StorageResult<uint64_t> mul(uint64_t a, uint64_t b, const char* name) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::unexpected(inv(fmt::format("{} overflows usize", name)));
  return out;
}
StorageResult<uint64_t> add(uint64_t a, uint64_t b, const char* name) {
  uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::unexpected(inv(fmt::format("{} overflows usize", name)));
  return out;
}

std::span<const uint8_t> view(const Bytes& b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }

StorageResult<NavigationPage> load_navigation(const Bytes& buf, const VectorV5PageRef& page, uint32_t dimension) {
  const auto& ref = page.navigation;
  if (buf.size() != ref.stored_len) {
    return std::unexpected(
        inv(fmt::format("vector v5 {} length {} != expected {}", "navigation block", buf.size(), ref.stored_len)));
  }
  auto raw = VELK_TRY(decode_block(view(buf), ref, "navigation page"));
  auto nav = decode_navigation_page(raw);
  if (!nav) {
    return std::unexpected(inv(fmt::format("vector v5 {} decode failed: {}", "navigation page", nav.error().message())));
  }
  const uint64_t rows = page.row_count;
  if (nav->node_ids.size() != rows || nav->scales.size() != rows || nav->codes.size() != rows * dimension) {
    return std::unexpected(inv("vector v5 navigation page length mismatch"));
  }
  for (float s : nav->scales) {
    if (!std::isfinite(s) || s < 0.0f) return std::unexpected(inv("vector v5 navigation page has invalid scale"));
  }
  const uint64_t words = (rows + 63) / 64;
  for (const auto& [prop, values] : nav->filters) {
    for (const auto& [key, bits] : values) {
      if (bits.size() != words) return std::unexpected(inv("vector v5 navigation filter bitmap length mismatch"));
      if (rows % 64 != 0 && (bits.back() >> (rows % 64)) != 0) {
        return std::unexpected(inv("vector v5 navigation filter has out-of-range bits"));
      }
    }
  }
  return std::move(*nav);
}

bool bit_set(const std::vector<uint64_t>& bits, uint64_t r) {
  return r / 64 < bits.size() && ((bits[r / 64] >> (r % 64)) & 1) != 0;
}

StorageResult<void> check_query(const Footer& f, const std::vector<float>& q) {
  if (q.size() != f.dimension) {
    return std::unexpected(inv(fmt::format("vector v5 query dimension {} != index dimension {}", q.size(), f.dimension)));
  }
  for (float x : q) {
    if (!std::isfinite(x)) return std::unexpected(inv("vector v5 query contains a non-finite component"));
  }
  return {};
}

// How many pages a search probes at first and at most, and how many
// candidates it reranks and returns.
struct SearchBounds {
  uint64_t pages = 0, p0 = 0, pmax = 0, r_cap = 0, k_cap = 0;
};

SearchBounds search_bounds(const Footer& f, const VectorV5SearchParams& params) {
  SearchBounds b;
  b.pages = f.pages.size();
  b.p0 = std::min(b.pages, std::max<uint64_t>(params.base_probes, 1));
  b.pmax = std::min(b.pages, std::max(params.max_probes, b.p0));
  if (__builtin_mul_overflow(params.k, std::max<uint64_t>(params.rerank_factor, 1), &b.r_cap)) b.r_cap = f.point_count;
  b.r_cap = std::min(f.point_count, b.r_cap);
  b.k_cap = std::min(params.k, b.r_cap);
  return b;
}

// A page's exact rows, decoded, checked for length and kept when the reader
// keeps pages.
StorageResult<std::shared_ptr<const std::vector<uint8_t>>> exact_page(const VectorV5Reader& reader,
                                                                      VectorV5DecodedPages* memo,
                                                                      uint32_t page_index) {
  const Footer& f = reader.footer;
  const auto& ref = f.pages[page_index].exact;
  std::shared_ptr<const std::vector<uint8_t>> decoded;
  if (memo) {
    std::lock_guard g(memo->mu);
    decoded = memo->exact[page_index];
  }
  if (!decoded) {
    auto buf = VELK_TRY(reader.source->read_range(ref.offset, ref.offset + ref.stored_len));
    if (buf.size() != ref.stored_len) {
      return std::unexpected(
          inv(fmt::format("vector v5 {} length {} != expected {}", "exact block", buf.size(), ref.stored_len)));
    }
    decoded = std::make_shared<const std::vector<uint8_t>>(VELK_TRY(decode_block(view(buf), ref, "exact page")));
    if (memo) {
      std::lock_guard g(memo->mu);
      memo->exact[page_index] = decoded;
    }
  }
  const uint64_t expected = uint64_t{f.pages[page_index].row_count} * f.dimension * 4;
  if (decoded->size() != expected) {
    return std::unexpected(inv(fmt::format("vector v5 exact page length {} != expected {}", decoded->size(), expected)));
  }
  return decoded;
}

// The navigation pages of `batch` (page indexes in probe order) into
// `held`: those an earlier search decoded are taken from `memo` as they
// are, the rest fetched in one batched read, decoded, checked and kept.
StorageResult<void> read_navigation_pages(const VectorV5Reader& reader, VectorV5DecodedPages* memo,
                                          std::span<const uint32_t> batch,
                                          std::vector<std::shared_ptr<const NavigationPage>>& held) {
  const Footer& f = reader.footer;
  held.assign(batch.size(), nullptr);
  if (memo) {
    std::lock_guard g(memo->mu);
    for (size_t i = 0; i < batch.size(); ++i) held[i] = memo->navigation[batch[i]];
  }
  std::vector<ByteRange> ranges;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (held[i]) continue;
    const auto& ref = f.pages[batch[i]].navigation;
    ranges.push_back({ref.offset, ref.offset + ref.stored_len});
  }
  if (ranges.empty()) return {};
  auto buffers = VELK_TRY(reader.source->read_ranges(ranges));
  if (buffers.size() != ranges.size()) {
    return std::unexpected(inv("vector v5 range source returned wrong nav block count"));
  }
  size_t fetched = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (held[i]) continue;
    held[i] = std::make_shared<const NavigationPage>(
        VELK_TRY(load_navigation(buffers[fetched++], f.pages[batch[i]], f.dimension)));
    if (memo) {
      std::lock_guard g(memo->mu);
      memo->navigation[batch[i]] = held[i];
    }
  }
  return {};
}

}  // namespace

std::vector<ResolvedFilter> resolve_filters(const Footer& footer, const std::vector<VectorV5FilterClause>& clauses) {
  std::vector<ResolvedFilter> out;
  for (const auto& c : clauses) {
    if (!std::binary_search(footer.filter_properties.begin(), footer.filter_properties.end(), c.property)) continue;
    ResolvedFilter f{c.property, {}};
    bool ok = true;
    for (const auto& v : c.values) {
      if (const bool* b = v.as_bool()) {
        f.keys.push_back(bool_key(*b));
      } else if (const std::string* s = v.as_str()) {
        f.keys.push_back(string_key(*s));
      } else {
        ok = false;
        break;
      }
    }
    if (ok) out.push_back(std::move(f));
  }
  return out;
}

VectorV5PageExtents page_extents(const Footer& footer) {
  VectorV5PageExtents out;
  std::vector<uint64_t> nav_stored;
  nav_stored.reserve(footer.pages.size());
  for (const auto& p : footer.pages) {
    out.max_nav_raw = std::max<uint64_t>(out.max_nav_raw, p.navigation.raw_len);
    out.max_exact = std::max<uint64_t>(out.max_exact, uint64_t{p.exact.stored_len} + p.exact.raw_len);
    nav_stored.push_back(p.navigation.stored_len);
  }
  // Only the largest blocks of one batch are ever summed.
  const auto batch = static_cast<ptrdiff_t>(std::min<uint64_t>(footer.pages.size(), kMaxReadBatch));
  std::partial_sort(nav_stored.begin(), nav_stored.begin() + batch, nav_stored.end(), std::greater<>());
  out.largest_nav.assign(nav_stored.begin(), nav_stored.begin() + batch);
  return out;
}

StorageResult<WorkspacePlan> plan_workspace(const Footer& footer, const VectorV5SearchParams& params, uint64_t r,
                                            uint64_t k, uint64_t capacity) {
  return plan_workspace(page_extents(footer), footer, params, r, k, capacity);
}

StorageResult<WorkspacePlan> plan_workspace(const VectorV5PageExtents& extents, const Footer& footer,
                                            const VectorV5SearchParams& params, uint64_t r, uint64_t k,
                                            uint64_t capacity) {
  auto rerank = VELK_TRY(mul(r, 88, "vector v5 rerank candidate workspace"));
  auto heap = VELK_TRY(mul(k, 24, "vector v5 exact heap workspace"));
  constexpr const char* kFilter = "vector v5 filter workspace";
  uint64_t filter = 0;
  for (const auto& c : params.filters) {
    uint64_t clause = 0;
    for (const auto& v : c.values) {
      uint64_t one = 32;
      if (v.as_bool()) {
        one = 27;
      } else if (const std::string* s = v.as_str()) {
        auto n = VELK_TRY(add(26, s->size(), kFilter));
        one = n;
      }
      auto n = VELK_TRY(add(clause, one, kFilter));
      clause = n;
    }
    auto a = VELK_TRY(add(clause, c.property.size(), kFilter));
    auto b = VELK_TRY(add(a, 48, kFilter));
    auto t = VELK_TRY(add(filter, b, kFilter));
    filter = t;
  }
  constexpr const char* kBase = "vector v5 base query workspace";
  auto ranking = VELK_TRY(mul(20, footer.pages.size(), kBase));
  auto qvec = VELK_TRY(mul(4, footer.dimension, kBase));
  auto b1 = VELK_TRY(add(heap, rerank, kBase));
  auto b2 = VELK_TRY(add(b1, ranking, kBase));
  auto b3 = VELK_TRY(add(b2, filter, kBase));
  auto base = VELK_TRY(add(b3, qvec, kBase));

  const uint64_t max_nav_raw = extents.max_nav_raw, max_exact = extents.max_exact;
  const std::vector<uint64_t>& nav_stored = extents.largest_nav;
  uint64_t batch = std::min<uint64_t>(footer.pages.size(), kMaxReadBatch);
  if (nav_stored.size() < batch) return std::unexpected(inv("vector v5 page extents do not fit the footer"));
  auto nav_fixed = VELK_TRY(mul(6, max_nav_raw, "vector v5 navigation workspace"));
  auto exact = VELK_TRY(add(qvec, max_exact, "vector v5 total query workspace"));
  while (true) {
    uint64_t in_flight = 0;
    for (uint64_t i = 0; i < batch; ++i) {
      auto n = VELK_TRY(add(in_flight, nav_stored[i], "vector v5 compressed nav batch workspace"));
      in_flight = n;
    }
    auto navigation = VELK_TRY(add(in_flight, nav_fixed, "vector v5 navigation workspace"));
    auto total = VELK_TRY(add(std::max(navigation, exact), base, "vector v5 total query workspace"));
    if (total > capacity && batch > 1) {
      --batch;
      continue;
    }
    return WorkspacePlan{total, batch};
  }
}

StorageResult<VectorV5SearchResult> search_plain(const std::shared_ptr<const VectorV5Reader>& reader,
                                                 const VectorV5SearchParams& params,
                                                 const search::SearchWorkspacePool& pool,
                                                 const runtime::CancellationToken* cancel) {
  const Footer& f = reader->footer;
  const auto& q = params.query;
  VELK_TRY(check_query(f, q));
  VectorV5SearchResult result;
  if (params.k == 0 || f.point_count == 0) return result;

  const auto [pages, p0, pmax, r_cap, k_cap] = search_bounds(f, params);

  auto plan = VELK_TRY(plan_workspace(f, params, r_cap, k_cap, pool.capacity_bytes()));
  auto lease = VELK_TRY(pool.acquire("vector v5 search", plan.total, cancel));

  const auto filters = resolve_filters(f, params.filters);
  result.applied_filters = filters.size();

  std::vector<std::pair<uint32_t, double>> ranked;
  ranked.reserve(pages);
  for (const auto& node : f.nodes) {
    if (!node.leaf_page) continue;
    const float score = navigation_score(reader->metric, q, node.codes, node.scale);
    ranked.emplace_back(*node.leaf_page, static_cast<double>(key_of(reader->metric, score)));
  }
  if (ranked.size() != pages) return std::unexpected(inv("vector v5 centroid traversal did not reach every page"));
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    const int64_t ka = total_order_key(a.second), kb = total_order_key(b.second);
    return ka != kb ? ka > kb : a.first < b.first;
  });

  VectorV5DecodedPages* memo =
      reader->decoded && reader->decoded->enabled.load(std::memory_order_relaxed) ? reader->decoded.get() : nullptr;
  if (memo && (memo->navigation.size() != pages || memo->exact.size() != pages || memo->lanes.size() != pages)) {
    memo = nullptr;
  }
  BestHeap<Candidate, candidate_better> candidates(r_cap);
  uint64_t probed = 0, target = p0, visit = 0;
  const uint32_t dim = f.dimension;
  while (true) {
    for (uint64_t start = probed; start < target; start += plan.batch) {
      const uint64_t end = std::min(target, start + plan.batch);
      std::vector<uint32_t> batch;
      for (uint64_t i = start; i < end; ++i) batch.push_back(ranked[i].first);
      std::vector<std::shared_ptr<const NavigationPage>> held;
      VELK_TRY(read_navigation_pages(*reader, memo, batch, held));
      for (uint64_t i = start; i < end; ++i) {
        const uint32_t page_index = ranked[i].first;
        const auto& page = f.pages[page_index];
        const NavigationPage& nav = *held[i - start];
        // The bitmaps of each applied clause's keys on this page.
        std::vector<std::vector<const std::vector<uint64_t>*>> clause_bits;
        bool none = false;
        for (const auto& rf : filters) {
          auto prop = nav.filters.find(rf.property);
          std::vector<const std::vector<uint64_t>*> bits;
          if (prop != nav.filters.end()) {
            for (const auto& key : rf.keys) {
              auto it = prop->second.find(key);
              if (it != prop->second.end()) bits.push_back(&it->second);
            }
          }
          if (bits.empty()) none = true;
          clause_bits.push_back(std::move(bits));
        }
        if (none) continue;
        for (uint32_t r = 0; r < page.row_count; ++r) {
          bool eligible = true;
          for (const auto& bits : clause_bits) {
            bool any = false;
            for (const auto* b : bits) any = any || bit_set(*b, r);
            if (!any) {
              eligible = false;
              break;
            }
          }
          if (!eligible) continue;
          ++result.eligible_rows;
          const float score = navigation_score(
              reader->metric, q, std::span<const int8_t>(nav.codes).subspan(size_t{r} * dim, dim), nav.scales[r]);
          candidates.offer(Candidate{nav.node_ids[r], visit, page_index, r, key_of(reader->metric, score)});
          ++visit;
        }
      }
    }
    probed = target;
    if (!filters.empty() && result.eligible_rows < params.k && probed < pmax) {
      target = std::min(pmax, std::max(2 * probed, probed + 1));
      continue;
    }
    break;
  }
  result.pages_probed = probed;

  auto kept = candidates.take();
  std::sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
    if (a.page != b.page) return a.page < b.page;
    if (a.row != b.row) return a.row < b.row;
    return a.visit < b.visit;
  });
  BestHeap<Hit, hit_better> hits(k_cap);
  const uint32_t metric_code = static_cast<uint32_t>(reader->metric);
  for (size_t i = 0; i < kept.size();) {
    const uint32_t page_index = kept[i].page;
    const auto decoded = VELK_TRY(exact_page(*reader, memo, page_index));
    const std::vector<uint8_t>& raw = *decoded;
    std::vector<float> row(dim);
    for (; i < kept.size() && kept[i].page == page_index; ++i) {
      const uint64_t at = uint64_t{kept[i].row} * dim * 4;
      if (at + uint64_t{dim} * 4 > raw.size()) return std::unexpected(inv("vector v5 exact row out of range"));
      load_row(raw.data() + at, row);
      const float score = static_cast<float>(vector_metric_score(metric_code, row, q));
      hits.offer(Hit{kept[i].id, key_of(reader->metric, score), score});
    }
  }
  take_hits(hits, result);
  return result;
}

namespace {

// A rerank candidate as the fast road holds it: the key already in its
// total-order integer form, so that most rows are turned away by one
// integer comparison before anything is built.
struct RankedCandidate {
  int32_t key = 0;
  uint32_t page = 0;
  uint32_t row = 0;
  uint64_t visit = 0;
  NodeId id;
};

// Candidate order (best first): larger key, smaller NodeId, earlier visit.
inline bool ranked_better(const RankedCandidate& a, const RankedCandidate& b) {
  if (a.key != b.key) return a.key > b.key;
  if (a.id != b.id) return a.id < b.id;
  return a.visit < b.visit;
}

// A candidate's key and the slot it is held in.
struct HeapEntry {
  int32_t key = 0;
  uint32_t slot = 0;
};

// The best `cap` candidates offered, worst on top. Visits only grow, so a
// newcomer that ties the worst on key and NodeId is behind it. The heap
// moves 8-byte keys with their slots; the candidates stay in their slots,
// a newcomer taking the one of the worst it replaces.
class CandidateHeap {
 public:
  using Entry = HeapEntry;
  // `items` and `heap` are emptied; their capacity is reused.
  CandidateHeap(size_t cap, std::vector<RankedCandidate>& items, std::vector<Entry>& heap)
      : cap_(cap), items_(items), heap_(heap) {
    items_.clear();
    heap_.clear();
    items_.reserve(cap);
    heap_.reserve(cap);
  }
  bool full() const { return items_.size() >= cap_; }
  // Only when full and the capacity is not zero.
  int32_t worst_key() const { return heap_.front().key; }
  // Whether a row with this key and id would be kept.
  bool admits(int32_t key, const NodeId& id) const {
    if (!full()) return true;
    if (cap_ == 0) return false;
    const Entry& worst = heap_.front();
    return key > worst.key || (key == worst.key && id < items_[worst.slot].id);
  }
  // Only for a candidate `admits` accepted.
  void add(const RankedCandidate& c) {
    // A lambda, so that the heap's comparisons are inlined; keys decide
    // but for ties.
    auto better = [this](const Entry& a, const Entry& b) {
      if (a.key != b.key) return a.key > b.key;
      return ranked_better(items_[a.slot], items_[b.slot]);
    };
    if (items_.size() < cap_) {
      heap_.push_back(Entry{c.key, static_cast<uint32_t>(items_.size())});
      items_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end(), better);
      return;
    }
    // The newcomer takes the worst one's place and sinks to where it
    // belongs: one pass down, where popping and pushing walk the heap
    // twice. The candidates held are the same either way.
    const Entry e{c.key, heap_.front().slot};
    items_[e.slot] = c;
    const size_t n = heap_.size();
    size_t at = 0;
    while (true) {
      const size_t left = 2 * at + 1;
      if (left >= n) break;
      size_t child = left;
      if (left + 1 < n && better(heap_[left], heap_[left + 1])) child = left + 1;
      if (!better(e, heap_[child])) break;
      heap_[at] = heap_[child];
      at = child;
    }
    heap_[at] = e;
  }
  // The candidates held, in no particular order.
  std::vector<RankedCandidate>& items() { return items_; }
  // One (key, slot) entry per candidate held; the heap is spent once they
  // are reordered.
  std::vector<Entry>& entries() { return heap_; }

 private:
  size_t cap_;
  std::vector<RankedCandidate>& items_;
  std::vector<Entry>& heap_;
};

struct RankedPage {
  int64_t key = 0;
  uint32_t page = 0;
  float score = 0.0f;  // the navigation score the key orders
};

std::shared_ptr<const VectorV5PageExtents> kept_extents(const Footer& f, VectorV5DecodedPages& memo) {
  {
    std::lock_guard g(memo.mu);
    if (memo.extents) return memo.extents;
  }
  auto extents = std::make_shared<const VectorV5PageExtents>(page_extents(f));
  std::lock_guard g(memo.mu);
  if (!memo.extents) memo.extents = std::move(extents);
  return memo.extents;
}

// A kept page's rows grouped for scoring, built on first use.
std::shared_ptr<const NavigationGroups> kept_groups(VectorV5DecodedPages& memo, uint32_t page_index,
                                                    const NavigationPage& nav, uint32_t dim) {
  {
    std::lock_guard g(memo.mu);
    if (memo.lanes[page_index]) return memo.lanes[page_index];
  }
  auto groups = std::make_shared<const NavigationGroups>(navigation_groups(nav.codes, nav.scales, nav.node_ids, dim));
  std::lock_guard g(memo.mu);
  if (!memo.lanes[page_index]) memo.lanes[page_index] = std::move(groups);
  return memo.lanes[page_index];
}

// Per row of a kept page, at least how far its exact vector (`exact`,
// checked for length) lies from its int8-coded one, built on first use;
// infinite for every row when the navigation page is not kept.
std::shared_ptr<const std::vector<float>> kept_gaps(VectorV5DecodedPages& memo, uint32_t page_index,
                                                    const std::vector<uint8_t>& exact, uint32_t rows,
                                                    uint32_t dim) {
  std::shared_ptr<const NavigationPage> nav;
  {
    std::lock_guard g(memo.mu);
    if (memo.gaps[page_index]) return memo.gaps[page_index];
    nav = memo.navigation[page_index];
  }
  auto gaps = std::make_shared<std::vector<float>>(rows, std::numeric_limits<float>::infinity());
  if (nav && nav->scales.size() == rows && nav->codes.size() == size_t{rows} * dim) {
    for (uint32_t r = 0; r < rows; ++r) {
      double d2 = 0.0;
      for (uint32_t i = 0; i < dim; ++i) {
        const float c = static_cast<float>(nav->codes[size_t{r} * dim + i]) * nav->scales[r];
        const float x = std::bit_cast<float>(byte_codec::load_u32_le(exact.data() + (size_t{r} * dim + i) * 4));
        const double d = static_cast<double>(x) - static_cast<double>(c);
        d2 += d * d;
      }
      // Widened and rounded up; a gap that is not a number stays one.
      const double gap = std::sqrt(d2) * (1.0 + 0x1p-20);
      float up = static_cast<float>(gap);
      if (static_cast<double>(up) < gap) up = std::nextafter(up, std::numeric_limits<float>::infinity());
      (*gaps)[r] = up;
    }
  }
  std::lock_guard g(memo.mu);
  if (!memo.gaps[page_index]) memo.gaps[page_index] = std::move(gaps);
  return memo.gaps[page_index];
}

// A block of a kept page with the least score any of its rows can have.
struct FloorBlock {
  float floor = 0.0f;
  uint32_t slot = 0;  // the page's place in its batch
  uint32_t block = 0;
};

// The walk order as one integer: the floor (never negative, so its bits
// order as the floats do), then the block's place in the batch's list,
// which is listed by slot, then block. Integer keys keep the heap cheap.
uint64_t walk_key(float floor, size_t listed) {
  return (uint64_t{std::bit_cast<uint32_t>(floor)} << 32) | static_cast<uint32_t>(listed);
}

// A search's working lists, kept by the thread between searches so that a
// query allocates little.
struct WalkScratch {
  std::vector<RankedPage> ranked;
  std::vector<float> scores;
  std::vector<RankedCandidate> candidates;
  std::vector<HeapEntry> heap;
  std::vector<uint32_t> batch;
  std::vector<std::shared_ptr<const NavigationPage>> held;
  std::vector<int32_t> keys;
  std::vector<float> block_scores;
  std::vector<float> centre_distances;
  std::vector<FloorBlock> block_order;
  std::vector<uint64_t> walk;
  std::vector<std::shared_ptr<const NavigationGroups>> page_groups;
  std::vector<uint64_t> page_visits;
  std::vector<const uint8_t*> rerank_rows;
  std::vector<float> rerank_gaps;
  std::vector<const float*> rerank_gap_at;
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> rerank_pages;
  std::vector<std::shared_ptr<const std::vector<float>>> rerank_page_gaps;
  std::vector<uint32_t> rerank_page_index;
  std::vector<RankedCandidate> sorted;
  std::array<std::vector<float>, kRerankBatch> rows;

  // Pages are let go; a list a large search grew is given back, so that a
  // thread keeps only what usual searches need.
  void end_search() {
    held.clear();
    page_groups.clear();
    rerank_pages.clear();
    rerank_page_gaps.clear();
    trim(ranked, scores, candidates, heap, batch, keys, block_scores, centre_distances, block_order, walk,
         page_visits, rerank_rows, rerank_gaps, rerank_gap_at, rerank_page_index, sorted, rows[0], rows[1], rows[2],
         rows[3]);
  }

 private:
  static constexpr size_t kKeptBytes = 256 << 10;
  template <class... L>
  static void trim(L&... lists) {
    auto one = [](auto& list) {
      if (list.capacity() * sizeof(list[0]) > kKeptBytes) std::exchange(list, {});
    };
    (one(lists), ...);
  }
};

// The thread's scratch, or a fresh one should a search ever run inside
// another on the same thread.
class ScratchLease {
 public:
  ScratchLease() {
    if (!busy_) {
      busy_ = true;
      at_ = &kept_;
    } else {
      own_ = std::make_unique<WalkScratch>();
      at_ = own_.get();
    }
  }
  ~ScratchLease() {
    at_->end_search();
    if (!own_) busy_ = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  WalkScratch& operator*() const { return *at_; }

 private:
  static thread_local WalkScratch kept_;
  static thread_local bool busy_;
  WalkScratch* at_ = nullptr;
  std::unique_ptr<WalkScratch> own_;
};
thread_local WalkScratch ScratchLease::kept_;
thread_local bool ScratchLease::busy_ = false;

// The navigation score (a Euclidean distance) whose negation has `key`.
float score_of_key(int32_t key) { return -std::bit_cast<float>(key ^ ((key >> 31) & 0x7fffffff)); }

bool plain_search_forced() {
  return env::per_environment([] { return env::exactly_one("VELKDB_VECTOR_PLAIN_SEARCH"); });
}

bool block_best_seed_forced() {
  return env::per_environment([] { return env::exactly_one("VELKDB_VECTOR_BLOCK_BEST_SEED"); });
}

bool block_floors_forced() {
  return env::per_environment([] { return env::exactly_one("VELKDB_VECTOR_ALWAYS_BLOCK_FLOORS"); });
}

// After this many searches in a row whose floors passed nothing over, the
// floors are left out, but for one search in kFloorRetry, which tries them.
constexpr uint32_t kFloorMisses = 4;
constexpr uint32_t kFloorRetry = 16;

bool walk_by_floors(VectorV5DecodedPages& memo) {
  if (memo.floor_misses.load(std::memory_order_relaxed) < kFloorMisses || block_floors_forced()) return true;
  return memo.floorless_searches.fetch_add(1, std::memory_order_relaxed) % kFloorRetry == kFloorRetry - 1;
}

// The leaves' centroids in lanes, built once for a reader that keeps its
// pages; none when a centroid is shorter than the dimension (the row-by-row
// scoring then reports it as it always has).
std::shared_ptr<const VectorV5DecodedPages::LeafLanes> leaf_lanes(const Footer& f, VectorV5DecodedPages& memo) {
  {
    std::lock_guard g(memo.mu);
    if (memo.leaves) return memo.leaves;
  }
  auto out = std::make_shared<VectorV5DecodedPages::LeafLanes>();
  std::vector<int8_t> codes;
  std::vector<float> scales;
  for (const auto& node : f.nodes) {
    if (!node.leaf_page) continue;
    if (node.codes.size() < f.dimension) return nullptr;
    out->pages.push_back(*node.leaf_page);
    codes.insert(codes.end(), node.codes.begin(), node.codes.begin() + f.dimension);
    scales.push_back(node.scale);
  }
  out->lanes = navigation_lane_layout(codes, scales, f.dimension);
  std::lock_guard g(memo.mu);
  if (!memo.leaves) memo.leaves = std::move(out);
  return memo.leaves;
}

}  // namespace

StorageResult<VectorV5SearchResult> search(const std::shared_ptr<const VectorV5Reader>& reader,
                                           const VectorV5SearchParams& params,
                                           const search::SearchWorkspacePool& pool,
                                           const runtime::CancellationToken* cancel) {
  if (plain_search_forced()) return search_plain(reader, params, pool, cancel);
  const Footer& f = reader->footer;
  const auto& q = params.query;
  VELK_TRY(check_query(f, q));
  VectorV5SearchResult result;
  if (params.k == 0 || f.point_count == 0) return result;

  const auto [pages, p0, pmax, r_cap, k_cap] = search_bounds(f, params);

  VectorV5DecodedPages* memo =
      reader->decoded && reader->decoded->enabled.load(std::memory_order_relaxed) ? reader->decoded.get() : nullptr;
  if (memo && (memo->navigation.size() != pages || memo->exact.size() != pages || memo->lanes.size() != pages ||
               memo->gaps.size() != pages)) {
    memo = nullptr;
  }

  const auto extents = memo ? kept_extents(f, *memo) : std::make_shared<const VectorV5PageExtents>(page_extents(f));
  auto plan = VELK_TRY(plan_workspace(*extents, f, params, r_cap, k_cap, pool.capacity_bytes()));
  auto lease = VELK_TRY(pool.acquire("vector v5 search", plan.total, cancel));

  const auto filters = resolve_filters(f, params.filters);
  result.applied_filters = filters.size();
  const uint32_t metric_code = static_cast<uint32_t>(reader->metric);
  const bool euclidean = reader->metric == VectorMetric::Euclidean;

  const ScratchLease lease_scratch;
  WalkScratch& scratch = *lease_scratch;
  // Only the first pmax pages of the probe order can ever be scored.
  std::vector<RankedPage>& ranked = scratch.ranked;
  ranked.clear();
  ranked.reserve(pages);
  std::vector<float>& scores = scratch.scores;
  // Without filters the probe never widens past p0. The order is total, so
  // the pages put first are the same however many are ordered.
  const uint64_t reachable = filters.empty() ? p0 : pmax;
  auto page_before = [](const RankedPage& a, const RankedPage& b) {
    return a.key != b.key ? a.key > b.key : a.page < b.page;
  };
  const auto leaves = memo ? leaf_lanes(f, *memo) : nullptr;
  if (leaves && reachable <= kFewProbes) {
    if (leaves->pages.size() != pages) {
      return std::unexpected(inv("vector v5 centroid traversal did not reach every page"));
    }
    // The few pages probed are kept in order as the scores come: most
    // pages rank behind all of them and cost one comparison.
    const size_t n = leaves->pages.size();
    auto offer_leaf = [&](size_t i, float score) {
      const RankedPage p{total_order_key(static_cast<double>(key_of(reader->metric, score))), leaves->pages[i], score};
      if (ranked.size() == reachable) {
        if (!page_before(p, ranked.back())) return;
        ranked.pop_back();
      }
      ranked.insert(std::upper_bound(ranked.begin(), ranked.end(), p, page_before), p);
    };
    if (euclidean) {
      // Two blocks of centroids at a time; once the order holds its pages,
      // a block whose every centroid lies further than the last of them
      // may stop part way: none of its pages could enter.
      const size_t blocks = (n + kNavigationLanes - 1) / kNavigationLanes;
      std::array<float, 2 * kNavigationLanes> pair;
      for (size_t b = 0; b < blocks; b += 2) {
        if (b + 1 < blocks) {
          const float bound = ranked.size() == reachable ? ranked.back().score : std::numeric_limits<float>::infinity();
          navigation_block_pair_scores(metric_code, q, leaves->lanes, b, leaves->lanes, b + 1, pair, bound);
        } else {
          navigation_block_scores(metric_code, q, leaves->lanes, b, std::span<float>(pair.data(), kNavigationLanes));
        }
        const size_t first = b * kNavigationLanes;
        const size_t rows = std::min(n - first, (b + 1 < blocks ? 2 : 1) * kNavigationLanes);
        for (size_t j = 0; j < rows; ++j) offer_leaf(first + j, pair[j]);
      }
    } else {
      scores.resize(n);
      navigation_scores(metric_code, q, leaves->lanes, scores);
      for (size_t i = 0; i < n; ++i) offer_leaf(i, scores[i]);
    }
  } else {
    if (leaves) {
      scores.resize(leaves->pages.size());
      navigation_scores(metric_code, q, leaves->lanes, scores);
      for (size_t i = 0; i < scores.size(); ++i) {
        ranked.push_back({total_order_key(static_cast<double>(key_of(reader->metric, scores[i]))), leaves->pages[i]});
      }
    } else {
      for (const auto& node : f.nodes) {
        if (!node.leaf_page) continue;
        const float score = navigation_score(reader->metric, q, node.codes, node.scale);
        ranked.push_back({total_order_key(static_cast<double>(key_of(reader->metric, score))), *node.leaf_page});
      }
    }
    if (ranked.size() != pages) return std::unexpected(inv("vector v5 centroid traversal did not reach every page"));
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(reachable), ranked.end(), page_before);
  }

  CandidateHeap candidates(r_cap, scratch.candidates, scratch.heap);
  uint64_t probed = 0, target = p0, visit = 0;
  const uint32_t dim = f.dimension;
  auto& batch = scratch.batch;
  auto& held = scratch.held;
  auto& keys = scratch.keys;
  auto& block_scores = scratch.block_scores;
  auto& centre_distances = scratch.centre_distances;
  auto& block_order = scratch.block_order;
  auto& walk = scratch.walk;
  auto& page_groups = scratch.page_groups;
  auto& page_visits = scratch.page_visits;
  auto& rerank_rows = scratch.rerank_rows;
  auto& rerank_gaps = scratch.rerank_gaps;
  auto& rerank_gap_at = scratch.rerank_gap_at;
  auto& rerank_pages = scratch.rerank_pages;
  auto& rerank_page_gaps = scratch.rerank_page_gaps;
  auto& rerank_page_index = scratch.rerank_page_index;
  std::vector<std::vector<const std::vector<uint64_t>*>> clause_bits(filters.size());
  // Block floors cost a centre's distance and a heap step per block; where
  // they pass nothing over (blocks as wide as the gaps between them), the
  // blocks are walked in list order instead.
  const bool floors = memo && filters.empty() && euclidean ? walk_by_floors(*memo) : true;
  const bool seed_by_block_best = block_best_seed_forced();
  const bool whole_code_loads = navigation_whole_code_loads();
  bool floors_cut = false;
  while (true) {
    for (uint64_t start = probed; start < target; start += plan.batch) {
      const uint64_t end = std::min(target, start + plan.batch);
      batch.clear();
      for (uint64_t i = start; i < end; ++i) batch.push_back(ranked[i].page);
      VELK_TRY(read_navigation_pages(*reader, memo, batch, held));
      if (memo && filters.empty() && euclidean) {
        // Every row of the batch's kept pages is eligible. Their blocks are
        // scored nearest first, across pages; once every row of the next
        // block lies further than the worst candidate held, so do those of
        // all the blocks after it. Those rows could not have been kept, so
        // the candidates are those of scoring every row.
        page_groups.clear();
        page_visits.clear();
        block_order.clear();
        for (uint64_t i = start; i < end; ++i) {
          const uint32_t page_index = ranked[i].page;
          const NavigationPage& nav = *held[i - start];
          page_groups.push_back(kept_groups(*memo, page_index, nav, dim));
          const NavigationGroups& g = *page_groups.back();
          page_visits.push_back(visit);
          visit += f.pages[page_index].row_count;
          result.eligible_rows += f.pages[page_index].row_count;
          if (!floors) continue;
          centre_distances.resize(g.blocks());
          navigation_scores(kMetricEuclidean, q, g.centres, centre_distances);
          for (size_t b = 0; b < g.blocks(); ++b) {
            const float floor = euclidean_block_floor(centre_distances[b], g.radii[b], dim);
            block_order.push_back({floor > 0.0f ? floor : 0.0f, static_cast<uint32_t>(i - start), static_cast<uint32_t>(b)});
          }
        }
        // Most queries stop after a few blocks: the blocks are taken off a
        // heap as the walk reaches them (the order is total, so the walk is
        // the same as over the whole range sorted).
        if (block_order.size() > UINT32_MAX) return std::unexpected(inv("vector v5 batch has too many blocks"));
        walk.clear();
        for (size_t w = 0; w < block_order.size(); ++w) walk.push_back(walk_key(block_order[w].floor, w));
        std::make_heap(walk.begin(), walk.end(), std::greater<>());
        size_t unwalked = walk.size();
        // The next block of the walk.
        auto take_next = [&]() -> const FloorBlock& {
          std::pop_heap(walk.begin(), walk.begin() + static_cast<ptrdiff_t>(unwalked), std::greater<>());
          return block_order[static_cast<uint32_t>(walk[--unwalked])];
        };
        const size_t block_bytes = kNavigationLanes * dim;
        auto prefetch_block = [&](const FloorBlock& fb) {
          const NavigationGroups& g = *page_groups[fb.slot];
          const int8_t* at = g.lanes.codes.data() + size_t{fb.block} * block_bytes;
          for (size_t o = 0; o < block_bytes; o += 64) __builtin_prefetch(at + o);
          // A block's scales and slot rows are a line each, not always
          // aligned to one.
          const auto* scales = reinterpret_cast<const char*>(g.lanes.scales.data() + size_t{fb.block} * kNavigationLanes);
          __builtin_prefetch(scales);
          __builtin_prefetch(scales + kNavigationLanes * sizeof(float) - 1);
          const auto* rows = reinterpret_cast<const char*>(g.rows.data() + size_t{fb.block} * kNavigationLanes);
          __builtin_prefetch(rows);
          __builtin_prefetch(rows + kNavigationLanes * sizeof(uint32_t) - 1);
          const auto* ids = reinterpret_cast<const char*>(g.ids.data() + size_t{fb.block} * kNavigationLanes);
          for (size_t o = 0; o < kNavigationLanes * sizeof(NodeId); o += 64) __builtin_prefetch(ids + o);
        };
        auto cut = [&](const FloorBlock& fb) {
          const bool passed = candidates.full() && fb.floor > 0.0f && total_order_key(-fb.floor) < candidates.worst_key();
          floors_cut = floors_cut || passed;
          return passed;
        };
        // `seed`: no row behind it can be kept.
        auto offer_block = [&](const FloorBlock& fb, const float* block_scores, int32_t seed = INT32_MIN) {
          const NavigationGroups& g = *page_groups[fb.slot];
          const uint32_t page_index = ranked[start + fb.slot].page;
          const size_t first = size_t{fb.block} * kNavigationLanes;
          // Most lanes lie behind the worst candidate held: one branch-free
          // pass marks the rest, and only those are visited. The worst only
          // improves as rows are added, so each is checked again below.
          uint32_t open = (1u << kNavigationLanes) - 1;
          if (candidates.full()) {
            open = v5_lanes_at_or_above(block_scores, std::max(seed, candidates.worst_key()));
          } else if (seed != INT32_MIN) {
            open = v5_lanes_at_or_above(block_scores, seed);
          }
          for (; open != 0; open &= open - 1) {
            const size_t j = static_cast<size_t>(std::countr_zero(open));
            const uint32_t r = g.rows[first + j];
            if (r == NavigationGroups::kNoRow) continue;
            const int32_t key = total_order_key(-block_scores[j]);
            if (candidates.full() && key < candidates.worst_key()) continue;
            const NodeId& id = g.ids[first + j];
            if (!candidates.admits(key, id)) continue;
            candidates.add(RankedCandidate{key, page_index, r, page_visits[fb.slot] + r, id});
          }
        };
        if (!floors) {
          // Every row is scored first. The best rows of r_cap blocks are
          // r_cap rows at or above the least of them, so a row behind that
          // seed cannot be kept, and most rows are turned away before the
          // heap; blocks are offered in list order.
          size_t slots = 0;
          for (const auto& g : page_groups) slots += g->rows.size();
          block_scores.resize(slots);
          keys.clear();
          // The best two rows of each block are as many distinct rows, so
          // the seed may come from twice as many keys: with fewer blocks
          // than r_cap there is one at all, and it lies nearer the r_cap-th
          // row, so fewer rows reach the heap.
          const bool two_per_block = !seed_by_block_best;
          for (size_t slot = 0, at = 0; slot < page_groups.size(); at += page_groups[slot]->rows.size(), ++slot) {
            const NavigationGroups& g = *page_groups[slot];
            navigation_scores(metric_code, q, g.lanes, std::span<float>(block_scores.data() + at, g.rows.size()),
                              whole_code_loads);
            // A block of spare slots only gives INT32_MIN, which can only
            // lower the seed.
            for (size_t b = 0; b < g.blocks(); ++b) {
              const float* distances = block_scores.data() + at + b * kNavigationLanes;
              const uint32_t* block_rows = g.rows.data() + b * kNavigationLanes;
              if (two_per_block) {
                const auto top = v5_block_top_two_keys(distances, block_rows);
                keys.push_back(top[0]);
                keys.push_back(top[1]);
              } else {
                keys.push_back(v5_block_best_key(distances, block_rows));
              }
            }
          }
          int32_t seed = INT32_MIN;
          if (r_cap > 0 && keys.size() >= r_cap) {
            const auto nth = keys.begin() + static_cast<ptrdiff_t>(r_cap - 1);
            std::nth_element(keys.begin(), nth, keys.end(), std::greater<>());
            seed = *nth;
          }
          for (size_t slot = 0, at = 0; slot < page_groups.size(); at += page_groups[slot]->rows.size(), ++slot) {
            for (size_t b = 0; b < page_groups[slot]->blocks(); ++b) {
              offer_block(FloorBlock{0.0f, static_cast<uint32_t>(slot), static_cast<uint32_t>(b)},
                          block_scores.data() + at + b * kNavigationLanes, seed);
            }
          }
          continue;
        }
        // Blocks are scored two at a time, so that their sums overlap, and
        // the next two are asked for from memory meanwhile. The second of a
        // pair was not passed over when taken; should the first's rows pass
        // it over after all, its rows are turned away as they would have
        // been unscored: none lies nearer than its floor.
        std::array<float, 2 * kNavigationLanes> pair_scores;
        const FloorBlock* a = unwalked ? &take_next() : nullptr;
        const FloorBlock* b = unwalked ? &take_next() : nullptr;
        if (a) prefetch_block(*a);
        if (b) prefetch_block(*b);
        while (a) {
          const FloorBlock fa = *a;
          if (cut(fa)) break;
          if (!b || cut(*b)) {
            navigation_block_scores(metric_code, q, page_groups[fa.slot]->lanes, fa.block,
                                    std::span<float>(pair_scores.data(), kNavigationLanes));
            offer_block(fa, pair_scores.data());
            break;
          }
          const FloorBlock fb = *b;
          a = unwalked ? &take_next() : nullptr;
          b = unwalked ? &take_next() : nullptr;
          if (a) prefetch_block(*a);
          if (b) prefetch_block(*b);
          // Rows further than the worst candidate held are turned away
          // whatever their score, so their sums may stop part way.
          navigation_block_pair_scores(metric_code, q, page_groups[fa.slot]->lanes, fa.block,
                                       page_groups[fb.slot]->lanes, fb.block, pair_scores,
                                       candidates.full() && r_cap > 0 ? score_of_key(candidates.worst_key())
                                                                      : std::numeric_limits<float>::infinity());
          offer_block(fa, pair_scores.data());
          offer_block(fb, pair_scores.data() + kNavigationLanes);
        }
        continue;
      }
      for (uint64_t i = start; i < end; ++i) {
        const uint32_t page_index = ranked[i].page;
        const auto& page = f.pages[page_index];
        const NavigationPage& nav = *held[i - start];
        bool none = false;
        for (size_t c = 0; c < filters.size(); ++c) {
          const auto& rf = filters[c];
          auto& bits = clause_bits[c];
          bits.clear();
          auto prop = nav.filters.find(rf.property);
          if (prop != nav.filters.end()) {
            for (const auto& key : rf.keys) {
              auto it = prop->second.find(key);
              if (it != prop->second.end()) bits.push_back(&it->second);
            }
          }
          if (bits.empty()) none = true;
        }
        if (none) continue;
        // A kept page is scored whole, many rows side by side, from its
        // codes kept in lanes; a page read afresh row by row.
        const auto groups = memo ? kept_groups(*memo, page_index, nav, dim) : nullptr;
        const uint32_t rows = page.row_count;
        if (groups) {
          block_scores.resize(groups->rows.size());
          navigation_scores(metric_code, q, groups->lanes, block_scores);
          scores.resize(rows);
          for (size_t s = 0; s < block_scores.size(); ++s) {
            if (groups->rows[s] != NavigationGroups::kNoRow) scores[groups->rows[s]] = block_scores[s];
          }
        }
        if (groups && filters.empty()) {
          // Every row is eligible and visited in row order: the keys of the
          // whole page first, then one comparison with the worst candidate
          // held turns most rows away.
          keys.resize(rows);
          for (uint32_t r = 0; r < rows; ++r) keys[r] = total_order_key(euclidean ? -scores[r] : scores[r]);
          const uint64_t first_visit = visit;
          visit += rows;
          result.eligible_rows += rows;
          for (uint32_t r = 0; r < rows; ++r) {
            if (candidates.full() && keys[r] < candidates.worst_key()) continue;
            if (!candidates.admits(keys[r], nav.node_ids[r])) continue;
            candidates.add(RankedCandidate{keys[r], page_index, r, first_visit + r, nav.node_ids[r]});
          }
          continue;
        }
        for (uint32_t r = 0; r < rows; ++r) {
          if (!filters.empty()) {
            bool eligible = true;
            for (const auto& bits : clause_bits) {
              bool any = false;
              for (const auto* b : bits) any = any || bit_set(*b, r);
              if (!any) {
                eligible = false;
                break;
              }
            }
            if (!eligible) continue;
          }
          ++result.eligible_rows;
          const uint64_t this_visit = visit++;
          const float score =
              groups ? scores[r]
                     : navigation_score(reader->metric, q,
                                       std::span<const int8_t>(nav.codes).subspan(size_t{r} * dim, dim), nav.scales[r]);
          const int32_t key = total_order_key(euclidean ? -score : score);
          if (!candidates.admits(key, nav.node_ids[r])) continue;
          candidates.add(RankedCandidate{key, page_index, r, this_visit, nav.node_ids[r]});
        }
      }
    }
    probed = target;
    if (!filters.empty() && result.eligible_rows < params.k && probed < pmax) {
      target = std::min(pmax, std::max(2 * probed, probed + 1));
      continue;
    }
    break;
  }
  result.pages_probed = probed;
  if (memo && filters.empty() && euclidean && floors) {
    if (floors_cut) {
      memo->floor_misses.store(0, std::memory_order_relaxed);
    } else if (memo->floor_misses.load(std::memory_order_relaxed) < kFloorMisses) {
      memo->floor_misses.fetch_add(1, std::memory_order_relaxed);
    }
  }

  auto& kept = candidates.items();
  BestHeap<Hit, hit_better> hits(k_cap);
  if (memo && euclidean) {
    // Kept pages, Euclidean: the candidates are reranked best navigation
    // score first, and one whose exact distance cannot come under the worst
    // hit held (its navigation distance less its row's coding gap) is not
    // read at all. It could not have been kept, so the hits are those of
    // reranking every candidate, in any order.
    // Sorted as (key, slot) pairs packed into one integer each, larger
    // keys first: the order only decides which rows are passed over, never
    // the hits, so ties may go by slot.
    std::vector<uint64_t>& order = scratch.walk;
    order.clear();
    for (const HeapEntry& e : candidates.entries()) {
      const uint32_t descending = ~(static_cast<uint32_t>(e.key) ^ 0x80000000u);
      order.push_back(uint64_t{descending} << 32 | e.slot);
    }
    std::sort(order.begin(), order.end());
    std::vector<RankedCandidate>& sorted = scratch.sorted;
    sorted.clear();
    sorted.reserve(kept.size());
    for (const uint64_t o : order) sorted.push_back(kept[static_cast<uint32_t>(o)]);
    kept.swap(sorted);
    auto prefetch_row = [&](size_t i) {
      for (uint64_t b = 0; b < uint64_t{dim} * 4; b += 64) __builtin_prefetch(rerank_rows[i] + b);
    };
    rerank_rows.assign(kept.size(), nullptr);
    rerank_gaps.assign(kept.size(), std::numeric_limits<float>::infinity());
    rerank_gap_at.assign(kept.size(), nullptr);
    // The few pages the candidates come from, each fetched once.
    rerank_pages.clear();
    rerank_page_gaps.clear();
    rerank_page_index.clear();
    for (size_t i = 0; i < kept.size(); ++i) {
      const uint32_t page_index = kept[i].page;
      const size_t at_page = static_cast<size_t>(
          std::find(rerank_page_index.begin(), rerank_page_index.end(), page_index) - rerank_page_index.begin());
      if (at_page == rerank_page_index.size()) {
        auto decoded = VELK_TRY(exact_page(*reader, memo, page_index));
        rerank_page_gaps.push_back(kept_gaps(*memo, page_index, *decoded, f.pages[page_index].row_count, dim));
        rerank_pages.push_back(std::move(decoded));
        rerank_page_index.push_back(page_index);
      }
      const std::vector<uint8_t>& decoded = *rerank_pages[at_page];
      const std::vector<float>& gaps = *rerank_page_gaps[at_page];
      const uint64_t at = uint64_t{kept[i].row} * dim * 4;
      if (at + uint64_t{dim} * 4 > decoded.size()) return std::unexpected(inv("vector v5 exact row out of range"));
      rerank_rows[i] = decoded.data() + at;
      rerank_gap_at[i] = kept[i].row < gaps.size() ? gaps.data() + kept[i].row : nullptr;
      if (rerank_gap_at[i]) __builtin_prefetch(rerank_gap_at[i]);
      // The first rows are reranked whatever their gaps (the hits are not
      // full yet): they are asked for now, behind the gaps.
      if (i < kRerankBatch + k_cap) prefetch_row(i);
    }
    // Read once every candidate's line was asked for: their misses overlap.
    for (size_t i = 0; i < kept.size(); ++i) {
      if (rerank_gap_at[i]) rerank_gaps[i] = *rerank_gap_at[i];
    }
    auto passed_over = [&](uint32_t i) {
      if (!hits.full()) return false;
      // The key is the negated navigation distance, in total order.
      const float nav = score_of_key(kept[i].key);
      const float floor = euclidean_block_floor(nav, rerank_gaps[i], dim);
      return floor > 0.0f && total_order_key(-floor) < total_order_key(hits.worst().key);
    };
    // Up to four rows not passed over are scored side by side (each score
    // bit-identical to scoring it alone): a row's sum is one long chain of
    // dependent adds, and four chains run in the time of one. A row taken
    // into a batch that the heap, fuller by then, would have passed over
    // cannot place, so offering it changes nothing.
    constexpr size_t kBatch = kRerankBatch;
    std::array<std::vector<float>, kBatch>& rows = scratch.rows;
    for (auto& r : rows) r.resize(dim);
    std::array<std::span<const float>, kBatch> batch_rows;
    std::array<double, kBatch> batch_scores;
    std::array<uint32_t, kBatch> batch;
    uint32_t i = 0;
    while (i < kept.size()) {
      size_t n = 0;
      for (; i < kept.size() && n < kBatch; ++i) {
        if (passed_over(i)) continue;
        prefetch_row(i);
        batch[n++] = i;
      }
      if (n == 0) break;
      for (size_t j = 0; j < n; ++j) {
        load_row(rerank_rows[batch[j]], rows[j]);
        batch_rows[j] = rows[j];
      }
      vector_metric_scores(metric_code, std::span(batch_rows.data(), n), q, std::span(batch_scores.data(), n));
      for (size_t j = 0; j < n; ++j) {
        const float score = static_cast<float>(batch_scores[j]);
        hits.offer(Hit{kept[batch[j]].id, key_of(reader->metric, score), score});
      }
    }
    take_hits(hits, result);
    return result;
  }
  std::sort(kept.begin(), kept.end(), [](const RankedCandidate& a, const RankedCandidate& b) {
    if (a.page != b.page) return a.page < b.page;
    if (a.row != b.row) return a.row < b.row;
    return a.visit < b.visit;
  });
  // Candidate rows lie scattered over kept pages no recent query touched:
  // ask for all of them before the first is read, so that their misses
  // (and page walks) overlap.
  if (memo) {
    std::lock_guard g(memo->mu);
    for (const auto& c : kept) {
      const auto& page = memo->exact[c.page];
      const uint64_t at = uint64_t{c.row} * dim * 4;
      if (!page || at + uint64_t{dim} * 4 > page->size()) continue;
      for (uint64_t b = 0; b < uint64_t{dim} * 4; b += 64) __builtin_prefetch(page->data() + at + b);
    }
  }
  std::vector<float> group_lanes;
  std::vector<double> group_scores;
  for (size_t i = 0; i < kept.size();) {
    const uint32_t page_index = kept[i].page;
    const auto decoded = VELK_TRY(exact_page(*reader, memo, page_index));
    const std::vector<uint8_t>& raw = *decoded;
    // The group's rows gathered into scoring lanes and scored side by side
    // (bit-identical to one at a time), then offered in the group's order.
    size_t group_end = i;
    while (group_end < kept.size() && kept[group_end].page == page_index) ++group_end;
    const size_t n = group_end - i;
    const size_t lanes = (n + kScoreLanes - 1) / kScoreLanes * kScoreLanes;
    group_lanes.resize(lanes * dim);
    for (size_t g = 0; g < n; ++g) {
      const uint64_t at = uint64_t{kept[i + g].row} * dim * 4;
      if (at + uint64_t{dim} * 4 > raw.size()) return std::unexpected(inv("vector v5 exact row out of range"));
      float* lane = group_lanes.data() + (g / kScoreLanes) * kScoreLanes * dim + g % kScoreLanes;
      for (uint32_t c = 0; c < dim; ++c) {
        lane[c * kScoreLanes] = std::bit_cast<float>(byte_codec::load_u32_le(raw.data() + at + 4 * c));
      }
    }
    group_scores.resize(n);
    vector_metric_lane_scores(metric_code, group_lanes, q, group_scores);
    for (size_t g = 0; g < n; ++g) {
      const float score = static_cast<float>(group_scores[g]);
      hits.offer(Hit{kept[i + g].id, key_of(reader->metric, score), score});
    }
    i = group_end;
  }
  take_hits(hits, result);
  return result;
}

}  // namespace velk::vector_v5
