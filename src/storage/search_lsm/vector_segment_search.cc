#include "storage/search_lsm/vector_segment_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>

#include <fmt/format.h>

#include "core/byte_codec.h"
#include "core/env.h"
#include "core/env_version.h"
#include "storage/search/vector/distance_kernels.h"
#include "storage/search/vector/float_order.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace velk::search_lsm {

namespace {

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

using byte_codec::saturating_add;
using byte_codec::saturating_mul;

// Bytes the delta scan holds at most: kept hits, one decoded page, every
// row's bound, the filter bitmaps and posting buffers of one clause, and a
// fixed part.
uint64_t delta_workspace(const vector_v6::Footer& footer, std::span<const vector_v6::FilterClause> filters,
                         uint64_t rows, uint64_t k) {
  uint64_t total = saturating_add(saturating_mul(64, saturating_add(k, 1)), saturating_mul(8, rows));
  uint64_t page = 0;
  for (const auto& p : footer.pages) {
    page = std::max(page, saturating_add(saturating_mul(3, p.block.stored_len), saturating_mul(64, p.rows)));
  }
  total = saturating_add(total, page);
  const uint64_t bitmap = saturating_mul(8, rows / 64 + (rows % 64 != 0 ? 1 : 0));
  uint64_t clause_max = 0;
  for (const auto& clause : filters) {
    auto entry = std::find_if(footer.filters.begin(), footer.filters.end(),
                              [&](const search::FilterPropertyEntry& e) { return e.name == clause.property; });
    if (entry == footer.filters.end()) continue;
    // The clause's union, the running intersection, and the blocks of every
    // matched value (stored and decoded) at once.
    uint64_t cost = saturating_mul(3, bitmap);
    for (const auto& v : entry->values) {
      if (!std::binary_search(clause.values.begin(), clause.values.end(), v.value, NativeFilterValue::less)) continue;
      cost = saturating_add(cost, saturating_add(v.block.stored_len, saturating_add(v.block.raw_len,
                                                                                    saturating_mul(8, v.cardinality))));
    }
    clause_max = std::max(clause_max, cost);
  }
  total = saturating_add(total, clause_max);
  return saturating_add(total, 65536);
}

constexpr size_t kDeltaChunk = 16;

// Fewer rows of a block than this left to score are scored one by one.
constexpr size_t kBlockScoreRows = 4;
constexpr double kNoBar = std::numeric_limits<double>::infinity();

bool score_every_delta_row() {
  return env::per_environment([] { return env::exactly_one(std::string(kDeltaScoreEveryRowVar)); });
}

// The sum of squares at or above which a row's Euclidean score, rounded as
// the scan rounds it, lies strictly behind `bar`: its root then rounds to
// at least the next float up. The factor covers the double sum's own
// rounding, far below it. None for a bar that is not a finite distance.
double euclidean_bar_squares(float bar) {
  if (!(bar >= 0.0f) || !std::isfinite(bar)) return kNoBar;
  const double next = std::nextafter(bar, std::numeric_limits<float>::infinity());
  const double squares = std::nextafter(next * next, kNoBar);
  return squares * (1.0 + 0x1p-40) / (1.0 - 0x1p-40);
}

// Whether any of a whole chunk's scores, rounded to float, has a key that
// reaches the k-th best's (at or before it, `Ascending` for distances).
// SSE2 is part of every x86-64, so no dispatch is needed.
template <bool Ascending>
bool delta_chunk_reaches(const double* scores, int32_t worst_key) {
#if defined(__x86_64__)
  const __m128i magnitude = _mm_set1_epi32(0x7fffffff), bars = _mm_set1_epi32(worst_key);
  bool all_beyond = true;
  for (size_t g = 0; g < kDeltaChunk / 4; ++g) {
    // Rounded as static_cast<float> rounds (to nearest, the mode in force).
    const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(scores + 4 * g)),
                                   _mm_cvtpd_ps(_mm_loadu_pd(scores + 4 * g + 2)));
    const __m128i bits = _mm_castps_si128(f);
    const __m128i key = _mm_xor_si128(bits, _mm_and_si128(_mm_srai_epi32(bits, 31), magnitude));
    const __m128i past = Ascending ? _mm_cmpgt_epi32(key, bars) : _mm_cmplt_epi32(key, bars);
    all_beyond = all_beyond && _mm_movemask_ps(_mm_castsi128_ps(past)) == 0xf;
  }
  return !all_beyond;
