#include "storage/search_lsm/vector_search.h"

#include <algorithm>
#include <set>

#include "core/byte_codec.h"
#include "storage/cache/cache_set.h"
#include "storage/range_cache/pinned_range_source.h"
#include "storage/search/vector/distance_kernels.h"
#include "storage/search_lsm/artifact_classification.h"
#include "storage/search_lsm/legacy_adoption.h"
#include "storage/search_lsm/search_index_helpers.h"
#include "storage/search_lsm/segment_objects.h"
#include "storage/search_lsm/vector_segment_search.h"
#include "storage/search_lsm/winner_probe.h"
#include "storage/snapshot/object_access.h"
#include "storage/snapshot/snapshot.h"

namespace velk::search_lsm {

namespace {

using Outcome = SearchLsmVectorOutcome;
using Kind = SearchLsmVectorOutcome::Kind;
using byte_codec::saturating_add;
using byte_codec::saturating_mul;

constexpr uint64_t kSegmentEntryBytes = 184;
constexpr uint64_t kResultSlotBytes = 512;

uint64_t resident_estimate(const VectorSegmentHandle& h) {
  uint64_t bytes = 256;
  if (h.is_base) {
    const auto& f = h.base->footer;
    bytes = saturating_add(bytes, saturating_mul(96, f.pages.size()));
    for (const auto& n : f.nodes) {
      bytes = saturating_add(bytes, saturating_add(64, saturating_add(n.codes.size(), saturating_mul(4, n.children.size()))));
    }
    for (const auto& p : f.filter_properties) bytes = saturating_add(bytes, 32 + p.size());
    return bytes;
  }
  const auto& f = h.delta.footer;
  bytes = saturating_add(bytes, saturating_mul(vector_v6::kPageRefLen, f.pages.size()));
  for (const auto& p : f.filters) {
    bytes = saturating_add(bytes, 64 + p.name.size());
    for (const auto& v : p.values) bytes = saturating_add(bytes, 64 + v.value.encoded_size());
  }
  return saturating_add(bytes, saturating_mul(64, h.versions.directory.size()));
}

// The heap of a delta's pages, all decoded.
uint64_t decoded_estimate(const vector_v6::Footer& footer) {
  uint64_t bytes = 0;
  for (const auto& p : footer.pages) {
    // Each row decoded, and its vector once more in lanes (whole blocks).
    const uint64_t row = saturating_add(sizeof(vector_v6::VectorRow), saturating_mul(4, footer.dimension));
    const uint64_t lane_rows = saturating_mul((p.rows + kScoreLanes - 1) / kScoreLanes, kScoreLanes);
    const uint64_t lanes = saturating_mul(lane_rows, saturating_mul(4, footer.dimension));
    bytes = saturating_add(bytes, saturating_add(64, saturating_add(saturating_mul(p.rows, row), lanes)));
  }
  return bytes;
}

// An opened segment as the cache set keeps it, with what it was checked
// against.
struct CachedVectorSegment {
  VectorSegmentHandle handle;
  search::SearchSegmentLineage lineage;
  VectorIndexDescriptor descriptor;
};

// Opens one segment; nothing when it cannot be trusted.
StorageResult<std::optional<VectorSegmentHandle>> open_vector_segment(const Snapshot& snapshot,
                                                                      const SearchLsmState& state,
                                                                      const SearchSegmentRef& ref,
                                                                      const VectorIndexDescriptor& descriptor,
                                                                      const runtime::QueryContext* ctx) {
  using R = std::optional<VectorSegmentHandle>;
  const SstDescriptor* sst = unique_sst(snapshot.manifest(), ref.sst_id);
  if (!sst || sst->kind != SstKind::VectorGraph || sst->scope != state.index_name) return R();
  // Immutable objects: what was opened and checked against this reference,
  // lineage and declaration serves every later call that brings the same.
  std::optional<CacheSet> cache = snapshot.cache_set();
  const std::string name = snapshot.object_path(sst->path);
  const search::SearchSegmentLineage lineage = search::SearchSegmentLineage::of(state);
  if (cache) {
    if (auto held = cache->get_search_artifact<CachedVectorSegment>(name, SearchArtifactKind::VectorSegment)) {
      if (held->handle.segment == ref && held->lineage == lineage && held->descriptor == descriptor) {
        return R(held->handle);
      }
    }
  }
  auto remember = [&](VectorSegmentHandle h) {
    if (!cache) return R(std::move(h));
    uint64_t charge = resident_estimate(h);
    if (h.is_base) {
      // The base keeps the pages searches probe, charged as if all were.
      h.base = with_decoded_pages(*h.base);
      charge = saturating_add(charge, VectorV5DecodedPages::estimate(h.base->footer));
    } else {
      // A delta is scanned whole at every search: its pages stay decoded
      // with the handle, and are charged as if all were.
      h.decoded = std::make_shared<DecodedVectorPages>(h.delta.footer.pages.size());
      charge = saturating_add(charge, decoded_estimate(h.delta.footer));
      // Every search probes its winners in the version table.
      h.versions = h.versions.keeping_pages();
      charge = saturating_add(charge, h.versions.decoded_estimate());
    }
    cache->insert_search_artifact(name, SearchArtifactKind::VectorSegment,
                                  std::make_shared<const CachedVectorSegment>(CachedVectorSegment{h, lineage, descriptor}),
                                  charge);
    // Too large to keep decoded: the handle alone is kept, and searches
    // decode a page at a time.
    if (!cache->contains_key(CacheKey::vector_index(name))) {
      h.decoded.reset();
      h.versions.decoded.reset();
      if (h.is_base) h.base->decoded->enabled.store(false, std::memory_order_relaxed);
      cache->insert_search_artifact(
          name, SearchArtifactKind::VectorSegment,
          std::make_shared<const CachedVectorSegment>(CachedVectorSegment{h, lineage, descriptor}),
          resident_estimate(h));
    }
    return R(std::move(h));
  };
  auto pinned = VELK_TRY(open_ranged_object_reader(snapshot, *sst, ctx));
  if (!pinned) return R();
  auto source = std::make_shared<PinnedRangeSource>(pinned);
  VectorSegmentHandle h;
  h.segment = ref;
  h.source = source;
  if (ref.format == SearchSegmentFormat::VectorV5Base) {
    auto base = VELK_TRY(absent_on_absence(vector_v5::open(source, sst->size_bytes)));
    if (!base || !is_legacy_base_segment(**base, *sst, ref)) return R();
    h.is_base = true;
    h.base = std::move(*base);
    return remember(std::move(h));
  }
  if (ref.format != SearchSegmentFormat::VectorV6) return R();
  auto delta = VELK_TRY(absent_on_absence(
      vector_v6::open(sst->size_bytes, *source, search::SearchSegmentLineage::of(state), ref, descriptor)));
  if (!delta) return R();
  auto versions =
      VELK_TRY(absent_on_absence(search_delta::read_version_header(source, delta->footer.binding.version_table)));
  if (!versions) return R();
  h.delta = std::move(*delta);
  h.versions = std::move(*versions);
  return remember(std::move(h));
}

struct RoundRecord {
  uint64_t winners = 0;
  bool exhausted = false;
  bool complete = false;
};

}  // namespace

std::optional<uint64_t> sum_search_delta_counts(std::span<const SearchSegmentRef> segments) {
  uint64_t total = 0;
  for (const auto& s : segments) {
    const auto* v = std::get_if<SearchSegmentStats::Vector>(&s.stats.value);
    if (!v) return std::nullopt;
    if (s.role == SearchSegmentRole::Base) {
      const auto* a = std::get_if<SearchStatCount::Absolute>(&v->live_count.value);
      if (!a) return std::nullopt;
      total = a->value;
      continue;
    }
    const auto* d = std::get_if<SearchStatCount::Delta>(&v->live_count.value);
    if (!d || !apply_signed_change(total, d->value)) return std::nullopt;
  }
  return total;
}

StorageResult<SearchLsmVectorOutcome> search_lsm_vector_search(const Snapshot& snapshot, std::string_view index_name,
                                                               std::span<const float> query,
                                                               std::span<const SearchFilter> filter, uint64_t k,
                                                               uint64_t ef, const VectorSearchOptions& options) {
  const auto& pool = options.pool ? *options.pool : search::SearchWorkspacePool::global();
  const runtime::QueryContext* ctx = options.ctx;
  const Outcome unusable = Outcome::of(Kind::Unusable);
  const Manifest& manifest = snapshot.manifest();

  const auto kept = kept_search_index_artifacts(snapshot.manifest_state(), SearchLsmKind::Vector, index_name);
  const SearchIndexArtifacts& artifacts = *kept;
  if (std::holds_alternative<search_artifacts::LegacySst>(artifacts) ||
      std::holds_alternative<search_artifacts::LegacyBase>(artifacts)) {
    return Outcome::of(Kind::NotSearchLsm);
  }
  const auto* segments = std::get_if<search_artifacts::Segments>(&artifacts);
  if (!segments) return unusable;
  const SearchLsmState& state = segments->state;

  if (!state.compat_barrier_sst_id) return unusable;
  if (!VELK_TRY(verify_barrier_object(snapshot, state, *state.compat_barrier_sst_id, ctx))) return unusable;
  const VectorIndexDescriptor* descriptor = nullptr;
  for (const auto& d : manifest.vector_indexes) {
    if (d.name != index_name) continue;
    if (descriptor) return unusable;
    descriptor = &d;
  }
  if (!descriptor) return unusable;
  const auto live = sum_search_delta_counts(state.segments);
  if (!live) return unusable;

  uint64_t memory = saturating_mul(kSegmentEntryBytes, state.segments.size());
  std::vector<VectorSegmentHandle> handles;
  for (const auto& ref : state.segments) {
    auto h = VELK_TRY(open_vector_segment(snapshot, state, ref, *descriptor, ctx));
    if (!h) return unusable;
    memory = saturating_add(memory, resident_estimate(*h));
    if (memory > pool.capacity_bytes()) return unusable;
    handles.push_back(std::move(*h));
  }

  const auto native = canonical_native_filters(filter);
  if (!native) return Outcome::of(Kind::FiltersNotNative);
  for (const auto& clause : *native) {
    for (const auto& h : handles) {
      const auto& names = h.is_base ? h.base->footer.filter_properties : h.segment.complete_filter_properties;
      if (!sorted_contains(names, clause.property)) return Outcome::of(Kind::FiltersNotNative);
    }
  }
  std::vector<VectorV5FilterClause> base_filter;
  std::vector<vector_v6::FilterClause> delta_filter;
  for (const auto& f : filter) base_filter.push_back({f.property, f.values});
  for (const auto& c : *native) delta_filter.push_back({c.property, c.values});

  Outcome out = Outcome::of(Kind::Hits);
  const uint64_t limit = std::min(k, *live);
  if (limit == 0) return out;
  const uint64_t result_cap = std::max<uint64_t>(1, pool.capacity_bytes() / kResultSlotBytes);
  if (result_cap < limit) return unusable;

  const size_t n = handles.size();
  const uint32_t metric = static_cast<uint32_t>(descriptor->metric);
  std::vector<uint64_t> k_i(n), ef_i(n, ef == 0 ? 1 : ef), max_i(n);
  for (size_t i = 0; i < n; ++i) {
    max_i[i] = handles[i].is_base ? handles[i].base->footer.point_count : handles[i].segment.mutation_count;
    k_i[i] = std::min(limit, max_i[i]);
  }
  std::vector<const search_delta::SearchVersionTable*> tables;
  for (const auto& h : handles) tables.push_back(h.is_base ? nullptr : &h.versions);

  auto worse_on_top = [metric](const std::pair<NodeId, float>& a, const std::pair<NodeId, float>& b) {
    return vector_hit_before(metric, a.second, a.first, b.second, b.first);
  };
  const runtime::CancellationToken* cancel = ctx ? &ctx->cancel : nullptr;
  while (true) {
    ++out.rounds;
    std::set<std::pair<NodeId, float>, decltype(worse_on_top)> heap(worse_on_top);
    std::set<NodeId> held;
    auto outputs = runtime::fan_out(search_runtime(), n, kFetchConcurrency, [&](size_t i) {
      if (k_i[i] == 0) return StorageResult<SegmentVectorOutput>(SegmentVectorOutput{{}, 0, true});
      return handles[i].is_base
                 ? search_vector_base(handles[i], i, query, base_filter, k_i[i], ef_i[i], pool, cancel)
                 : search_vector_delta(handles[i], i, query, delta_filter, k_i[i], pool, cancel);
    });
    std::vector<RoundRecord> records(n);
    for (size_t i = 0; i < n; ++i) {
      if (!outputs[i]) return std::unexpected(StorageError::invariant("vector segment round lost a result"));
      auto output = VELK_TRY(absent_on_absence(std::move(*outputs[i])));
      if (!output) return unusable;
      RoundRecord& rec = records[i];
      rec.exhausted = output->exhausted;
      rec.complete = output->exhausted && output->candidates <= k_i[i] && output->hits.size() == output->candidates;
      if (k_i[i] == 0) rec.complete = rec.exhausted = true;
      const auto& hits = output->hits;
      for (size_t first = 0; first < hits.size(); first += kWinnerProbeBatch) {
        if (ctx && ctx->deadline_passed()) return std::unexpected(StorageError::timeout());
        const size_t last = std::min(hits.size(), first + kWinnerProbeBatch);
        std::vector<NodeId> ids;
        for (size_t h = first; h < last; ++h) ids.push_back(hits[h].node_id);
        auto probe = VELK_TRY(absent_on_absence(probe_winners(tables, ids, EqualLsnRule::AnyTwoSegments)));
        if (!probe || probe->conflict) return unusable;
        for (size_t h = first; h < last; ++h) {
          const auto& hit = hits[h];
          const auto& w = probe->winners[h - first];
          const bool wins = hit.from_base ? !w
                                          : w && w->record.is_live() && w->segment == i && w->record.lsn == hit.lsn;
          if (!wins) continue;
          ++rec.winners;
          if (!held.insert(hit.node_id).second) continue;
          heap.insert({hit.node_id, hit.score});
          if (heap.size() > limit) {
            auto worst = std::prev(heap.end());
            held.erase(worst->first);
            heap.erase(worst);
          }
        }
      }
    }

    bool all_complete = true;
    for (const auto& r : records) all_complete = all_complete && r.complete;
    bool grew = false;
    if (!all_complete) {
      const bool full = heap.size() >= limit;
      for (size_t i = 0; i < n; ++i) {
        if (records[i].complete || (full && records[i].winners >= limit)) continue;
        const bool exhausted = records[i].exhausted;
        if (k_i[i] >= result_cap || k_i[i] >= max_i[i]) {
          if (exhausted) return unusable;
        } else {
          const uint64_t step = std::max<uint64_t>(1, limit > records[i].winners ? limit - records[i].winners : 0);
          k_i[i] = std::min({std::max(saturating_mul(2, k_i[i]), saturating_add(k_i[i], step)), max_i[i], result_cap});
          grew = true;
        }
        if (!exhausted) {
          ef_i[i] = std::max(saturating_add(ef_i[i], 1), saturating_mul(4, ef_i[i]));
          grew = true;
        }
      }
      // Full and every incomplete segment already contributed enough: done.
      bool any_candidate = false;
      for (size_t i = 0; i < n; ++i) any_candidate = any_candidate || (!records[i].complete && !(full && records[i].winners >= limit));
      if (!any_candidate) all_complete = true;
      else if (!grew) return unusable;
    }
    if (all_complete) {
      out.hits.assign(heap.begin(), heap.end());
      return out;
    }
  }
}

}  // namespace velk::search_lsm
