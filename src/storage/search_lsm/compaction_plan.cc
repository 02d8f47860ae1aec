#include "storage/search_lsm/compaction_plan.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "storage/search_lsm/search_index_helpers.h"
#include "storage/search_lsm/artifact_classification.h"
#include "storage/search_lsm/state_validation.h"

namespace velk {

namespace {

using u128 = unsigned __int128;

StorageError invariant(std::string_view m) { return StorageError::invariant(m); }

SstKind segment_sst_kind(SearchLsmKind k) { return k == SearchLsmKind::Text ? SstKind::TextIndex : SstKind::VectorGraph; }

// The live figure of a segment: its documents (text) or live vectors.
const SearchStatCount* live_figure(const SearchSegmentStats& stats) {
  if (const auto* t = std::get_if<SearchSegmentStats::Text>(&stats.value)) return &t->doc_count;
  if (const auto* v = std::get_if<SearchSegmentStats::Vector>(&stats.value)) return &v->live_count;
  return nullptr;
}

StorageResult<std::uint64_t> live_count(const SearchLsmState& state) {
  std::uint64_t live = 0;
  for (const SearchSegmentRef& s : state.segments) {
    const SearchStatCount* figure = live_figure(s.stats);
    if (!figure) return std::unexpected(invariant("active Search-LSM segment has unknown statistics"));
    if (const auto* a = std::get_if<SearchStatCount::Absolute>(&figure->value)) {
      live = a->value;
      continue;
    }
    const std::int64_t change = std::get<SearchStatCount::Delta>(figure->value).value;
    if (change < 0) {
      const std::uint64_t drop = static_cast<std::uint64_t>(-(change + 1)) + 1;
      if (drop > live) return std::unexpected(invariant("Search-LSM live statistics become negative"));
      live -= drop;
    } else if (__builtin_add_overflow(live, static_cast<std::uint64_t>(change), &live)) {
      return std::unexpected(invariant("Search-LSM live statistics overflow"));
    }
  }
  return live;
}

// The descriptors of a state's segments, in segment order.
StorageResult<std::vector<SstDescriptor>> segment_descriptors(const Manifest& manifest, const SearchLsmState& state) {
  std::vector<SstDescriptor> out;
  out.reserve(state.segments.size());
  const SstKind kind = segment_sst_kind(state.kind);
  for (const SearchSegmentRef& seg : state.segments) {
    const SstDescriptor* found = nullptr;
    size_t count = 0;
    for (const SstDescriptor& d : manifest.ssts) {
      if (d.id == seg.sst_id && count++ == 0) found = &d;
    }
    if (count != 1) {
      return std::unexpected(invariant(fmt::format("Search-LSM segment {} is missing or ambiguous during compaction planning",
                                                   seg.sst_id.to_string())));
    }
    const bool repeated =
        std::any_of(out.begin(), out.end(), [&](const SstDescriptor& d) { return d.id == found->id; });
    if (found->kind != kind || found->scope != state.index_name || repeated) {
      return std::unexpected(invariant("Search-LSM compaction selected an invalid physical descriptor set"));
    }
    out.push_back(*found);
  }
  return out;
}

// One index's plan, or none when it needs no merge yet.
StorageResult<std::optional<PhysicalSearchLsmPlan>> plan_state(const Manifest& manifest, const SearchLsmState& state,
                                                              const SearchLsmPolicy& policy) {
  if (state.next_event_seq == 0) {
    return std::unexpected(invariant("active Search-LSM with physical segments has a zero event frontier"));
  }
  std::vector<SstDescriptor> descriptors = VELK_TRY(segment_descriptors(manifest, state));
  const std::uint64_t m = state.segments.size();
  const std::uint64_t d = static_cast<std::uint64_t>(std::count_if(
      state.segments.begin(), state.segments.end(), [](const SearchSegmentRef& s) { return s.role == SearchSegmentRole::Delta; }));
  const std::uint64_t c = policy.compact_segments;
  const std::uint64_t cap = policy.max_segments;
  const bool due = VELK_TRY(assess_base_compaction(state, descriptors, policy));

  PhysicalSearchLsmPlan plan;
  if (due || (m >= cap && (m - c + 1 >= cap || d < c))) {
    std::vector<SearchEventRange> owned;
    for (const SearchSegmentRef& s : state.segments) owned.insert(owned.end(), s.event_ranges.begin(), s.event_ranges.end());
    owned.insert(owned.end(), state.proven_empty_event_ranges.begin(), state.proven_empty_event_ranges.end());
    plan.selected_event_ranges = VELK_TRY(normalise_event_ranges(owned));
    if (plan.selected_event_ranges.size() != 1 || plan.selected_event_ranges[0].start != 0 ||
        plan.selected_event_ranges[0].end != state.next_event_seq) {
      return std::unexpected(invariant("full-base Search-LSM selection is not one exact contiguous prefix"));
    }
    plan.selected_descriptors = std::move(descriptors);
    plan.start_segment = 0;
    plan.selection = SearchLsmSelection::BasePrefix;
  } else if (d < c) {
    return std::optional<PhysicalSearchLsmPlan>();
  } else {
    plan.start_segment = m - c;
    std::vector<SearchEventRange> owned;
    for (std::uint64_t i = plan.start_segment; i < m; ++i) {
      const SearchSegmentRef& s = state.segments[i];
      if (s.role != SearchSegmentRole::Delta || s.payload != SearchSegmentPayload::Complete) {
        return std::unexpected(invariant("Search-LSM DeltaRun selection would include a base or shadow segment"));
      }
      owned.insert(owned.end(), s.event_ranges.begin(), s.event_ranges.end());
      plan.selected_descriptors.push_back(std::move(descriptors[i]));
    }
    plan.selected_event_ranges = VELK_TRY(normalise_event_ranges(owned));
    plan.selection = SearchLsmSelection::DeltaRun;
  }
  plan.coverage_digest = VELK_TRY(nodes_rewrite_coverage_digest(state.coverage));
  plan.state = state;
  plan.max_segments = cap;
  return std::optional<PhysicalSearchLsmPlan>(std::move(plan));
}

bool index_needs_work(const Manifest& manifest, SearchLsmKind kind, const std::string& name, bool states_valid,
                      std::uint64_t frontier) {
  const SearchLsmState* state = nullptr;
  size_t count = 0;
  for (const SearchLsmState& s : manifest.search_lsm) {
    if (s.kind == kind && s.index_name == name && count++ == 0) state = &s;
  }
  if (count > 1) return true;
  if (count == 1) return !states_valid || state->status != SearchLsmStatus::Active;
  if (velk::search_index_artifact_current(manifest, kind, name, frontier)) return false;
  const auto identity = search_lsm::find_search_index_descriptor(manifest, name, kind);
  const SstKind sst_kind = segment_sst_kind(kind);
  const bool recorded =
      identity && std::any_of(manifest.search_index_builds.begin(), manifest.search_index_builds.end(),
                              [&](const SearchIndexBuildState& b) {
                                return b.kind == sst_kind && b.name == name &&
                                       b.catalog_signature == identity->catalog_signature && b.max_node_lsn >= frontier;
                              });
  return !recorded;
}

}  // namespace

StorageResult<bool> assess_base_compaction(const SearchLsmState& state, std::span<const SstDescriptor> descriptors,
                                           const SearchLsmPolicy& policy) {
  const auto& segs = state.segments;
  if (std::any_of(segs.begin(), segs.end(),
                  [](const SearchSegmentRef& s) { return s.payload == SearchSegmentPayload::ShadowOnly; })) {
    return true;
  }
  const bool has_delta =
      std::any_of(segs.begin(), segs.end(), [](const SearchSegmentRef& s) { return s.role == SearchSegmentRole::Delta; });
  if (!has_delta) return policy.force_base_compaction && !state.proven_empty_event_ranges.empty();
  if (policy.force_base_compaction) return true;
  if (descriptors.size() != segs.size()) {
    return std::unexpected(invariant("Search-LSM compaction selected an invalid physical descriptor set"));
  }
  std::uint64_t delta_bytes = 0;
  std::uint64_t delta_mutations = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].role != SearchSegmentRole::Delta) continue;
    if (__builtin_add_overflow(delta_bytes, descriptors[i].size_bytes, &delta_bytes)) {
      return std::unexpected(invariant("Search-LSM delta byte count overflows"));
    }
  }
  if (delta_bytes >= policy.base_compact_bytes) return true;
  for (const SearchSegmentRef& s : segs) {
    if (s.role != SearchSegmentRole::Delta) continue;
    if (__builtin_add_overflow(delta_mutations, s.mutation_count, &delta_mutations)) {
      return std::unexpected(invariant("Search-LSM delta mutation count overflows"));
    }
  }
  if (delta_mutations == 0) return false;
  const std::uint64_t live = VELK_TRY(live_count(state));
  return u128(delta_mutations) * 100 >= u128(std::max<std::uint64_t>(live, 1)) * policy.base_stale_percent;
}

