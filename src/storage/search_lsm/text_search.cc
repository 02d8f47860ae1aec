#include "storage/search_lsm/text_search.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "core/byte_codec.h"
#include "storage/cache/cache_set.h"
#include "storage/range_cache/pinned_range_source.h"
#include "storage/search_lsm/artifact_classification.h"
#include "storage/search_lsm/segment_objects.h"
#include "storage/search_lsm/text_segment_search.h"
#include "storage/search_lsm/winner_probe.h"
#include "storage/snapshot/object_access.h"
#include "storage/snapshot/snapshot.h"

namespace velk::search_lsm {

namespace {

using Outcome = TextSearchOutcome;
using Kind = TextSearchOutcome::Kind;
using byte_codec::saturating_add;
using byte_codec::saturating_mul;

constexpr size_t kPrefixExpansion = 64;
constexpr uint64_t kTermModelBytes = 192;
constexpr uint64_t kOverFetch = 4;

// The bytes an opened segment keeps resident: its decoded footer.
uint64_t opened_segment_model(const OpenedTextSegment& s) {
  const auto& f = s.object->footer;
  uint64_t bytes = 1024;
  for (const auto& d : f.dictionary_blocks) {
    bytes = saturating_add(bytes, 64 + d.first_term.size() + d.last_term.size());
  }
  for (const auto& p : f.filter_properties) {
    bytes = saturating_add(bytes, 64 + p.name.size());
    for (const auto& v : p.values) bytes = saturating_add(bytes, 64 + v.value.encoded_size());
  }
  for (const auto& name : s.segment.complete_filter_properties) bytes = saturating_add(bytes, 32 + name.size());
  bytes = saturating_add(bytes, saturating_mul(64, s.versions.directory.size()));
  return bytes;
}

// An opened segment as the cache set keeps it, with the lineage it was
// checked against.
struct CachedTextSegment {
  OpenedTextSegment opened;
  search::SearchSegmentLineage lineage;
};

// Opens one segment; nothing when it cannot be trusted.
StorageResult<std::optional<OpenedTextSegment>> open_text_segment(const Snapshot& snapshot,
                                                                  const SearchLsmState& state,
                                                                  const SearchSegmentRef& ref,
                                                                  const runtime::QueryContext* ctx) {
  using R = std::optional<OpenedTextSegment>;
  if (ref.format != SearchSegmentFormat::TextV4) return R();
  const SstDescriptor* sst = unique_sst(snapshot.manifest(), ref.sst_id);
  if (!sst || sst->kind != SstKind::TextIndex || sst->scope != state.index_name) return R();
  // The object is immutable: once opened and checked against this reference
  // and lineage, it stays right for every later manifest that names it so.
  std::optional<CacheSet> cache = snapshot.cache_set();
  const std::string name = snapshot.object_path(sst->path);
  const search::SearchSegmentLineage lineage = search::SearchSegmentLineage::of(state);
  if (cache) {
    if (auto held = cache->get_search_artifact<CachedTextSegment>(name, SearchArtifactKind::TextSegment)) {
      if (held->opened.segment == ref && held->lineage == lineage) return R(held->opened);
    }
  }
  auto pinned = VELK_TRY(open_ranged_object_reader(snapshot, *sst, ctx));
  if (!pinned) return R();
  auto source = std::make_shared<PinnedRangeSource>(pinned);
  // The pin names one generation of one path through one store instance, so
  // decoded blocks kept under it stay right for as long as they live.
  std::string identity;
  if (!pinned->scoped_pin().empty()) {
    identity = fmt::format("{}|{}|{}", pinned->scoped_pin(), pinned->meta().size, pinned->meta().location.as_str());
  }
  auto object = VELK_TRY(absent_on_absence(text_v4::open_segment(source, sst->size_bytes, state, ref,
                                                                  text_v4::shared_posting_block_cache(),
                                                                  std::move(identity))));
  if (!object) return R();
  auto versions =
      VELK_TRY(absent_on_absence(search_delta::read_version_header(source, (*object)->footer.wire.version_table)));
  if (!versions) return R();
  OpenedTextSegment opened{ref, std::move(*object), std::move(*versions)};
  if (cache) {
    // Kept with its version pages decoded as searches probe them; when that
    // is too large to keep, the segment alone is kept.
    OpenedTextSegment keeping = opened;
    keeping.versions = opened.versions.keeping_pages();
    // Charged too for the document table its searches keep decoded.
    const uint64_t charge = saturating_add(opened_segment_model(opened), opened.versions.decoded_estimate());
    cache->insert_search_artifact(name, SearchArtifactKind::TextSegment,
                                  std::make_shared<const CachedTextSegment>(CachedTextSegment{keeping, lineage}),
                                  saturating_add(charge, text_v4::kept_document_table_bytes(*opened.object)));
    if (cache->contains_key(CacheKey::text_index(name))) {
      opened.object->keeps_document_table.store(true, std::memory_order_relaxed);
      return R(std::move(keeping));
    }
    cache->insert_search_artifact(name, SearchArtifactKind::TextSegment,
                                  std::make_shared<const CachedTextSegment>(CachedTextSegment{opened, lineage}),
                                  opened_segment_model(opened));
  }
  return R(std::move(opened));
}

std::vector<const search_delta::SearchVersionTable*> tables_of(const std::vector<OpenedTextSegment>& segments) {
  std::vector<const search_delta::SearchVersionTable*> out;
  for (const auto& s : segments) out.push_back(&s.versions);
  return out;
}

// True when every overlay node is absent or suppressed in every segment.
StorageResult<std::optional<bool>> overlay_is_clear(const std::vector<OpenedTextSegment>& segments,
                                                    std::span<const NodeId> overlay) {
  const auto tables = tables_of(segments);
  for (size_t first = 0; first < overlay.size(); first += kWinnerProbeBatch) {
    const auto batch = overlay.subspan(first, std::min(kWinnerProbeBatch, overlay.size() - first));
    auto probe = VELK_TRY(absent_on_absence(probe_winners(tables, batch, EqualLsnRule::DiffersInVersion)));
    if (!probe) return std::optional<bool>();
    if (probe->conflict) return std::optional<bool>(false);
    for (const auto& w : probe->winners) {
      if (w && w->record.is_live()) return std::optional<bool>(false);
    }
  }
  return std::optional<bool>(true);
}

bool filters_incomplete_in_segments(std::span<const text_v4::NativeFilterClause> filters,
                                    const std::vector<OpenedTextSegment>& segments) {
  for (const auto& f : filters) {
    for (const auto& s : segments) {
      if (!sorted_contains(s.segment.complete_filter_properties, f.property)) return true;
      const auto& dir = s.object->footer.filter_properties;
      auto it = std::lower_bound(dir.begin(), dir.end(), f.property,
                                 [](const search::FilterPropertyEntry& e, const std::string& p) { return e.name < p; });
      if (it == dir.end() || it->name != f.property) return true;
    }
  }
  return false;
}

// The corpus-wide document frequency of `term`; none when the segments'
// changes do not add up or exceed the document count.
StorageResult<std::optional<uint64_t>> global_df(const std::vector<OpenedTextSegment>& segments,
                                                 const std::string& term, uint64_t n) {
  using R = std::optional<uint64_t>;
  uint64_t df = 0;
  for (const auto& s : segments) {
    auto entry = VELK_TRY(absent_on_absence(text_v4::lookup_term(*s.object, term)));
    if (!entry) return R();
    if (!*entry) continue;
    const int64_t change = (*entry)->delta_df;
    if (s.segment.role == SearchSegmentRole::Base) {
      if (change < 0) return R();
      df = static_cast<uint64_t>(change);
    } else if (!apply_signed_change(df, change)) {
      return R();
    }
  }
  if (df > n) return R();
  return R(df);
}

// Global document frequencies of `terms`, 16 terms at a time.
StorageResult<std::optional<std::vector<uint64_t>>> global_dfs(const std::vector<OpenedTextSegment>& segments,
                                                               const std::vector<std::string>& terms, uint64_t n) {
  using R = std::optional<std::vector<uint64_t>>;
  // Dictionary blocks already decoded are read on this thread: a hop to the
  // pool costs more than the lookups. Only fetches fan out.
  const bool resident = std::all_of(terms.begin(), terms.end(), [&](const std::string& t) {
    return std::all_of(segments.begin(), segments.end(),
                       [&](const OpenedTextSegment& s) { return text_v4::term_lookup_is_resident(*s.object, t); });
  });
  std::vector<std::optional<StorageResult<std::optional<uint64_t>>>> answers;
  if (resident) {
    answers.reserve(terms.size());
    for (const auto& t : terms) answers.emplace_back(global_df(segments, t, n));
  } else {
    answers = runtime::fan_out(search_runtime(), terms.size(), kFetchConcurrency,
                               [&](size_t i) { return global_df(segments, terms[i], n); });
  }
  std::vector<uint64_t> out;
  for (auto& a : answers) {
    if (!a) return std::unexpected(StorageError::invariant("Search-LSM term lookup lost a result"));
    auto df = VELK_TRY(std::move(*a));
    if (!df) return R();
    out.push_back(*df);
  }
  return R(std::move(out));
}

// The 64 smallest terms under `prefix` that some live document holds. The
// deltas' dictionaries keep terms whose documents have all gone (their
// changes add up to 0); those give their place to the next terms, so a
// segment's expansion is read further until 64 live terms are known or
// every segment is exhausted. None when that needs more than `term_cap`
// terms or the segments cannot be read.
StorageResult<std::optional<std::vector<std::string>>> expand_prefix_globally(
    const std::vector<OpenedTextSegment>& segments, const std::string& prefix, uint64_t n, uint64_t term_cap) {
  using R = std::optional<std::vector<std::string>>;
  size_t limit = kPrefixExpansion;
  while (true) {
    auto expansions = runtime::fan_out(search_runtime(), segments.size(), kFetchConcurrency, [&](size_t i) {
      return text_v4::expand_prefix(*segments[i].object, prefix, limit);
    });
    std::set<std::string> merged;
    // Past the smallest last term of a cut-off expansion, a segment may hold
    // terms not read.
    std::optional<std::string> bound;
    for (auto& e : expansions) {
      if (!e) return std::unexpected(StorageError::invariant("Search-LSM prefix expansion lost a result"));
      auto terms = VELK_TRY(absent_on_absence(std::move(*e)));
      if (!terms) return R();
      if (terms->size() >= limit && !terms->empty() && (!bound || terms->back() < *bound)) bound = terms->back();
      merged.insert(std::make_move_iterator(terms->begin()), std::make_move_iterator(terms->end()));
      if (merged.size() > term_cap) return R();
    }
    std::vector<std::string> candidates(merged.begin(), bound ? merged.upper_bound(*bound) : merged.end());
    const auto dfs = VELK_TRY(global_dfs(segments, candidates, n));
    if (!dfs) return R();
    std::vector<std::string> live;
    for (size_t i = 0; i < candidates.size() && live.size() < kPrefixExpansion; ++i) {
      if ((*dfs)[i] > 0) live.push_back(std::move(candidates[i]));
    }
    if (live.size() == kPrefixExpansion || !bound) return R(std::move(live));
    if (limit > term_cap / 2) return R();
    limit *= 2;
  }
}

// The global top-k of the segment road.
class SearchHitCollector {
 public:
  explicit SearchHitCollector(uint64_t k_eff) : k_eff_(k_eff) {}