#else
  bool any = false;
  for (size_t r = 0; r < kDeltaChunk; ++r) {
    const int32_t key = ann::total_order_key(static_cast<float>(scores[r]));
    any |= Ascending ? key <= worst_key : key >= worst_key;
  }
  return any;
#endif
}

bool delta_scan_in_row_order() {
  return env::per_environment([] { return env::exactly_one(std::string(kDeltaScanInRowOrderVar)); });
}

// Whether any of a whole chunk's bounds lies below `limit`. SSE2 is part
// of every x86-64, so no dispatch is needed.
bool any_bound_below(const double* bounds, double limit) {
#if defined(__x86_64__)
  const __m128d bar = _mm_set1_pd(limit);
  __m128d any = _mm_setzero_pd();
  for (size_t r = 0; r < kDeltaChunk; r += 2) any = _mm_or_pd(any, _mm_cmplt_pd(_mm_loadu_pd(bounds + r), bar));
  return _mm_movemask_pd(any) != 0;
#else
  bool any = false;
  for (size_t r = 0; r < kDeltaChunk; ++r) any |= bounds[r] < limit;
  return any;
#endif
}

// A delta page as a scan reads it.
struct DeltaPageView {
  std::shared_ptr<const std::vector<vector_v6::VectorRow>> rows;
  // Only for a kept page whose rows all have the query's length.
  std::shared_ptr<const std::vector<float>> lanes;
};

// The best `k` Euclidean rows of kept pages, best first. Every row's bound
// is taken first; the rows of the k least bounds are scored, which sets a
// bar near the final one, and then only the rows whose bound does not lie
// behind the bar as it stands. A row left unscored lies strictly behind the
// k-th best (the bar only moves forward), so the hits are those of scoring
// every row.
std::vector<VectorCandidate> delta_hits_by_bounds(std::span<const DeltaPageView> views, std::span<const float> query,
                                                  uint64_t k, size_t position) {
  std::vector<size_t> starts;
  starts.reserve(views.size() + 1);
  size_t rows = 0;
  for (const auto& v : views) {
    starts.push_back(rows);
    rows += v.rows->size();
  }
  starts.push_back(rows);
  std::vector<double> bounds(rows);
  for (size_t p = 0; p < views.size(); ++p) {
    euclidean_lane_lower_bounds(*views[p].lanes, query,
                                std::span<double>(bounds).subspan(starts[p], starts[p + 1] - starts[p]));
  }
  auto worse_on_top = [](const VectorCandidate& a, const VectorCandidate& b) {
    return vector_hit_before(kMetricEuclidean, a.score, a.node_id, b.score, b.node_id);
  };
  std::vector<VectorCandidate> heap;
  heap.reserve(std::min<uint64_t>(k, rows) + 1);
  // Scores row `g` as the plain road scores it and offers it; it is never
  // looked at again.
  auto score_row = [&](size_t g) {
    const size_t p = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), g) - starts.begin()) - 1;
    const vector_v6::VectorRow& row = (*views[p].rows)[g - starts[p]];
    bounds[g] = std::numeric_limits<double>::infinity();
    const VectorCandidate c{false, row.lsn, position, row.node_id,
                            static_cast<float>(vector_metric_score(kMetricEuclidean, row.vector, query))};
    if (heap.size() == k && !worse_on_top(c, heap.front())) return;
    heap.push_back(c);
    std::push_heap(heap.begin(), heap.end(), worse_on_top);
    if (heap.size() > k) {
      std::pop_heap(heap.begin(), heap.end(), worse_on_top);
      heap.pop_back();
    }
  };
  // The rows of the k least bounds, largest on top.
  const size_t first = static_cast<size_t>(std::min<uint64_t>(k, rows));
  std::vector<std::pair<double, size_t>> least;
  least.reserve(first);
  size_t g = 0;
  for (; g < rows && least.size() < first; ++g) {
    least.emplace_back(bounds[g], g);
    std::push_heap(least.begin(), least.end());
  }
  // Most rows are passed over: a run of them takes one branch-free test.
  auto any_below = [&](size_t from, double limit) { return any_bound_below(bounds.data() + from, limit); };
  for (; g < rows; ++g) {
    if (g % kDeltaChunk == 0 && g + kDeltaChunk <= rows && !any_below(g, least.front().first)) {
      g += kDeltaChunk - 1;
      continue;
    }
    if (bounds[g] < least.front().first) {
      std::pop_heap(least.begin(), least.end());
      least.back() = {bounds[g], g};
      std::push_heap(least.begin(), least.end());
    }
  }
  for (const auto& [bound, row] : least) score_row(row);
  if (heap.size() == k) {
    float bar = heap.front().score;
    double bar_squares = euclidean_bar_squares(bar);
    for (g = 0; g < rows; ++g) {
      if (g % kDeltaChunk == 0 && g + kDeltaChunk <= rows && !any_below(g, bar_squares)) {
        g += kDeltaChunk - 1;
        continue;
      }
      if (!(bounds[g] < bar_squares)) continue;
      score_row(g);
      if (ann::total_order_key(heap.front().score) != ann::total_order_key(bar)) {
        bar = heap.front().score;
        bar_squares = euclidean_bar_squares(bar);
      }
    }
  }
  std::sort_heap(heap.begin(), heap.end(), worse_on_top);
  return heap;
}

}  // namespace

