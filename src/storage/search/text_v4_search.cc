#include "storage/search/text_v4_search.h"

#include <algorithm>
#include <cmath>
#include <queue>
#include <set>

#include <fmt/format.h>

#include "core/runtime/runtime.h"
#include "storage/text/bm25.h"

namespace velk::text_v4 {

namespace {

StorageError inv(std::string_view m) { return StorageError::invariant(m); }


using HeapEntry = std::pair<uint64_t, size_t>;  // (ordinal, cursor)
using MergeHeap = std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>>;

void push_cursor_heap(const std::vector<TextV4Cursor>& cursors, std::span<const size_t> which, MergeHeap& heap) {
  for (size_t c : which) {
    if (cursors[c].has_current()) heap.push({cursors[c].posting().ordinal, c});
  }
}

const TextV4Cursor* find_cursor(std::span<const TextV4Cursor> cursors, std::string_view term) {
  auto it = std::lower_bound(cursors.begin(), cursors.end(), term,
                             [](const TextV4Cursor& c, std::string_view t) { return c.term < t; });
  return it != cursors.end() && it->term == term ? &*it : nullptr;
}

uint64_t filter_union_bytes(const TextV4FilterProperty& entry, std::span<const size_t> matched, uint64_t bitmap) {
  uint64_t sparse = 0;
  for (size_t i : matched) {
    const auto& v = entry.values[i];
    if (v.encoding == search::FilterPostingEncoding::Dense) return bitmap;
    sparse = byte_codec::saturating_add(sparse, byte_codec::saturating_mul(8, v.cardinality));
  }
  return std::min(sparse, bitmap);
}

}  // namespace

StorageResult<void> check_global_bm25_stats(const GlobalBm25Statistics& stats) {
  if (stats.document_count == 0) return std::unexpected(inv("global BM25 statistics are inconsistent"));
  for (const auto& [term, df] : stats.document_frequencies) {
    if (df > stats.document_count) return std::unexpected(inv("global BM25 statistics are inconsistent"));
  }
  return {};
}

bool in_some_phrase(std::string_view term, std::span<const std::vector<std::string>> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](const auto& phrase) { return std::find(phrase.begin(), phrase.end(), term) != phrase.end(); });
}

