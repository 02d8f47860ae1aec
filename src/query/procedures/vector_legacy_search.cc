#include "query/procedures/vector_legacy_search.h"

#include <algorithm>
#include <compare>
#include <optional>

#include "storage/search/vector/vector_graph.h"
#include "storage/search/vector/vector_v5_search.h"
#include "storage/search/workspace_pool.h"
#include "storage/search_lsm/legacy_adoption.h"
#include "storage/snapshot/snapshot.h"

namespace velk::procedure {

namespace {

using Kind = IndexPass::Kind;

struct Designated {
  VectorIndexReader reader;
  const SstDescriptor* sst = nullptr;
  std::optional<SearchSegmentRef> base;
};

// The object the index's barrier designates, opened; none when there is
// nothing trustworthy to read.
StorageResult<std::optional<Designated>> open_designated(const LegacySearchInput& in) {
  using R = std::optional<Designated>;
  const auto location = VELK_TRY(in.snapshot->search_lsm_barrier(SearchLsmKind::Vector, in.index_name, in.ctx));
  if (!location) return R();
  Designated out;
  const size_t position = location->position();
  if (const SearchSegmentRef* base = location->base_segment()) out.base = *base;
  const auto& ssts = in.snapshot->manifest().ssts;
  if (position >= ssts.size()) return R();
  out.sst = &ssts[position];
  out.reader = VELK_TRY(in.snapshot->vector_index_reader(*out.sst, in.ctx));
  if (std::holds_alternative<std::monostate>(out.reader)) return R();
  if (out.base) {
    const auto* v5 = std::get_if<std::shared_ptr<const VectorV5Reader>>(&out.reader);
    if (!v5 || !is_legacy_base_segment(**v5, in.snapshot->manifest_state(), position, *out.base)) return R();
  }
  return R(std::move(out));
}

// A missing or damaged object is a decline, not a failed query.
bool declines(const StorageError& e) {
  return e.is_not_found() || e.kind() == StorageError::Kind::Corrupted || e.kind() == StorageError::Kind::Invariant;
}

StorageResult<std::optional<VectorV5SearchResult>> search_v5(const LegacySearchInput& in,
                                                             const std::shared_ptr<const VectorV5Reader>& reader,
                                                             std::vector<VectorV5FilterClause> filters) {
  auto params = VectorV5SearchParams::from_ef(std::vector<float>(in.query.begin(), in.query.end()), in.fetch, in.ef,
                                              reader->footer.pages.size());
  params.filters = std::move(filters);
  auto found = vector_v5::search(reader, params, search::SearchWorkspacePool::global(),
                                 in.ctx ? &in.ctx->cancel : nullptr);
  if (!found) {
    if (declines(found.error())) return std::optional<VectorV5SearchResult>();
    return std::unexpected(std::move(found).error());
  }
  return std::optional<VectorV5SearchResult>(std::move(*found));
}

// Judged by Q, the rows that qualify, and T, the rows the object holds.
IndexPass judged(std::vector<std::pair<NodeId, float>> hits, std::optional<uint64_t> qualifying, uint64_t fetch,
                 uint64_t ef, uint64_t total) {
  IndexPass out;
  out.kind = Kind::Hits;
  out.complete = qualifying && (*qualifying == 0 || (*qualifying <= fetch && hits.size() == *qualifying));
  out.exhausted = out.complete || ef >= total;
  out.hits = std::move(hits);
  return out;
}

std::vector<std::pair<NodeId, float>> pairs(const std::vector<VectorHit>& hits) {
  std::vector<std::pair<NodeId, float>> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.emplace_back(h.node_id, h.score);
  return out;
}

}  // namespace

StorageResult<IndexPass> legacy_filtered_search(const LegacySearchInput& in, std::span<const SearchFilterTerm> terms) {
  auto object = VELK_TRY(open_designated(in));
  if (!object) return IndexPass{};
  if (const auto* v5 = std::get_if<std::shared_ptr<const VectorV5Reader>>(&object->reader)) {
    std::vector<VectorV5FilterClause> filters;
    for (const auto& t : terms) filters.push_back({t.property, t.values});
    auto found = VELK_TRY(search_v5(in, *v5, std::move(filters)));
    if (!found) return IndexPass{};
    if (found->applied_filters < terms.size()) return IndexPass{Kind::FiltersNotNative, {}, false, false};
    // The qualifying count is known only when every leaf was visited.
    std::optional<uint64_t> qualifying;
    if (found->pages_probed >= (*v5)->footer.pages.size()) qualifying = found->eligible_rows;
    return judged(std::move(found->hits), qualifying, in.fetch, in.ef, (*v5)->footer.point_count);
  }
  const auto& graph = std::get<std::shared_ptr<const VectorGraphIndex>>(object->reader);
  std::vector<VectorGraphFilter> filters;
  for (const auto& t : terms) filters.push_back({t.property, t.values});
  auto found = vector_graph::search(*graph, in.query, in.fetch, in.ef, filters);
  if (!found) return IndexPass{Kind::FiltersNotNative, {}, false, false};
  return judged(pairs(found->hits), found->passing_rows, in.fetch, in.ef, graph->rows());
}

StorageResult<IndexPass> legacy_candidate_search(const LegacySearchInput& in, const std::set<NodeId>& candidates) {
  auto object = VELK_TRY(open_designated(in));
  if (!object || object->base) return IndexPass{};
  const auto* graph = std::get_if<std::shared_ptr<const VectorGraphIndex>>(&object->reader);
  if (!graph) return IndexPass{};
  auto hits = pairs(vector_graph::search_candidates(**graph, in.query, in.fetch, in.ef, candidates));
  IndexPass out;
  out.kind = Kind::Hits;
  out.complete = candidates.empty() || (candidates.size() <= in.fetch && hits.size() == candidates.size());
  out.exhausted = out.complete || in.ef >= (*graph)->rows();
  out.hits = std::move(hits);
  return out;
}

StorageResult<IndexPass> legacy_plain_search(const LegacySearchInput& in) {
  auto object = VELK_TRY(open_designated(in));
  if (!object) return IndexPass{};
  std::vector<LegacyObjectHits> searched;
  if (const auto* v5 = std::get_if<std::shared_ptr<const VectorV5Reader>>(&object->reader)) {
    auto found = VELK_TRY(search_v5(in, *v5, {}));
    if (!found) return IndexPass{};
    searched.push_back({std::move(found->hits), (*v5)->footer.point_count});
  } else {
    const auto& graph = std::get<std::shared_ptr<const VectorGraphIndex>>(object->reader);
    const uint64_t points = graph->rows();
    const uint64_t k = std::min(in.fetch, points);
    std::vector<std::pair<NodeId, float>> hits;
    if (k > 0) hits = pairs(vector_graph::search_unfiltered(*graph, in.query, k, std::min(std::max(k, in.ef), points)));
    searched.push_back({std::move(hits), points});
  }
  return merge_legacy_objects(searched, in.metric, in.fetch);
}

IndexPass merge_legacy_objects(std::span<const LegacyObjectHits> objects, uint8_t metric, uint64_t fetch) {
  const bool higher_better = metric != 2;
  bool all_whole = true;
  size_t total = 0;
  for (const auto& object : objects) {
    all_whole = all_whole && object.hits.size() == object.point_count;
    total += object.hits.size();
  }
  IndexPass out;
  out.kind = Kind::Hits;
  // One entry per node: the first seen in object order, replaced only by a
  // strictly better score. A stable sort by id keeps that order among a
  // node's entries, without a tree of every hit.
  std::vector<std::pair<NodeId, float>> all;
  all.reserve(total);
  for (const auto& object : objects) all.insert(all.end(), object.hits.begin(), object.hits.end());
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.hits.reserve(all.size());
  for (const auto& hit : all) {
    if (out.hits.empty() || out.hits.back().first != hit.first) {
      out.hits.push_back(hit);
      continue;
    }
    float& kept = out.hits.back().second;
    if (higher_better ? hit.second > kept : hit.second < kept) kept = hit.second;
  }
  std::sort(out.hits.begin(), out.hits.end(), [higher_better](const auto& a, const auto& b) {
    const auto c = higher_better ? std::strong_order(b.second, a.second) : std::strong_order(a.second, b.second);
    if (c != 0) return c < 0;
    return a.first < b.first;
  });
  // A cut list is no longer every vector there is.
  out.complete = all_whole && out.hits.size() <= fetch;
  if (out.hits.size() > fetch) out.hits.resize(fetch);
  out.exhausted = out.complete || out.hits.size() < fetch;
  return out;
}

}  // namespace velk::procedure
