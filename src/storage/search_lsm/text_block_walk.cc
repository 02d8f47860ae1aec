#include "storage/search_lsm/text_block_walk.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include "core/byte_codec.h"
#include "storage/text/bm25.h"

namespace velk::search_lsm {

namespace {

using text_v4::ScoredPostings;
using text_v4::TextV4ScoredPosting;
using text_v4::TextV4PostingBlockRef;

constexpr uint64_t kDeadlineStride = 1024;

// One term's position in the walk: the first block that may still hold a
// document at or after the walk's position, and that block's postings once
// some candidate needed them.
struct TermWalker {
  const TermBlockPlan* plan = nullptr;
  size_t block = 0;
  // The postings of block `loaded`: from the term kept whole, or from the
  // block `held` keeps alive.
  std::span<const TextV4ScoredPosting> view;
  std::shared_ptr<const ScoredPostings> held;
  size_t loaded = SIZE_MAX;
  size_t pos = 0;
  uint64_t loads = 0;  // blocks fetched one by one

  bool done() const { return block >= plan->blocks.size(); }
  const TextV4PostingBlockRef& ref() const { return plan->blocks[block]; }
  bool is_loaded() const { return loaded == block; }
  const TextV4ScoredPosting& posting() const { return view[pos]; }
  void unload() {
    view = {};
    held.reset();
    loaded = SIZE_MAX;
  }

  // The first posting at or after `d` in the loaded block; the block ends at
  // or after `d`, so one exists.
  void seek_loaded(uint64_t d) {
    const auto p = view;
    if (p[pos].ordinal >= d) return;
    if (pos + 1 < p.size() && p[pos + 1].ordinal >= d) {
      ++pos;
      return;
    }
    pos = static_cast<size_t>(std::lower_bound(p.begin() + static_cast<ptrdiff_t>(pos), p.end(), d,
                                               [](const TextV4ScoredPosting& x, uint64_t o) { return x.ordinal < o; }) -
                              p.begin());
  }

  // Moves past every block that ends before `d`, counting those never
  // decoded as skipped.
  void advance_to(uint64_t d, uint64_t& skipped) {
    while (!done() && ref().last_ordinal < d) {
      if (!is_loaded()) ++skipped;
      ++block;
    }
    if (is_loaded()) {
      seek_loaded(d);
    } else if (loaded != SIZE_MAX) {
      unload();
    }
  }

  // The block holds `d` in its ordinal range (after advance_to(d)).
  bool covers(uint64_t d) const { return !done() && ref().first_ordinal <= d; }
  // The smallest ordinal this term may still hold at or after `next`.
  uint64_t lower(uint64_t next) const { return is_loaded() ? posting().ordinal : std::max(next, ref().first_ordinal); }
  bool at(uint64_t d) const { return is_loaded() && posting().ordinal == d; }
};

// The scores of one term by (term frequency, document length), remembered:
// a long posting list repeats few pairs, and a hit returns the very bits
// the formula gives.
class ScoreMemo {
 public:
  double score(const TextV4ScoredPosting& p, double avg, double idf) {
    const uint64_t key = (uint64_t{p.term_frequency} << 32) | p.document_length;
    const size_t slot = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
    if (keys_[slot] != key) {
      keys_[slot] = key;
      values_[slot] = text::bm25_term_score(p.term_frequency, p.document_length, avg, idf);
    }
    return values_[slot];
  }