bool phrase_positions_match(uint64_t ordinal, std::span<const std::vector<std::string>> phrases,
                            std::span<const TextV4Cursor> cursors) {
  for (const auto& phrase : phrases) {
    if (phrase.empty()) return false;
    std::vector<const TextV4Cursor*> at;
    for (const auto& token : phrase) {
      const TextV4Cursor* c = find_cursor(cursors, token);
      if (!c || !c->has_current() || c->posting().ordinal != ordinal) return false;
      at.push_back(c);
    }
    bool found = false;
    for (uint32_t p : at[0]->posting().positions) {
      bool all = true;
      for (size_t i = 1; i < phrase.size() && all; ++i) {
        const uint64_t want = uint64_t{p} + i;
        if (want >= UINT32_MAX) {
          all = false;
          break;
        }
        const auto& pos = at[i]->posting().positions;
        all = std::binary_search(pos.begin(), pos.end(), static_cast<uint32_t>(want));
      }
      if (all) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

uint64_t estimate_text_v4_fetch_workspace(std::span<const TextV4TermEntry> found,
                                          std::span<const NativeFilterClause> filters,
                                          std::span<const TextV4FilterProperty> directory, uint64_t limit) {
  uint64_t terms = 0;
  for (const auto& t : found) {
    const uint64_t blocks = t.posting_blocks.size();
    uint64_t largest = 0;
    for (const auto& b : t.posting_blocks) {
      largest = std::max(largest, byte_codec::saturating_add(byte_codec::saturating_add(b.block.stored_len, byte_codec::saturating_mul(40, b.document_count)),
                                          byte_codec::saturating_mul(2, b.block.raw_len)));
    }
    terms = byte_codec::saturating_add(terms, byte_codec::saturating_add(byte_codec::saturating_add(264 + 72 * blocks, t.term.size()), largest));
  }
  uint64_t filter = 0;
  std::optional<uint64_t> smallest_union;
  for (const auto& clause : filters) {
    auto it = std::lower_bound(directory.begin(), directory.end(), clause.property,
                               [](const TextV4FilterProperty& e, const std::string& p) { return e.name < p; });
    if (it == directory.end() || it->name != clause.property) continue;
    const auto matched = match_filter_values(it->values, clause.values);
    const uint64_t bitmap = bitmap_bytes(it->document_count);
    uint64_t chunk_max = 0;
    for (size_t first = 0; first < matched.size(); first += 64) {
      uint64_t chunk = 0;
      for (size_t i = first; i < std::min(matched.size(), first + 64); ++i) {
        chunk = byte_codec::saturating_add(chunk, 48 + uint64_t{it->values[matched[i]].block.stored_len});
      }
      chunk_max = std::max(chunk_max, chunk);
    }
    uint64_t value_max = 0;
    for (size_t i : matched) {
      const auto& v = it->values[i];
      const uint64_t decoded = v.encoding == search::FilterPostingEncoding::Dense ? bitmap : byte_codec::saturating_mul(8, v.cardinality);
      value_max = std::max(value_max, byte_codec::saturating_add(v.block.raw_len, decoded));
    }
    const uint64_t union_bytes = filter_union_bytes(*it, matched, bitmap);
    uint64_t cost = byte_codec::saturating_add(byte_codec::saturating_mul(8, matched.size()), chunk_max);
    cost = byte_codec::saturating_add(byte_codec::saturating_add(cost, value_max), byte_codec::saturating_mul(3, union_bytes));
    cost = byte_codec::saturating_add(cost, smallest_union.value_or(0));
    filter = std::max(filter, cost);
    smallest_union = std::min(smallest_union.value_or(UINT64_MAX), union_bytes);
  }
  uint64_t total = byte_codec::saturating_add(terms, filter);
  total = byte_codec::saturating_add(total, byte_codec::saturating_mul(16, byte_codec::saturating_add(limit, 1)));
  total = byte_codec::saturating_add(total, byte_codec::saturating_mul(32, found.size()));
  total = byte_codec::saturating_add(total, byte_codec::saturating_mul(320, limit));
  return byte_codec::saturating_add(total, 65536);
}

uint64_t estimate_text_query_workspace(std::span<const TextV4Cursor> cursors, const TextV4FilterSet& filter,
                                       uint64_t merge_heap_len, uint64_t collected, uint64_t result_heap_len) {
  uint64_t total = 0;
  for (const auto& c : cursors) {
    uint64_t positions = 0;
    for (const auto& p : c.postings) positions = byte_codec::saturating_add(positions, p.positions.capacity());
    uint64_t cost = byte_codec::saturating_add(136, c.term.size());
    cost = byte_codec::saturating_add(cost, byte_codec::saturating_mul(64, c.blocks.size()));
    cost = byte_codec::saturating_add(cost, byte_codec::saturating_mul(8, c.upper_bounds.size()));
    cost = byte_codec::saturating_add(cost, byte_codec::saturating_mul(40, c.postings.capacity()));
    total = byte_codec::saturating_add(total, byte_codec::saturating_add(cost, byte_codec::saturating_mul(4, positions)));
  }
  total = byte_codec::saturating_add(total, filter.modeled_bytes());
  total = byte_codec::saturating_add(total, byte_codec::saturating_mul(16, merge_heap_len));
  total = byte_codec::saturating_add(total, byte_codec::saturating_mul(8, collected));
  return byte_codec::saturating_add(total, byte_codec::saturating_mul(16, result_heap_len));
}

StorageResult<TextV4SearchResult> exact_search(const TextV4Segment& segment, const text::TextQueryTerms& query,
                                               std::span<const NativeFilterClause> filters,
                                               const GlobalBm25Statistics& stats, uint64_t k,
                                               const search::SearchWorkspacePool& pool,
                                               const runtime::QueryContext* ctx) {
  TextV4SearchResult result;
  const uint64_t n = segment.footer.document_table.count;
  if (k == 0 || (query.terms.empty() && query.phrases.empty() && query.prefixes.empty()) || n == 0) return result;
  VELK_TRY(check_global_bm25_stats(stats));

  std::set<std::string, std::less<>> term_set(query.terms.begin(), query.terms.end());
  for (const auto& phrase : query.phrases) term_set.insert(phrase.begin(), phrase.end());
  for (const auto& prefix : query.prefixes) {
    for (auto& t : VELK_TRY(expand_prefix(segment, prefix))) term_set.insert(std::move(t));
  }
  std::vector<TextV4TermEntry> found;
  for (const auto& t : term_set) {
    if (auto e = VELK_TRY(lookup_term(segment, t))) found.push_back(std::move(*e));
  }
  if (found.empty()) return result;
  for (const auto& phrase : query.phrases) {
    for (const auto& token : phrase) {
      auto it = std::lower_bound(found.begin(), found.end(), token,
                                 [](const TextV4TermEntry& e, const std::string& t) { return e.term < t; });
      if (it == found.end() || it->term != token) return result;
    }
  }

  const uint64_t limit = std::min(k, n);
  const uint64_t reserve =
      estimate_text_v4_fetch_workspace(found, filters, segment.footer.filter_properties, limit);
  auto lease = VELK_TRY(pool.acquire("text v4 exact search", reserve, ctx ? &ctx->cancel : nullptr));
  result.reserved_bytes = reserve;

  auto [filter, filter_peak] = VELK_TRY(query_filter_bitmap(segment, filters, ctx));
  uint64_t peak = filter_peak;

  const double avgdl = static_cast<double>(stats.total_length) / static_cast<double>(stats.document_count);
  std::map<std::string, double, std::less<>> idf;
  for (const auto& t : term_set) {
    auto it = stats.document_frequencies.find(t);
    if (it == stats.document_frequencies.end()) {
      return std::unexpected(inv(fmt::format("global BM25 statistics omit query term {}", t)));
    }
    if (it->second > stats.document_count) {
      return std::unexpected(inv(fmt::format("global BM25 df for {} exceeds document count", t)));
    }
    idf[t] = text::bm25_idf(stats.document_count, it->second);
  }
  std::vector<TextV4Cursor> cursors;
  cursors.reserve(found.size());
  for (auto& e : found) {
    auto w = idf.find(e.term);
    if (w == idf.end()) return std::unexpected(inv("text v4 IDF cache lost a term"));
    TextV4Cursor c;
    c.term = std::move(e.term);
    c.blocks = std::move(e.posting_blocks);
    c.weight = w->second;
    c.keep_positions = in_some_phrase(c.term, query.phrases);
    c.current = 0;
    cursors.push_back(std::move(c));
  }

  TextV4SearchCounters counters;
  std::vector<size_t> all(cursors.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  const uint64_t first_batch = VELK_TRY(posting_cursor_next(cursors, all, segment, counters));
  MergeHeap merge;
  push_cursor_heap(cursors, all, merge);
  TopHits top;
  auto raise = [&](uint64_t collected, uint64_t batch) {
    const uint64_t working = estimate_text_query_workspace(cursors, filter, merge.size(), collected, top.size());
    peak = std::max(peak, byte_codec::saturating_add(working, batch));
  };
  raise(0, first_batch);

  uint64_t visited = 0;
  std::vector<size_t> at;
  std::vector<size_t> refill;
  while (!merge.empty()) {
    auto [d, first] = merge.top();
    merge.pop();
    visited = visited == UINT64_MAX ? visited : visited + 1;
    if ((visited & 0x3ff) == 0 && ctx && ctx->deadline_passed()) return std::unexpected(StorageError::timeout());
    at.assign(1, first);
    while (!merge.empty() && merge.top().first == d) {
      at.push_back(merge.top().second);
      merge.pop();
    }
    if (filter.passes(d) && phrase_positions_match(d, query.phrases, cursors)) {
      double score = 0.0;
      for (size_t c : at) {
        const auto& p = cursors[c].posting();
        score += text::bm25_term_score(p.term_frequency, p.document_length, avgdl, cursors[c].weight);
      }
      if (score > 0.0 && std::isfinite(score)) {
        top.push({d, score});
        if (top.size() > limit) top.pop();
      }
    }
    refill.clear();
    for (size_t c : at) {
      auto& cur = cursors[c];
      ++cur.current;
      if (cur.has_current()) {
        merge.push({cur.posting().ordinal, c});
      } else {
        refill.push_back(c);
      }
    }
    if (!refill.empty()) {
      std::sort(refill.begin(), refill.end());
      const uint64_t batch = VELK_TRY(posting_cursor_next(cursors, refill, segment, counters));
      push_cursor_heap(cursors, refill, merge);
      raise(at.size(), batch);
    }
  }

  std::vector<ScoredOrdinal> hits;
  hits.reserve(top.size());
  while (!top.empty()) {
    hits.push_back(top.top());
    top.pop();
  }
  std::sort(hits.begin(), hits.end(), ranks_before);
  peak = std::max(peak, byte_codec::saturating_mul(320, hits.size()));
  std::vector<uint64_t> ordinals;
  for (const auto& h : hits) ordinals.push_back(h.ordinal);
  auto records = VELK_TRY(decode_document_records(segment, ordinals));
  for (size_t i = 0; i < hits.size(); ++i) {
    result.hits.push_back({records[i].node_id, records[i].lsn, records[i].fingerprint, hits[i].score});
  }
  if (peak > reserve) {
    return std::unexpected(
        inv(fmt::format("text v4 exact search used {} modeled bytes above its {}-byte reservation", peak, reserve)));
  }
  result.fetched_blocks = counters.fetched_blocks;
  result.decoded_postings = counters.decoded_postings;
  result.peak_modeled_bytes = peak;
  lease.release();
  return result;
}

StorageResult<bool> block_max_window(std::vector<TextV4Cursor>& cursors, bool heap_full, double theta,
                                     uint64_t& skipped_blocks) {
  if (!heap_full || !(theta > 0.0) || !std::isfinite(theta) || cursors.empty()) return false;
  // The next candidate of a cursor and the block it lies in.
  struct Next {
    uint64_t ordinal;
    size_t block;
  };
  auto next_of = [](const TextV4Cursor& c) -> std::optional<Next> {
    if (c.has_current()) return Next{c.posting().ordinal, c.next_block - 1};
    if (c.next_block >= c.blocks.size()) return std::nullopt;
    uint64_t o = c.blocks[c.next_block].first_ordinal;
    if (c.skip_floor) {
      if (*c.skip_floor == UINT64_MAX) return std::nullopt;
      o = std::max(o, *c.skip_floor + 1);
    }
    return Next{o, c.next_block};
  };
  std::optional<uint64_t> start;
  std::optional<uint64_t> end;
  for (const auto& c : cursors) {
    if (auto nx = next_of(c)) start = std::min(start.value_or(UINT64_MAX), nx->ordinal);
    if (c.has_current()) {
      end = std::min(end.value_or(UINT64_MAX), c.blocks[c.next_block - 1].last_ordinal);
    } else if (c.next_block < c.blocks.size()) {
      end = std::min(end.value_or(UINT64_MAX), c.blocks[c.next_block].last_ordinal);
    }
  }
  if (!start) return false;
  if (!end) return std::unexpected(inv("text v4 block-max window has no posting block"));
  if (*end < *start) return std::unexpected(inv("text v4 block-max window boundaries are inconsistent"));
  double bound = 0.0;
  for (const auto& c : cursors) {
    auto nx = next_of(c);
    if (!nx || nx->ordinal > *end) continue;
    if (nx->block >= c.upper_bounds.size()) {
      return std::unexpected(inv("text v4 block-max cursor lost an authenticated upper bound"));
    }
    bound += c.upper_bounds[nx->block];
    if (!std::isfinite(bound) || bound < 0.0) {
      return std::unexpected(inv("text v4 block-max upper-bound sum became non-finite"));
    }
  }
  if (bound >= theta) return false;
  const uint64_t e = *end;
  for (auto& c : cursors) {
    if (c.has_current()) {
      auto it = std::upper_bound(c.postings.begin() + static_cast<ptrdiff_t>(c.current), c.postings.end(), e,
                                 [](uint64_t v, const TextV4Posting& p) { return v < p.ordinal; });
      c.current = static_cast<size_t>(it - c.postings.begin());
      if (c.has_current()) continue;
      c.postings.clear();
      c.current = 0;
    }
    while (c.next_block < c.blocks.size() && c.blocks[c.next_block].last_ordinal <= e) {
      ++c.next_block;
      if (skipped_blocks == UINT64_MAX) return std::unexpected(inv("text v4 skipped block count overflows"));
      ++skipped_blocks;
    }
    if (c.next_block < c.blocks.size() && c.blocks[c.next_block].first_ordinal <= e) {
      c.skip_floor = e;
    } else {
      c.skip_floor.reset();
    }
  }
  return true;
}

}  // namespace velk::text_v4
