#include "storage/search_lsm/text_segment_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <set>

#include <fmt/format.h>

#include "core/byte_codec.h"
#include "storage/search_lsm/text_block_walk.h"
#include "storage/text/bm25.h"

namespace velk::search_lsm {

namespace {

using text_v4::TextV4Cursor;

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint64_t kDeadlineStride = 1024;
constexpr uint64_t kResultBytes = 320;

// Rounds a non-negative bound up so that no score it covers can exceed it.
double round_up(double v) {
  if (v == 0.0) return std::numeric_limits<double>::denorm_min();
  return std::nextafter(v, kInf);
}

using CursorHeap = std::priority_queue<std::pair<uint64_t, size_t>, std::vector<std::pair<uint64_t, size_t>>,
                                       std::greater<>>;

void push_cursor_heap(const std::vector<TextV4Cursor>& cursors, CursorHeap& heap) {
  heap = {};
  for (size_t c = 0; c < cursors.size(); ++c) {
    if (cursors[c].has_current()) heap.push({cursors[c].posting().ordinal, c});
  }
}

// Loads the next block of every cursor that stands on none; the modeled
// bytes of the batch.
StorageResult<uint64_t> refill(std::vector<TextV4Cursor>& cursors, const text_v4::TextV4Segment& segment,
                               text_v4::TextV4SearchCounters& counters) {
  std::vector<size_t> batch;
  for (size_t c = 0; c < cursors.size(); ++c) {
    if (!cursors[c].has_current() && cursors[c].next_block < cursors[c].blocks.size()) batch.push_back(c);
  }
  if (batch.empty()) return uint64_t{0};
  const uint64_t bytes = VELK_TRY(text_v4::posting_cursor_next(cursors, batch, segment, counters));
  for (size_t c : batch) {
    if (!cursors[c].has_current()) return std::unexpected(inv("text v4 block-max loaded an empty posting block"));
  }
  return bytes;
}

std::optional<uint64_t> absolute(const SearchStatCount& c) {
  if (auto* a = std::get_if<SearchStatCount::Absolute>(&c.value)) return a->value;
  return std::nullopt;
}

uint64_t applied_filters(const text_v4::TextV4Segment& segment, std::span<const text_v4::NativeFilterClause> filters) {
  const auto& dir = segment.footer.filter_properties;
  uint64_t n = 0;
  for (const auto& f : filters) {
    auto it = std::lower_bound(dir.begin(), dir.end(), f.property,
                               [](const search::FilterPropertyEntry& e, const std::string& p) { return e.name < p; });
    if (it != dir.end() && it->name == f.property) ++n;
  }
  return n;
}

StorageResult<SegmentTextHits> exact(const OpenedTextSegment& seg, const text::TextQueryTerms& query,
                                     std::span<const text_v4::NativeFilterClause> filters,
                                     const text_v4::GlobalBm25Statistics& stats, uint64_t limit,
                                     const search::SearchWorkspacePool& pool, const runtime::QueryContext* ctx) {
  auto found = VELK_TRY(text_v4::exact_search(*seg.object, query, filters, stats, limit, pool, ctx));
  SegmentTextHits out;
  out.hits = std::move(found.hits);
  out.filters_applied = applied_filters(*seg.object, filters);
  out.fetched_blocks = found.fetched_blocks;
  return out;
}

// The document records of the ranked hits, and the reservation check.
StorageResult<void> finish_hits(const text_v4::TextV4Segment& object, std::span<const text_v4::ScoredOrdinal> hits,
                                uint64_t reserve, uint64_t peak, SegmentTextHits& out) {
  peak = std::max(peak, byte_codec::saturating_mul(kResultBytes, hits.size()));
  std::vector<uint64_t> ordinals;
  ordinals.reserve(hits.size());
  for (const auto& h : hits) ordinals.push_back(h.ordinal);
  auto records = VELK_TRY(text_v4::decode_document_records(object, ordinals));
  for (size_t i = 0; i < hits.size(); ++i) {
    out.hits.push_back({records[i].node_id, records[i].lsn, records[i].fingerprint, hits[i].score});
  }
  if (peak > reserve) {
    return std::unexpected(inv(
        fmt::format("text v4 block-max search used {} modeled bytes above its {}-byte reservation", peak, reserve)));
  }
  return {};
}

// A term whose walk fetched at least half of its blocks one by one is kept
// whole for the next query: its blocks are then found with one lookup and
// bounded by their best scores, so a frequent term stops costing a walk
// over most of its postings. Only terms within an eighth of the cache.
void keep_walked_terms(const text_v4::TextV4Segment& object, std::span<const TermBlockPlan> plans,
                       std::span<const uint64_t> loaded) {
  const auto* cache = object.posting_cache.get();
  if (!cache || loaded.size() != plans.size()) return;
  for (size_t t = 0; t < plans.size(); ++t) {
    const auto& p = plans[t];
    if (p.resident || p.blocks.empty() || 2 * loaded[t] < p.blocks.size()) continue;
    uint64_t postings = 0;
    for (const auto& b : p.blocks) postings += b.document_count;
    if (postings * sizeof(text_v4::TextV4ScoredPosting) > cache->capacity() / 8) continue;
    text_v4::TextV4SearchCounters counters;
    // Only a cache fill: a block no query has needed yet and that fails its
    // checks fails the query that needs it, not this one.
    (void)text_v4::keep_scored_term(object, p.blocks, counters);
  }
}

}  // namespace

std::optional<double> block_upper_bound(uint32_t max_tf, uint32_t min_doc_len, double avg, double idf) {
  if (!(avg > 0.0) || !std::isfinite(avg) || !std::isfinite(idf) || idf < 0.0 || max_tf == 0 || min_doc_len == 0) {
    return std::nullopt;
  }
  const double bound = round_up(text::bm25_term_score(max_tf, min_doc_len, avg, idf));
  if (!std::isfinite(bound) || bound < 0.0) return std::nullopt;
  return bound;
}

StorageResult<TermBlockPlans> collect_term_block_plans(std::span<const text_v4::TextV4TermEntry> found,
                                                       const std::map<std::string, double, std::less<>>& idf,
                                                       double avg) {
  TermBlockPlans out;
  for (const auto& entry : found) {
    auto w = idf.find(entry.term);
    if (w == idf.end()) return std::unexpected(inv("text v4 IDF cache lost a term"));
    TermBlockPlan plan{entry.term, w->second, entry.posting_blocks, {}, nullptr};
    if (plan.blocks.empty()) out.unsafe = true;
    for (const auto& b : plan.blocks) {
      const auto bound = block_upper_bound(b.max_term_frequency, b.min_document_length, avg, plan.idf);
      out.unsafe = out.unsafe || !bound;
      plan.upper_bounds.push_back(bound.value_or(0.0));
    }
    out.plans.push_back(std::move(plan));
  }
  return out;
}

void tighten_term_bounds(TermBlockPlan& plan, double avg) {
  if (!plan.resident || plan.resident->block_count() != plan.upper_bounds.size()) return;
  if (!(avg > 0.0) || !std::isfinite(avg) || !std::isfinite(plan.idf) || plan.idf < 0.0) return;
  for (size_t b = 0; b < plan.upper_bounds.size(); ++b) {
    // The best score among the pairs is a score some posting of the block
    // has, bit for bit; every other posting's pair is a pair of the front or
    // dominated by one, whose score is lower by far more than rounding.
    // So it bounds the block as it is, unrounded, and a block whose best
    // document only ties the k-th hit is skipped.
    double best = -1.0;
    for (const auto& pair : plan.resident->front(b)) {
      if (pair.term_frequency == 0 || pair.document_length == 0) {
        best = -1.0;
        break;
      }
      best = std::max(best, text::bm25_term_score(pair.term_frequency, pair.document_length, avg, plan.idf));
    }
    if (best >= 0.0 && std::isfinite(best)) plan.upper_bounds[b] = std::min(plan.upper_bounds[b], best);
  }
}

std::optional<double> sum_term_bound_maxima(std::span<const TermBlockPlan> plans) {
  double sum = 0.0;
  for (const auto& p : plans) {
    if (p.upper_bounds.empty()) continue;
    const double largest = *std::max_element(p.upper_bounds.begin(), p.upper_bounds.end());
    if (!std::isfinite(largest) || largest < 0.0) return std::nullopt;
    sum = round_up(sum + largest);
    if (!std::isfinite(sum)) return std::nullopt;
  }
  return sum;
}

bool segment_is_authoritative(const OpenedTextSegment& seg, const text_v4::GlobalBm25Statistics& stats) {
  const SearchSegmentRef& ref = seg.segment;
  const auto* text = std::get_if<SearchSegmentStats::Text>(&ref.stats.value);
  if (ref.role != SearchSegmentRole::Base || !text || text->term_df_violation_count != 0 || ref.suppress_count != 0) {
    return false;
  }
  const auto docs = absolute(text->doc_count);
  const auto length = absolute(text->total_len);
  const auto& footer = seg.object->footer;
  return docs && length && ref.mutation_count == *docs && ref.live_payload_count == *docs &&
         *docs == stats.document_count && footer.document_count >= 0 &&
         static_cast<uint64_t>(footer.document_count) == *docs && *length == stats.total_length &&
         footer.total_length >= 0 && static_cast<uint64_t>(footer.total_length) == *length;
}

StorageResult<SegmentTextHits> search_text_segment(const OpenedTextSegment& seg, const text::TextQueryTerms& query,
                                                   std::span<const text_v4::NativeFilterClause> filters,
                                                   const text_v4::GlobalBm25Statistics& stats, uint64_t limit,
                                                   const search::SearchWorkspacePool& pool,
                                                   const runtime::QueryContext* ctx) {
  // Block bounds hold in any segment scored with the corpus statistics, so
  // a phrase-free query walks deltas too: their top `limit` is the exact
  // search's, found without decoding every posting.
  if (!segment_is_authoritative(seg, stats) && !query.phrases.empty()) {
    return exact(seg, query, filters, stats, limit, pool, ctx);
  }
  SegmentTextHits out;
  const uint64_t n = stats.document_count;
  if (limit == 0 || n == 0 || (query.terms.empty() && query.phrases.empty() && query.prefixes.empty())) return out;
  VELK_TRY(text_v4::check_global_bm25_stats(stats));
  const text_v4::TextV4Segment& object = *seg.object;

  std::set<std::string, std::less<>> terms(query.terms.begin(), query.terms.end());
  for (const auto& phrase : query.phrases) terms.insert(phrase.begin(), phrase.end());
  for (const auto& prefix : query.prefixes) {
    for (auto& t : VELK_TRY(text_v4::expand_prefix(object, prefix))) terms.insert(std::move(t));
  }
  std::vector<text_v4::TextV4TermEntry> found;
  for (const auto& t : terms) {
    if (auto e = VELK_TRY(text_v4::lookup_term(object, t))) found.push_back(std::move(*e));
  }
  for (const auto& phrase : query.phrases) {
    for (const auto& token : phrase) {
      auto it = std::lower_bound(found.begin(), found.end(), token,
                                 [](const text_v4::TextV4TermEntry& e, const std::string& t) { return e.term < t; });
      if (it == found.end() || it->term != token) return out;
    }
  }
  out.filters_applied = applied_filters(object, filters);
  if (found.empty()) return out;

  const uint64_t reserve = text_v4::estimate_text_v4_fetch_workspace(
      found, filters, object.footer.filter_properties, std::min<uint64_t>(object.footer.document_table.count, limit));

  std::map<std::string, double, std::less<>> idf;
  for (const auto& e : found) {
    auto it = stats.document_frequencies.find(e.term);
    if (it == stats.document_frequencies.end()) {
      return std::unexpected(inv(fmt::format("global BM25 statistics omit query term {}", e.term)));
    }
    if (it->second > n) return std::unexpected(inv(fmt::format("global BM25 df for {} exceeds document count", e.term)));
    idf[e.term] = text::bm25_idf(n, it->second);
  }
  const double avg = static_cast<double>(stats.total_length) / static_cast<double>(n);
  auto plans = VELK_TRY(collect_term_block_plans(found, idf, avg));
  if (plans.unsafe || !sum_term_bound_maxima(plans.plans)) {
    return exact(seg, query, filters, stats, limit, pool, ctx);
  }

  auto lease = VELK_TRY(pool.acquire("text v4 base block-max search", reserve, ctx ? &ctx->cancel : nullptr));
  auto [filter, filter_peak] = VELK_TRY(text_v4::query_filter_bitmap(object, filters, ctx));
  uint64_t peak = std::max(filter_peak, filter.modeled_bytes());
  if (query.phrases.empty()) {
    // Without phrases no position is needed: the walk decodes only the
    // blocks a candidate needs and shares them with the posting cache.
    for (auto& p : plans.plans) {
      p.resident = VELK_TRY(text_v4::find_scored_term(object, p.blocks));
      tighten_term_bounds(p, avg);
    }
    auto walked = VELK_TRY(block_max_walk(object, plans.plans, avg, filter, limit, ctx));
    keep_walked_terms(object, plans.plans, walked.loaded_blocks);
    peak = std::max(peak, walked.peak_modeled_bytes);
    out.skipped_blocks = walked.skipped_blocks;
    out.scored_documents = walked.scored_documents;
    out.fetched_blocks = walked.fetched_blocks;
    VELK_TRY(finish_hits(object, walked.hits, reserve, peak, out));
    lease.release();
    out.block_max = true;
    return out;
  }

  std::vector<TextV4Cursor> cursors;
  cursors.reserve(plans.plans.size());
  for (auto& p : plans.plans) {
    TextV4Cursor c;
    c.term = std::move(p.term);
    c.blocks = std::move(p.blocks);
    c.upper_bounds = std::move(p.upper_bounds);
    c.weight = p.idf;
    c.keep_positions = text_v4::in_some_phrase(c.term, query.phrases);
    cursors.push_back(std::move(c));
  }
  text_v4::TextV4SearchCounters counters;
  CursorHeap merge;
  text_v4::TopHits top;
  auto account = [&](uint64_t batch, uint64_t collected) {
    const uint64_t working =
        text_v4::estimate_text_query_workspace(cursors, filter, merge.size(), collected, top.size());
    peak = std::max(peak, byte_codec::saturating_add(working, batch));
  };
  uint64_t scored = 0;
  std::vector<size_t> at;
  bool reseat = true;
  while (true) {
    // Skip every window whose summed block bounds cannot beat the weakest
    // kept hit; blocks of a skipped window are never fetched.
    while (top.size() >= limit &&
           VELK_TRY(text_v4::block_max_window(cursors, true, top.top().score, out.skipped_blocks))) {
      reseat = true;
    }
    // Every cursor with postings left stands on one before a document is taken.
    if (std::any_of(cursors.begin(), cursors.end(),
                    [](const TextV4Cursor& c) { return !c.has_current() && c.next_block < c.blocks.size(); })) {
      account(VELK_TRY(refill(cursors, object, counters)), at.size());
      reseat = true;
    }
    if (reseat) {
      push_cursor_heap(cursors, merge);
      reseat = false;
    }
    if (merge.empty()) break;
    const uint64_t d = merge.top().first;
    at.clear();
    while (!merge.empty() && merge.top().first == d) {
      at.push_back(merge.top().second);
      merge.pop();
    }
    ++scored;
    if (scored % kDeadlineStride == 0 && ctx && ctx->deadline_passed()) {
      return std::unexpected(StorageError::timeout());
    }
    if (filter.passes(d) && text_v4::phrase_positions_match(d, query.phrases, cursors)) {
      double score = 0.0;
      for (size_t c : at) {
        const auto& p = cursors[c].posting();
        score += text::bm25_term_score(p.term_frequency, p.document_length, avg, cursors[c].weight);
      }
      if (score > 0.0 && std::isfinite(score)) {
        top.push({d, score});
        if (top.size() > limit) top.pop();
      }
    }
    for (size_t c : at) {
      auto& cur = cursors[c];
      ++cur.current;
      if (cur.has_current()) merge.push({cur.posting().ordinal, c});
    }
  }

  std::vector<text_v4::ScoredOrdinal> hits;
  hits.reserve(top.size());
  while (!top.empty()) {
    hits.push_back(top.top());
    top.pop();
  }
  std::sort(hits.begin(), hits.end(), text_v4::ranks_before);
  VELK_TRY(finish_hits(object, hits, reserve, peak, out));
  lease.release();
  out.block_max = true;
  out.fetched_blocks = counters.fetched_blocks;
  return out;
}

}  // namespace velk::search_lsm