bool vector_hit_before(uint32_t metric, float a_score, const NodeId& a_id, float b_score, const NodeId& b_id) {
  const int32_t a = ann::total_order_key(a_score);
  const int32_t b = ann::total_order_key(b_score);
  if (a != b) return metric == 2 ? a < b : a > b;
  return a_id < b_id;
}

StorageResult<SegmentVectorOutput> search_vector_base(const VectorSegmentHandle& handle, size_t position,
                                                      std::span<const float> query,
                                                      const std::vector<VectorV5FilterClause>& filters, uint64_t k,
                                                      uint64_t ef, const search::SearchWorkspacePool& pool,
                                                      const runtime::CancellationToken* cancel) {
  const auto& reader = handle.base;
  const uint64_t leaves = std::max<uint64_t>(reader->footer.pages.size(), 1);
  auto params = VectorV5SearchParams::from_ef(std::vector<float>(query.begin(), query.end()), k, ef, leaves);
  params.filters = filters;
  auto found = VELK_TRY(vector_v5::search(reader, params, pool, cancel));
  if (found.applied_filters != filters.size()) {
    return std::unexpected(inv("Search-LSM V5 base did not apply every native filter"));
  }
  SegmentVectorOutput out;
  for (const auto& [id, score] : found.hits) out.hits.push_back({true, 0, position, id, score});
  out.candidates = found.eligible_rows;
  out.exhausted = found.pages_probed >= leaves;
  return out;
}

