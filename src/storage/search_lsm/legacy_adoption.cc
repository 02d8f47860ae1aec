#include "storage/search_lsm/legacy_adoption.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "storage/search/vector/vector_v5_reader.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/version_memo.h"

namespace velk {

Result<SearchLsmState, SearchLsmInvariantError> register_legacy_search_base(const Manifest& manifest,
                                                                            SearchLsmKind kind,
                                                                            std::string_view index_name,
                                                                            const Uuid& artifact_id,
                                                                            const Uuid& generation_id,
                                                                            const Uuid& barrier_id) {
  auto fail = [&](std::uint8_t invariant, std::string message) {
    return std::unexpected(SearchLsmInvariantError{std::string(index_name), std::move(message), invariant});
  };
  auto signature = search_lsm_catalog_signature(manifest, kind, index_name);
  if (!signature) return fail(1, "catalog descriptor is missing or ambiguous");
  if (generation_id.is_nil() || barrier_id.is_nil() || generation_id == barrier_id) {
    return fail(1, "generation and barrier UUIDs must be distinct and non-nil");
  }

  const SstKind index_kind = kind == SearchLsmKind::Text ? SstKind::TextIndex : SstKind::VectorGraph;
  const SstDescriptor* artifact = nullptr;
  size_t with_id = 0;
  std::vector<const SstDescriptor*> nodes;
  for (const SstDescriptor& d : manifest.ssts) {
    if (d.id == artifact_id && with_id++ == 0) artifact = &d;
    if (d.kind == SstKind::Nodes) nodes.push_back(&d);
  }
  if (!artifact) return fail(4, fmt::format("legacy base descriptor {} is missing", artifact_id));
  if (with_id != 1 || artifact->kind != index_kind || artifact->scope != index_name) {
    return fail(4, "legacy base UUID is ambiguous or has the wrong kind/scope");
  }
  if (nodes.empty()) return fail(6, "cannot register a physical legacy base without a visible Nodes SST");
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const SstDescriptor* a, const SstDescriptor* b) { return a->id < b->id; });
  for (const SstDescriptor* n : nodes) {
    if (n->max_lsn > artifact->max_lsn) {
      return fail(6, fmt::format("Nodes SST {} at LSN {} outruns legacy base LSN {}", n->id, n->max_lsn,
                                 artifact->max_lsn));
    }
  }

  SearchSegmentRef base;
  base.sst_id = artifact->id;
  base.role = SearchSegmentRole::Base;
  base.payload = SearchSegmentPayload::Complete;
  base.min_lsn = artifact->min_lsn;
  base.max_lsn = artifact->max_lsn;
  base.mutation_count = artifact->row_count;
  base.live_payload_count = artifact->row_count;
  std::uint64_t stats_count = 0;
  if (kind == SearchLsmKind::Text) {
    const auto* t = std::get_if<KindSpecificStats::TextIndex>(&artifact->kind_specific.value);
    if (!t) return fail(4, "legacy base descriptor has mismatched kind statistics");
    base.format = SearchSegmentFormat::TextV3Base;
    base.stats = SearchSegmentStats{
        SearchSegmentStats::Text{{SearchStatCount::Absolute{t->doc_count}}, {SearchStatCount::Absolute{t->total_len}}, 0}};
    stats_count = t->doc_count;
  } else {
    // Present: the signature above found exactly one descriptor.
    auto v = std::find_if(manifest.vector_indexes.begin(), manifest.vector_indexes.end(),
                          [&](const VectorIndexDescriptor& x) { return x.name == index_name; });
    base.complete_filter_properties = native_filter_properties(manifest.schema.labels, v->label);
    const auto* g = std::get_if<KindSpecificStats::VectorGraph>(&artifact->kind_specific.value);
    if (!g) return fail(4, "legacy base descriptor has mismatched kind statistics");
    base.format = SearchSegmentFormat::VectorV5Base;
    base.stats = SearchSegmentStats{SearchSegmentStats::Vector{{SearchStatCount::Absolute{g->point_count}}}};
    stats_count = g->point_count;
  }
  if (stats_count != artifact->row_count) return fail(4, "legacy base row count disagrees with kind statistics");
  base.content_xxh3 = legacy_base_segment_id(*artifact, base.format, base.complete_filter_properties);

  const std::uint64_t n = nodes.size();
  base.event_ranges = {{0, n}};
  SearchLsmState s;
  s.index_name = std::string(index_name);
  s.kind = kind;
  s.catalog_signature = std::move(*signature);
  s.generation_id = generation_id;
  s.status = SearchLsmStatus::Active;
  s.next_event_seq = n;
  s.base_frontier = n;
  s.segments.push_back(std::move(base));
  s.coverage.reserve(nodes.size());
  for (std::uint64_t i = 0; i < n; ++i) {
    s.coverage.push_back(SearchCoverage{nodes[i]->id, nodes[i]->max_lsn, {{i, i + 1}},
                                        CoverageDisposition{CoverageDisposition::Segment{}}});
  }
  s.compat_barrier_sst_id = barrier_id;
  return s;
}