 private:
  static constexpr unsigned kBits = 8;
  // Key 0 never occurs: a posting's term frequency is at least 1.
  std::array<uint64_t, size_t{1} << kBits> keys_{};
  std::array<double, size_t{1} << kBits> values_{};
};

}  // namespace

StorageResult<BlockWalkResult> block_max_walk(const text_v4::TextV4Segment& segment,
                                              std::span<const TermBlockPlan> plans, double avg,
                                              const text_v4::TextV4FilterSet& filter, uint64_t limit,
                                              const runtime::QueryContext* ctx) {
  BlockWalkResult out;
  const size_t m = plans.size();
  if (limit == 0 || m == 0) return out;
  std::vector<TermWalker> walkers(m);
  std::vector<std::unique_ptr<ScoreMemo>> memos(m);
  auto term_score_of = [&](size_t t, const TextV4ScoredPosting& p) {
    if (!memos[t]) memos[t] = std::make_unique<ScoreMemo>();
    return memos[t]->score(p, avg, plans[t].idf);
  };
  auto term_score = [&](size_t t) { return term_score_of(t, walkers[t].posting()); };
  std::vector<double> maxima(m, 0.0);
  for (size_t t = 0; t < m; ++t) {
    walkers[t].plan = &plans[t];
    for (double b : plans[t].upper_bounds) maxima[t] = std::max(maxima[t], b);
  }
  // Terms leave the candidates smallest bound first. The bound of a document
  // only the first j of them hold is their maxima summed in term order (the
  // order scores are summed in, so the sum of the maxima bounds the sum of
  // the scores): threshold[j]. Once it falls below the k-th score, the first
  // j terms cannot bring a document of their own into the top k.
  std::vector<size_t> order(m);
  for (size_t t = 0; t < m; ++t) order[t] = t;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return maxima[a] < maxima[b]; });
  std::vector<char> probe_only(m, 0);
  std::vector<double> threshold(m + 1, 0.0);
  {
    std::vector<char> in(m, 0);
    for (size_t j = 1; j <= m; ++j) {
      in[order[j - 1]] = 1;
      double sum = 0.0;
      for (size_t t = 0; t < m; ++t) {
        if (in[t]) sum += maxima[t];
      }
      threshold[j] = sum;
    }
  }
  size_t left_out = 0;

  text_v4::TextV4SearchCounters counters;
  text_v4::TopHits top;
  auto full = [&] { return top.size() >= limit; };
  auto model = [&](const TextV4PostingBlockRef& loading) {
    using byte_codec::saturating_add;
    using byte_codec::saturating_mul;
    uint64_t total = saturating_add(filter.modeled_bytes(), saturating_mul(16, top.size()));
    for (const auto& w : walkers) {
      uint64_t cost = saturating_add(136, w.plan->term.size());
      cost = saturating_add(cost, saturating_mul(72, w.plan->blocks.size()));
      // Charged as full postings, as the reservation models them.
      if (w.loaded != SIZE_MAX) cost = saturating_add(cost, saturating_mul(40, w.view.size()));
      total = saturating_add(total, cost);
    }
    total = saturating_add(total, 120 + uint64_t{loading.block.stored_len} + loading.block.raw_len);
    out.peak_modeled_bytes = std::max(out.peak_modeled_bytes, total);
  };
  auto load = [&](TermWalker& w, uint64_t d) -> StorageResult<void> {
    w.unload();
    if (w.plan->resident) {
      w.view = w.plan->resident->block(w.block);
    } else {
      w.held = VELK_TRY(text_v4::load_scored_block(segment, w.ref(), counters));
      w.view = *w.held;
      ++w.loads;
    }
    if (w.view.empty()) return std::unexpected(StorageError::invariant("text v4 block-max loaded an empty posting block"));
    w.loaded = w.block;
    w.pos = 0;
    w.seek_loaded(d);
    model(w.ref());
    return {};
  };

  // The walk decides every document below `next`. Candidate terms stand on
  // their first document at or after it; the others move only when a window
  // is computed or a candidate needs them.
  uint64_t next = 0;
  // Documents are offered in ordinal order, so once k hits are kept a later
  // document that only ties the k-th ranks after it: a bound equal to the
  // k-th score prunes as a lower one does.
  double theta = 0.0;
  auto offer = [&](uint64_t d, double score) {
    if (!(score > 0.0) || !std::isfinite(score)) return;
    const text_v4::ScoredOrdinal hit{d, score};
    if (!full()) {
      top.push(hit);
    } else if (text_v4::ranks_before(hit, top.top())) {
      top.pop();
      top.push(hit);
    }
    if (full()) theta = top.top().score;
  };
  // Up to window_end every term stays in one block (or one gap between
  // blocks), so the window's bound holds for every document up to there.
  bool have_window = false;
  uint64_t window_end = 0;
  double window_bound = 0.0;
  const bool unfiltered = filter.kind == text_v4::TextV4FilterSet::Kind::None;
  std::vector<double> term_scores(m, 0.0);
  std::vector<size_t> active;
  active.reserve(m);
  while (true) {
    if (full()) {
      while (left_out < m && threshold[left_out + 1] <= theta) probe_only[order[left_out++]] = 1;
      if (left_out == m) break;
    }
    // The next candidate: the smallest ordinal a candidate term may hold.
    uint64_t d = UINT64_MAX;
    bool any = false;
    for (size_t t = 0; t < m; ++t) {
      const auto& w = walkers[t];
      if (probe_only[t] || w.done()) continue;
      d = std::min(d, w.lower(next));
      any = true;
    }
    if (!any) break;
    if (!have_window || d > window_end) {
      window_end = UINT64_MAX;
      window_bound = 0.0;
      for (auto& w : walkers) {
        w.advance_to(d, out.skipped_blocks);
        if (w.done()) continue;
        if (w.covers(d)) {
          window_end = std::min(window_end, w.ref().last_ordinal);
          window_bound += w.plan->upper_bounds[w.block];
        } else {
          window_end = std::min(window_end, w.ref().first_ordinal - 1);
        }
      }
      have_window = true;
    }
    if (full() && window_bound <= theta) {
      // Nothing up to the window's end can pass the k-th hit.
      if (window_end == UINT64_MAX) break;
      next = window_end + 1;
      for (auto& w : walkers) w.advance_to(next, out.skipped_blocks);
      have_window = false;
      continue;
    }
    // A candidate term whose block starts at d is decoded to learn whether
    // d is one of its documents.
    bool loaded_any = false;
    for (size_t t = 0; t < m; ++t) {
      auto& w = walkers[t];
      if (probe_only[t] || w.done() || w.is_loaded() || w.lower(next) != d) continue;
      VELK_TRY(load(w, d));
      loaded_any = true;
    }
    if (loaded_any) continue;

    // One candidate term in the window, the others left out of the
    // candidates or in a gap up to its end: the candidate's postings are
    // taken straight from its block, the others probed as in the general
    // step below.
    size_t solo = m;
    active.clear();
    for (size_t t = 0; t < m; ++t) {
      const auto& w = walkers[t];
      if (w.done() || !w.covers(d)) continue;
      active.push_back(t);
      if (probe_only[t]) continue;
      if (solo != m || !w.at(d)) {
        solo = m + 1;
        break;
      }
      solo = t;
    }
    if (solo < m) {
      auto& lead = walkers[solo];
      const auto postings = lead.view;  // probes load other terms' blocks only
      uint64_t last = d;
      while (lead.pos < postings.size() && postings[lead.pos].ordinal <= window_end) {
        const TextV4ScoredPosting& p = postings[lead.pos];
        const uint64_t o = p.ordinal;
        last = o;
        ++lead.pos;
        ++out.scored_documents;
        if (out.scored_documents % kDeadlineStride == 0 && ctx && ctx->deadline_passed()) {
          return std::unexpected(StorageError::timeout());
        }
        if (!unfiltered && !filter.passes(o)) continue;
        double bound = 0.0;
        bool bounded = false;
        for (size_t t : active) {
          auto& w = walkers[t];
          term_scores[t] = 0.0;
          if (t == solo) {
            term_scores[t] = term_score_of(t, p);
          } else if (w.is_loaded()) {
            w.seek_loaded(o);
            if (w.at(o)) term_scores[t] = term_score(t);
          } else {
            bound += w.plan->upper_bounds[w.block];
            bounded = true;
            continue;
          }
          bound += term_scores[t];
        }
        if (full() && bound <= theta) continue;
        double score = bound;
        if (bounded) {
          score = 0.0;
          for (size_t t : active) {
            auto& w = walkers[t];
            if (t != solo && !w.is_loaded()) {
              VELK_TRY(load(w, o));
              if (w.at(o)) term_scores[t] = term_score(t);
            }
            score += term_scores[t];
          }
        }
        offer(o, score);
        if (full() && window_bound <= theta) break;
      }
      if (lead.pos == postings.size()) {
        lead.unload();
        ++lead.block;
      }
      if (last == UINT64_MAX) break;
      next = last + 1;
      continue;
    }

    ++out.scored_documents;
    if (out.scored_documents % kDeadlineStride == 0 && ctx && ctx->deadline_passed()) {
      return std::unexpected(StorageError::timeout());
    }
    if (unfiltered || filter.passes(d)) {
      // The candidate terms' scores are exact; a term left out of the
      // candidates is bounded by its block until the document is worth it.
      // Summed in term order, so the bound covers the score's own sum.
      double bound = 0.0;
      bool bounded = false;
      for (size_t t = 0; t < m; ++t) {
        auto& w = walkers[t];
        term_scores[t] = 0.0;
        if (w.done()) continue;
        if (!probe_only[t] || w.is_loaded()) {
          if (w.is_loaded() && probe_only[t]) w.seek_loaded(d);
          if (w.at(d)) term_scores[t] = term_score(t);
          bound += term_scores[t];
        } else if (w.covers(d)) {
          bound += w.plan->upper_bounds[w.block];
          bounded = true;
        }
      }
      if (!full() || bound > theta) {
        double score = bound;
        if (bounded) {
          score = 0.0;
          for (size_t t = 0; t < m; ++t) {
            auto& w = walkers[t];
            if (probe_only[t] && !w.is_loaded() && w.covers(d)) {
              VELK_TRY(load(w, d));
              if (w.at(d)) term_scores[t] = term_score(t);
            }
            score += term_scores[t];
          }
        }
        offer(d, score);
      }
    }
    if (d == UINT64_MAX) break;
    next = d + 1;
    // Candidate terms at d step to their next document; a finished block
    // gives way to the next one, undecoded.
    for (size_t t = 0; t < m; ++t) {
      auto& w = walkers[t];
      if (probe_only[t] || !w.at(d)) continue;
      if (++w.pos == w.view.size()) {
        w.unload();
        ++w.block;
      }
    }
  }

  out.hits.reserve(top.size());
  while (!top.empty()) {
    out.hits.push_back(top.top());
    top.pop();
  }
  std::sort(out.hits.begin(), out.hits.end(), text_v4::ranks_before);
  out.fetched_blocks = counters.fetched_blocks;
  out.loaded_blocks.reserve(m);
  for (const auto& w : walkers) out.loaded_blocks.push_back(w.loads);
  return out;
}

}  // namespace velk::search_lsm