  void offer(const ScoredNode& hit) {
    if (!offered_.insert(hit.node_id).second) return;
    kept_.insert(hit);
    if (kept_.size() > k_eff_) {
      kept_.erase(std::prev(kept_.end()));
      overflow_ = true;
    }
  }
  bool overflowed() const { return overflow_; }
  std::vector<ScoredNode> take() const { return {kept_.begin(), kept_.end()}; }

 private:
  struct Before {
    bool operator()(const ScoredNode& a, const ScoredNode& b) const { return scored_hit_before(a, b); }
  };
  uint64_t k_eff_;
  std::set<ScoredNode, Before> kept_;
  std::unordered_set<NodeId, NodeIdHash> offered_;
  bool overflow_ = false;
};

bool authoritative_single_base(const SearchLsmState& state, const std::vector<OpenedTextSegment>& segments,
                               size_t overlay_count, const text_v4::GlobalBm25Statistics& stats) {
  if (overlay_count != 0 || segments.size() != 1) return false;
  const auto& s = segments[0];
  const auto& ref = s.segment;
  if (ref.format != SearchSegmentFormat::TextV4 || ref.event_ranges.size() != 1 || !state.base_frontier ||
      *state.base_frontier == 0 || ref.event_ranges[0].start != 0 || ref.event_ranges[0].end != *state.base_frontier ||
      ref.equal_lsn_conflict_count != 0) {
    return false;
  }
  return segment_is_authoritative(s, stats) && s.object->footer.wire.segment == ref;
}

StorageResult<Outcome> search_state(std::optional<uint64_t> k, const Snapshot& snapshot, const SearchLsmState& state,
                                    const text::TextQueryTerms& query, std::span<const SearchFilter> filters,
                                    std::span<const NodeId> overlay, const search::SearchWorkspacePool& pool,
                                    const runtime::QueryContext* ctx) {
  const Outcome unusable = Outcome::of(Kind::Unusable);
  if (!state.compat_barrier_sst_id) return unusable;
  if (!VELK_TRY(verify_barrier_object(snapshot, state, *state.compat_barrier_sst_id, ctx))) return unusable;
  const auto counts = sum_search_segment_counts(state.segments);
  if (!counts) return unusable;
  const auto [n, total] = *counts;

  std::vector<OpenedTextSegment> segments;
  uint64_t model = 0;
  for (const auto& ref : state.segments) {
    auto opened = VELK_TRY(open_text_segment(snapshot, state, ref, ctx));
    if (!opened) return unusable;
    model = saturating_add(model, opened_segment_model(*opened));
    if (model > pool.capacity_bytes()) return unusable;
    segments.push_back(std::move(*opened));
  }

  if (!overlay.empty()) {
    const auto clear = VELK_TRY(overlay_is_clear(segments, overlay));
    if (!clear || !*clear) return unusable;
  }
  const auto native = canonical_native_filters(filters);
  if (!native || filters_incomplete_in_segments(*native, segments)) return unusable;

  Outcome hits = Outcome::of(Kind::Hits);
  if ((query.terms.empty() && query.phrases.empty() && query.prefixes.empty()) || k == uint64_t{0} || n == 0) {
    return hits;
  }

  // The distinct terms, then the prefixes' expansions with a positive df.
  const uint64_t term_cap = pool.capacity_bytes() / kTermModelBytes;
  std::set<std::string> distinct(query.terms.begin(), query.terms.end());
  for (const auto& phrase : query.phrases) distinct.insert(phrase.begin(), phrase.end());
  if (distinct.size() > term_cap) return unusable;
  for (const auto& prefix : query.prefixes) {
    auto expanded_terms = VELK_TRY(expand_prefix_globally(segments, prefix, n, term_cap));
    if (!expanded_terms) return unusable;
    distinct.insert(expanded_terms->begin(), expanded_terms->end());
    if (distinct.size() > term_cap) return unusable;
  }
  const std::vector<std::string> terms(distinct.begin(), distinct.end());
  const auto dfs = VELK_TRY(global_dfs(segments, terms, n));
  if (!dfs) return unusable;
  text_v4::GlobalBm25Statistics stats{n, total, {}};
  for (size_t i = 0; i < terms.size(); ++i) stats.document_frequencies[terms[i]] = (*dfs)[i];
  // Segments score the expanded terms; none expands a prefix of its own.
  text::TextQueryTerms expanded{terms, query.phrases, {}};

  const uint64_t budget = search::env_usize(kMaxResultBytesVar, kDefaultMaxResultBytes);
  const uint64_t max_results = budget / kResultModelBytes;
  const uint64_t no_k = max_results == UINT64_MAX ? UINT64_MAX : max_results + 1;
  uint64_t k_eff = no_k;
  if (k) {
    k_eff = std::min(*k, n);
    if (k_eff == 0) return hits;
    if (k_eff > no_k) return unusable;
  }
  auto too_many = [&](uint64_t found) {
    return StorageError(StorageError::SearchResultLimitExceeded{"full-text", saturating_mul(found, kResultModelBytes),
                                                                budget});
  };

  if (authoritative_single_base(state, segments, overlay.size(), stats)) {
    auto found = VELK_TRY(
        absent_on_absence(search_text_segment(segments[0], expanded, *native, stats, k_eff, pool, ctx)));
    if (!found) return unusable;
    if (found->filters_applied != native->size() && !found->hits.empty()) return unusable;
    if (!k && found->hits.size() > max_results) return std::unexpected(too_many(found->hits.size()));
    for (const auto& h : found->hits) hits.hits.push_back({h.node_id, h.score});
    hits.block_max = found->block_max;
    hits.skipped_blocks = found->skipped_blocks;
    hits.scored_documents = found->scored_documents;
    return hits;
  }

  const auto tables = tables_of(segments);
  SearchHitCollector collector(k_eff);
  for (const auto& segment : segments) {
    const uint64_t docs = segment.object->footer.document_table.count;
    if (docs == 0) continue;
    const uint64_t cap = std::max<uint64_t>(1, std::min(no_k, docs));
    uint64_t wide = 0;
    const bool fits = !__builtin_mul_overflow(kOverFetch, k_eff, &wide);
    // A lone segment has no newer version to lose a hit to: k hits are the
    // answer unless the probe finds otherwise, and then the search widens.
    uint64_t fetch = std::max<uint64_t>(1, fits ? std::min(cap, wide) : cap);
    if (segments.size() == 1) fetch = std::min(cap, k_eff);
    while (true) {
      auto found = VELK_TRY(
          absent_on_absence(search_text_segment(segment, expanded, *native, stats, fetch, pool, ctx)));
      if (!found) return unusable;
      if (found->filters_applied != native->size() && !found->hits.empty()) return unusable;
      const bool exhausted = fetch >= docs || found->hits.size() < fetch;
      uint64_t survivors = 0;
      for (size_t first = 0; first < found->hits.size(); first += kWinnerProbeBatch) {
        if (ctx && ctx->deadline_passed()) return std::unexpected(StorageError::timeout());
        const size_t last = std::min(found->hits.size(), first + kWinnerProbeBatch);
        std::vector<NodeId> ids;
        for (size_t i = first; i < last; ++i) ids.push_back(found->hits[i].node_id);
        auto probe = VELK_TRY(absent_on_absence(probe_winners(tables, ids, EqualLsnRule::DiffersInVersion)));
        if (!probe || probe->conflict) return unusable;
        for (size_t i = first; i < last; ++i) {
          const auto& hit = found->hits[i];
          const auto& w = probe->winners[i - first];
          if (!w || !w->record.is_live() || w->record.node_id != hit.node_id || w->record.lsn != hit.lsn ||
              w->record.payload_fingerprint != hit.fingerprint) {
            continue;
          }
          ++survivors;
          collector.offer({hit.node_id, hit.score});
        }
      }
      if (survivors >= k_eff || exhausted) break;
      if (fetch == cap) return unusable;
      fetch = std::min(cap, saturating_mul(kOverFetch, fetch));
    }
  }
  hits.hits = collector.take();
  if (!k && (collector.overflowed() || hits.hits.size() > max_results)) {
    return std::unexpected(too_many(std::max<uint64_t>(hits.hits.size(), no_k)));
  }
  sort_scored_hits_step(hits.hits);
  return hits;
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> sum_search_segment_counts(std::span<const SearchSegmentRef> segments) {
  uint64_t n = 0;
  uint64_t t = 0;
  auto apply = [](uint64_t& total, const SearchStatCount& c, bool base) {
    if (base) {
      const auto* a = std::get_if<SearchStatCount::Absolute>(&c.value);
      if (!a) return false;
      total = a->value;
      return true;
    }
    const auto* d = std::get_if<SearchStatCount::Delta>(&c.value);
    return d && apply_signed_change(total, d->value);
  };
  for (const auto& s : segments) {
    const auto* text = std::get_if<SearchSegmentStats::Text>(&s.stats.value);
    if (!text || text->term_df_violation_count != 0) return std::nullopt;
    const bool base = s.role == SearchSegmentRole::Base;
    if (!apply(n, text->doc_count, base) || !apply(t, text->total_len, base)) return std::nullopt;
    if (n == 0 && t != 0) return std::nullopt;
  }
  return std::pair{n, t};
}

StorageResult<TextSearchOutcome> search_lsm_text_search(std::optional<uint64_t> k, const Snapshot& snapshot,
                                                        std::string_view index_name,
                                                        const text::TextQueryTerms& query,
                                                        std::span<const SearchFilter> filters,
                                                        std::span<const NodeId> overlay_nodes,
                                                        const TextSearchOptions& options) {
  const auto& pool = options.pool ? *options.pool : search::SearchWorkspacePool::global();
  const auto kept = kept_search_index_artifacts(snapshot.manifest_state(), SearchLsmKind::Text, index_name);
  const SearchIndexArtifacts& artifacts = *kept;
  if (std::holds_alternative<search_artifacts::LegacySst>(artifacts) ||
      std::holds_alternative<search_artifacts::LegacyBase>(artifacts)) {
    return Outcome::of(Kind::NotSearchLsm);
  }
  const auto* segments = std::get_if<search_artifacts::Segments>(&artifacts);
  if (!segments) return Outcome::of(Kind::Unusable);
  return search_state(k, snapshot, segments->state, query, filters, overlay_nodes, pool, options.ctx);
}

}  // namespace velk::search_lsm