StorageResult<SegmentVectorOutput> search_vector_delta(const VectorSegmentHandle& handle, size_t position,
                                                       std::span<const float> query,
                                                       std::span<const vector_v6::FilterClause> filters, uint64_t k,
                                                       const search::SearchWorkspacePool& pool,
                                                       const runtime::CancellationToken* cancel) {
  const vector_v6::Footer& footer = handle.delta.footer;
  if (query.size() != footer.dimension) {
    return std::unexpected(
        inv(fmt::format("vector v6 query dimension {} != index dimension {}", query.size(), footer.dimension)));
  }
  for (float x : query) {
    if (!(std::fabs(x) <= std::numeric_limits<float>::max())) {
      return std::unexpected(inv("vector v6 query contains a non-finite component"));
    }
  }
  SegmentVectorOutput out;
  out.exhausted = true;
  uint64_t rows = 0;
  for (const auto& p : footer.pages) rows += p.rows;  // bounded by the directory check
  if (k == 0 || rows == 0) return out;

  auto lease = VELK_TRY(pool.acquire("vector v6 exact search", delta_workspace(footer, filters, rows, k), cancel));
  uint64_t applied = 0;
  for (const auto& clause : filters) {
    applied += std::any_of(footer.filters.begin(), footer.filters.end(),
                           [&](const search::FilterPropertyEntry& e) { return e.name == clause.property; });
  }
  const auto bitmap = VELK_TRY(vector_v6::query_filter_rows(*handle.source, footer, filters));

  const uint32_t metric = footer.metric;
  auto worse_on_top = [metric](const VectorCandidate& a, const VectorCandidate& b) {
    return vector_hit_before(metric, a.score, a.node_id, b.score, b.node_id);
  };
  std::priority_queue<VectorCandidate, std::vector<VectorCandidate>, decltype(worse_on_top)> heap(worse_on_top);
  bool full = false;
  int32_t worst_key = 0;
  NodeId worst_id;
  size_t pages = 0;
  constexpr size_t kScoreBatch = 64;
  std::vector<size_t> batch_rows, left;
  std::vector<std::span<const float>> batch_vectors;
  std::vector<double> batch_scores, page_scores, page_bounds;
  const bool bound_rows = metric == kMetricEuclidean && !score_every_delta_row();
  // A page's rows, and for a kept page its vectors in lanes too (none when
  // a row is not of the query's length).
  auto page_of = [&](size_t p) -> StorageResult<DeltaPageView> {
    DeltaPageView view;
    if (handle.decoded) {
      std::lock_guard g(handle.decoded->mu);
      view.rows = handle.decoded->rows.at(p);
    }
    if (!view.rows) {
      view.rows = std::make_shared<const std::vector<vector_v6::VectorRow>>(
          VELK_TRY(vector_v6::read_page(*handle.source, footer, p)));
      if (handle.decoded) {
        std::lock_guard g(handle.decoded->mu);
        handle.decoded->rows.at(p) = view.rows;
      }
    }
    if (!handle.decoded) return view;
    const auto& page_rows = *view.rows;
    {
      std::lock_guard g(handle.decoded->mu);
      view.lanes = handle.decoded->lanes.at(p);
    }
    // Kept lanes were laid out from rows of the query's length (the
    // index's dimension), so only a page without them is checked.
    if (!view.lanes && std::all_of(page_rows.begin(), page_rows.end(), [&](const vector_v6::VectorRow& r) {
          return r.vector.size() == query.size();
        })) {
      batch_vectors.assign(page_rows.size(), {});
      for (size_t i = 0; i < page_rows.size(); ++i) batch_vectors[i] = page_rows[i].vector;
      view.lanes = std::make_shared<const std::vector<float>>(score_lane_layout(batch_vectors, query.size()));
      std::lock_guard g(handle.decoded->mu);
      handle.decoded->lanes.at(p) = view.lanes;
    }
    return view;
  };
  if (bound_rows && !bitmap && handle.decoded && !delta_scan_in_row_order()) {
    std::vector<DeltaPageView> views;
    views.reserve(footer.pages.size());
    bool all_lanes = true;
    for (size_t p = 0; p < footer.pages.size() && all_lanes; ++p) {
      views.push_back(VELK_TRY(page_of(p)));
      all_lanes = views.back().lanes != nullptr;
    }
    if (all_lanes) {
      if (applied != filters.size()) return std::unexpected(inv("Search-LSM VG6 did not apply every native filter"));
      out.hits = delta_hits_by_bounds(views, query, k, position);
      out.candidates = rows;
      lease.release();
      return out;
    }
  }
  for (size_t p = 0; p < footer.pages.size(); ++p) {
    const uint64_t first = footer.pages[p].first_ordinal;
    const DeltaPageView view = VELK_TRY(page_of(p));
    const auto& page_rows = *view.rows;
    // A kept page also keeps its vectors in lanes, and all its rows are
    // scored at once, many side by side.
    const std::shared_ptr<const std::vector<float>>& lanes = view.lanes;
    if (lanes && !(bound_rows && !bitmap)) {
      page_scores.resize(page_rows.size());
      vector_metric_lane_scores(metric, *lanes, query, page_scores);
    }
    // A row strictly behind the k-th best held would be pushed and popped
    // again at once, so it is not pushed (node ids are distinct within a
    // segment, so nothing held ties). The k-th best's key is kept as an
    // integer so that most rows are turned away by one comparison.
    auto turned_away = [&](int32_t key, const NodeId& id) {
      return full && (key != worst_key ? (metric == 2 ? worst_key < key : worst_key > key) : worst_id < id);
    };
    auto enter = [&](const vector_v6::VectorRow& row, float score) {
      heap.push({false, row.lsn, position, row.node_id, score});
      if (heap.size() > k) heap.pop();
      full = heap.size() == k;
      worst_key = ann::total_order_key(heap.top().score);
      worst_id = heap.top().node_id;
    };
    if (lanes && bound_rows && !bitmap) {
      // Rows whose lower bound already lies strictly behind the k-th best
      // are left unscored; the rest are scored as the plain road scores
      // them, a block at once where several are left.
      const size_t n = page_rows.size();
      page_bounds.resize(n);
      euclidean_lane_lower_bounds(*lanes, query, page_bounds);
      double bar_squares = kNoBar;
      int32_t bar_key = 0;
      bool bar_set = false;
      double block_scores[kScoreLanes];
      for (size_t b0 = 0; b0 < n; b0 += kScoreLanes) {
        const size_t b1 = std::min(n, b0 + kScoreLanes);
        out.candidates = saturating_add(out.candidates, b1 - b0);
        if (full && (!bar_set || bar_key != worst_key)) {
          bar_squares = euclidean_bar_squares(heap.top().score);
          bar_key = worst_key;
          bar_set = true;
        }
        left.clear();
        for (size_t r = b0; r < b1; ++r) {
          if (!full || page_bounds[r] < bar_squares) left.push_back(r);
        }
        if (left.empty()) continue;
        const bool whole_block = left.size() >= kBlockScoreRows;
        if (whole_block) {
          vector_metric_lane_scores(metric, std::span<const float>(*lanes).subspan(b0 * query.size()), query,
                                    std::span<double>(block_scores, b1 - b0));
        }
        for (size_t r : left) {
          const double exact = whole_block ? block_scores[r - b0] : vector_metric_score(metric, page_rows[r].vector, query);
          const float score = static_cast<float>(exact);
          if (!turned_away(ann::total_order_key(score), page_rows[r].node_id)) enter(page_rows[r], score);
        }
      }
      ++pages;
      continue;
    }
    if (lanes) {
      // Most rows are turned away: that test stays in this loop and the
      // rest of an offer runs only for the few that enter.
      const size_t n = page_rows.size();
      const vector_v6::VectorRow* row = page_rows.data();
      const double* scores = page_scores.data();
      uint64_t offered = 0;
      for (size_t c = 0; c < n; c += kDeltaChunk) {
        const size_t end = std::min(n, c + kDeltaChunk);
        if (full && !bitmap) {
          // A chunk whose keys all fall strictly behind the k-th best is
          // turned away whole, without branches per row; ties and better
          // rows take the row test below against the bar as it moves.
          bool any = false;
          if (end - c == kDeltaChunk) {
            any = metric == 2 ? delta_chunk_reaches<true>(scores + c, worst_key)
                              : delta_chunk_reaches<false>(scores + c, worst_key);
          } else {
            for (size_t r = c; r < end; ++r) {
              const int32_t key = ann::total_order_key(static_cast<float>(scores[r]));
              any |= metric == 2 ? key <= worst_key : key >= worst_key;
            }
          }
          if (!any) {
            offered += end - c;
            continue;
          }
        }
        for (size_t r = c; r < end; ++r) {
          if (bitmap && !bitmap->contains(first + r)) continue;
          ++offered;
          const float score = static_cast<float>(scores[r]);
          if (!turned_away(ann::total_order_key(score), row[r].node_id)) enter(row[r], score);
        }
      }
      out.candidates = saturating_add(out.candidates, offered);
      ++pages;
      continue;
    }
    // Otherwise rows are scored a batch at a time.
    for (size_t begin = 0; begin < page_rows.size();) {
      batch_rows.clear();
      batch_vectors.clear();
      for (; begin < page_rows.size() && batch_rows.size() < kScoreBatch; ++begin) {
        if (bitmap && !bitmap->contains(first + begin)) continue;
        batch_rows.push_back(begin);
        batch_vectors.emplace_back(page_rows[begin].vector);
      }
      batch_scores.resize(batch_rows.size());
      vector_metric_scores(metric, batch_vectors, query, batch_scores);
      out.candidates = saturating_add(out.candidates, batch_rows.size());
      for (size_t b = 0; b < batch_rows.size(); ++b) {
        const auto& row = page_rows[batch_rows[b]];
        const float score = static_cast<float>(batch_scores[b]);
        if (!turned_away(ann::total_order_key(score), row.node_id)) enter(row, score);
      }
    }
    ++pages;
  }
  if (pages != footer.pages.size() || applied != filters.size()) {
    return std::unexpected(inv("Search-LSM VG6 did not exhaust pages/apply every native filter"));
  }
  while (!heap.empty()) {
    out.hits.push_back(heap.top());
    heap.pop();
  }
  std::reverse(out.hits.begin(), out.hits.end());
  lease.release();
  return out;
}

}  // namespace velk::search_lsm