namespace {

// Every check of is_legacy_base_segment but the fingerprint's.
bool legacy_base_statistics_agree(const VectorV5Reader& artifact, const SstDescriptor& sst,
                                  const SearchSegmentRef& segment) {
  const auto* g = std::get_if<KindSpecificStats::VectorGraph>(&sst.kind_specific.value);
  if (!g) return false;
  const vector_v5::Footer& f = artifact.footer;
  const auto* stats = std::get_if<SearchSegmentStats::Vector>(&segment.stats.value);
  if (!stats) return false;
  const auto* live = std::get_if<SearchStatCount::Absolute>(&stats->live_count.value);
  if (!live || live->value != f.point_count) return false;
  if (g->dim != f.dimension || g->metric != vector_metric_name(artifact.metric)) return false;
  if (f.point_count != g->point_count || f.point_count != sst.row_count) return false;
  if (f.first_node_id.bytes() != sst.min_key || f.last_node_id.bytes() != sst.max_key) return false;
  for (const std::string& p : segment.complete_filter_properties) {
    if (!std::binary_search(f.filter_properties.begin(), f.filter_properties.end(), p)) return false;
  }
  return true;
}

struct KeptLegacyId {
  std::vector<std::string> filter_properties;
  std::uint64_t id = 0;
};

}  // namespace

bool is_legacy_base_segment(const VectorV5Reader& artifact, const SstDescriptor& sst, const SearchSegmentRef& segment) {
  return legacy_base_statistics_agree(artifact, sst, segment) &&
         segment.content_xxh3 == legacy_base_segment_id(sst, segment.format, segment.complete_filter_properties);
}

bool is_legacy_base_segment(const VectorV5Reader& artifact, const ResolvedManifest& version, size_t position,
                            const SearchSegmentRef& segment) {
  if (position >= version.manifest.ssts.size()) return false;
  return legacy_base_statistics_agree(artifact, version.manifest.ssts[position], segment) &&
         segment.content_xxh3 ==
             kept_legacy_base_segment_id(version, position, segment.format, segment.complete_filter_properties);
}

std::uint64_t kept_legacy_base_segment_id(const ResolvedManifest& version, size_t position, SearchSegmentFormat format,
                                          std::span<const std::string> filter_properties) {
  VELK_ASSERT(position < version.manifest.ssts.size(), "legacy base position outside the manifest");
  const SstDescriptor& sst = version.manifest.ssts[position];
  const std::string key = fmt::format("legacy-base-id/{}/{}", position, static_cast<unsigned>(format));
  auto matches = [&](const KeptLegacyId& k) {
    return std::equal(k.filter_properties.begin(), k.filter_properties.end(), filter_properties.begin(),
                      filter_properties.end());
  };
  if (auto kept = std::static_pointer_cast<const KeptLegacyId>(search_lsm::version_memo(version, key))) {
    if (matches(*kept)) return kept->id;
    // Another property list for the same descriptor: not kept, computed.
    return legacy_base_segment_id(sst, format, filter_properties);
  }
  auto fresh = std::make_shared<const KeptLegacyId>(
      KeptLegacyId{{filter_properties.begin(), filter_properties.end()}, legacy_base_segment_id(sst, format, filter_properties)});
  auto kept = std::static_pointer_cast<const KeptLegacyId>(search_lsm::keep_version_memo(version, key, fresh));
  return matches(*kept) ? kept->id : fresh->id;
}

void retire_stale_search_lsm_states(Manifest& manifest) {
  std::set<Uuid> retired;
  std::vector<SearchLsmState> kept;
  kept.reserve(manifest.search_lsm.size());
  for (SearchLsmState& s : manifest.search_lsm) {
    auto signature = search_lsm_catalog_signature(manifest, s.kind, s.index_name);
    if (signature && *signature == s.catalog_signature) {
      kept.push_back(std::move(s));
      continue;
    }
    for (const SearchSegmentRef& seg : s.segments) retired.insert(seg.sst_id);
    if (s.compat_barrier_sst_id) retired.insert(*s.compat_barrier_sst_id);
    const SstKind build_kind = s.kind == SearchLsmKind::Text ? SstKind::TextIndex : SstKind::VectorGraph;
    std::erase_if(manifest.search_index_builds, [&](const SearchIndexBuildState& b) {
      return b.kind == build_kind && b.name == s.index_name;
    });
  }
  manifest.search_lsm = std::move(kept);
  if (!retired.empty()) {
    std::erase_if(manifest.ssts, [&](const SstDescriptor& d) { return retired.contains(d.id); });
  }
}

}  // namespace velk