StorageResult<std::vector<SearchEventRange>> normalise_event_ranges(std::span<const SearchEventRange> ranges) {
  if (ranges.empty() ||
      std::any_of(ranges.begin(), ranges.end(), [](const SearchEventRange& r) { return r.start >= r.end; })) {
    return std::unexpected(invariant("Search-LSM compaction prefix has no valid event ownership"));
  }
  std::vector<SearchEventRange> sorted(ranges.begin(), ranges.end());
  std::sort(sorted.begin(), sorted.end(), [](const SearchEventRange& a, const SearchEventRange& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<SearchEventRange> out;
  for (const SearchEventRange& r : sorted) {
    if (!out.empty() && r.start <= out.back().end) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

StorageResult<std::uint64_t> nodes_rewrite_coverage_digest(std::span<const SearchCoverage> coverage) {
  std::vector<const SearchCoverage*> order;
  order.reserve(coverage.size());
  for (const SearchCoverage& c : coverage) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(),
                   [](const SearchCoverage* a, const SearchCoverage* b) { return a->node_sst_id < b->node_sst_id; });

  byte_codec::ByteWriter w;
  w.raw(std::string_view("VelkDB/NodesCoverageLogicalRewrite/v1"));
  w.u64(coverage.size());
  for (const SearchCoverage* c : order) {
    w.raw(c->node_sst_id.bytes());
    w.u64(c->node_sst_max_lsn);
    w.u64(c->event_ranges.size());
    for (const SearchEventRange& r : c->event_ranges) {
      if (r.start >= r.end) return std::unexpected(invariant("Nodes rewrite input coverage contains an invalid event range"));
      w.u64(r.start);
      w.u64(r.end);
    }
    const auto& disp = c->disposition.value;
    if (std::holds_alternative<CoverageDisposition::Segment>(disp)) {
      w.u8(1);
    } else if (const auto* pe = std::get_if<CoverageDisposition::ProvenEmpty>(&disp)) {
      if (pe->classifier_version == 0 || pe->before_after_digest == 0) {
        return std::unexpected(invariant("Nodes rewrite input has invalid ProvenEmpty coverage"));
      }
      w.u8(2);
      w.u16(pe->classifier_version);
      w.u64(pe->before_after_digest);
    } else if (const auto* lr = std::get_if<CoverageDisposition::LogicalRewrite>(&disp)) {
      if (lr->input_coverage_digest == 0) {
        return std::unexpected(invariant("Nodes rewrite input has a zero coverage digest"));
      }
      w.u8(3);
      w.u64(lr->input_coverage_digest);
    } else {
      return std::unexpected(invariant("Nodes rewrite input has unknown coverage disposition"));
    }
  }
  return checksum::xxh3_64_nonzero(w.data());
}

StorageResult<std::vector<PhysicalSearchLsmPlan>> plan_search_lsm_compaction(const Manifest& manifest,
                                                                             const SearchLsmPolicy& policy) {
  if (!policy.is_valid()) {
    return std::unexpected(StorageError::precondition("Search-LSM compaction policy has invalid segment bounds"));
  }
  if (auto valid = validate_search_lsm_states(manifest); !valid) {
    return std::unexpected(StorageError::precondition(
        fmt::format("cannot plan physical Search-LSM compaction from invalid state: {}", valid.error().to_string())));
  }
  std::vector<PhysicalSearchLsmPlan> plans;
  for (const SearchLsmState& state : manifest.search_lsm) {
    if (state.status == SearchLsmStatus::Building || state.segments.empty()) continue;
    auto plan = VELK_TRY(plan_state(manifest, state, policy));
    if (plan) plans.push_back(std::move(*plan));
  }
  std::stable_sort(plans.begin(), plans.end(), [](const PhysicalSearchLsmPlan& a, const PhysicalSearchLsmPlan& b) {
    if (a.state.kind != b.state.kind) return a.state.kind < b.state.kind;
    return a.state.index_name < b.state.index_name;
  });
  return plans;
}

bool search_lsm_rebuild_needed(const Manifest& manifest) {
  std::uint64_t frontier = 0;
  for (const SstDescriptor& d : manifest.ssts) {
    if (d.kind == SstKind::Nodes) frontier = std::max(frontier, d.max_lsn);
  }
  const bool valid = validate_search_lsm_states(manifest).has_value();
  for (const VectorIndexDescriptor& v : manifest.vector_indexes) {
    if (index_needs_work(manifest, SearchLsmKind::Vector, v.name, valid, frontier)) return true;
  }
  for (const TextIndexDescriptor& t : manifest.text_indexes) {
    if (index_needs_work(manifest, SearchLsmKind::Text, t.name, valid, frontier)) return true;
  }
  return false;
}

}  // namespace velk
