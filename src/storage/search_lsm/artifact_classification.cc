#include "storage/search_lsm/artifact_classification.h"

#include <algorithm>

#include "storage/manifest_store/sst_index.h"
#include "storage/search_lsm/search_index_helpers.h"
#include "storage/search_lsm/state_validation.h"
#include "storage/search_lsm/version_memo.h"
#include "storage/snapshot/snapshot.h"

namespace velk {

using namespace search_artifacts;

namespace {

SstKind index_sst_kind(SearchLsmKind k) { return k == SearchLsmKind::Text ? SstKind::TextIndex : SstKind::VectorGraph; }

bool servable_layout(SearchLsmKind kind, const std::vector<SearchSegmentRef>& segments) {
  for (size_t i = 0; i < segments.size(); ++i) {
    const SearchSegmentRef& s = segments[i];
    if (kind == SearchLsmKind::Text) {
      if (s.format != SearchSegmentFormat::TextV4) return false;
    } else if (s.format != SearchSegmentFormat::VectorV6 &&
               !(i == 0 && s.role == SearchSegmentRole::Base && s.format == SearchSegmentFormat::VectorV5Base)) {
      return false;
    }
  }
  return true;
}

// Closed ranges, bytewise; an inverted range is taken to overlap anything.
bool key_ranges_overlap(const SstDescriptor& a, const SstDescriptor& b) {
  if (a.min_key > a.max_key || b.min_key > b.max_key) return true;
  return a.min_key <= b.max_key && b.min_key <= a.max_key;
}

}  // namespace

namespace {

template <class Valid>
SearchIndexArtifacts classify(const Manifest& manifest, SearchLsmKind kind, std::string_view name, Valid&& valid) {
  const SearchLsmState* state = nullptr;
  size_t states = 0;
  for (const SearchLsmState& s : manifest.search_lsm) {
    if (s.kind == kind && s.index_name == name && states++ == 0) state = &s;
  }
  if (states == 0) {
    const SstKind sst_kind = index_sst_kind(kind);
    const SstDescriptor* found = nullptr;
    size_t count = 0;
    for (const SstDescriptor& d : manifest.ssts) {
      if (d.kind == sst_kind && d.scope == name && count++ == 0) found = &d;
    }
    if (count == 0) return Unusable{UnusableReason::NothingFound};
    if (count > 1) return Unusable{UnusableReason::SeveralLegacySsts};
    return LegacySst{found->id};
  }
  if (states > 1) return Unusable{UnusableReason::InvalidState};
  if (state->status != SearchLsmStatus::Active) return Unusable{UnusableReason::Building};
  if (!valid() || !state->compat_barrier_sst_id) {
    return Unusable{UnusableReason::InvalidState};
  }
  if (state->segments.size() > kMaxServableSearchSegments) return Unusable{UnusableReason::TooManySegments};
  for (const SearchSegmentRef& s : state->segments) {
    if (s.payload == SearchSegmentPayload::ShadowOnly) return Unusable{UnusableReason::UnservableLayout};
  }
  const Uuid barrier = *state->compat_barrier_sst_id;
  const SearchSegmentFormat legacy =
      kind == SearchLsmKind::Text ? SearchSegmentFormat::TextV3Base : SearchSegmentFormat::VectorV5Base;
  if (state->segments.size() == 1 && state->segments[0].role == SearchSegmentRole::Base &&
      state->segments[0].format == legacy) {
    return LegacyBase{*state, state->segments[0].sst_id, barrier};
  }
  if (!servable_layout(kind, state->segments)) return Unusable{UnusableReason::UnservableLayout};
  return Segments{*state, barrier};
}

}  // namespace

SearchIndexArtifacts classify_search_index_artifacts(const Manifest& manifest, SearchLsmKind kind,
                                                     std::string_view name) {
  return classify(manifest, kind, name, [&] { return validate_search_lsm_states(manifest).has_value(); });
}

SearchIndexArtifacts classify_search_index_artifacts(const ResolvedManifest& resolved, SearchLsmKind kind,
                                                     std::string_view name) {
  if (!resolved.sst_index) return classify_search_index_artifacts(resolved.manifest, kind, name);
  return classify(resolved.manifest, kind, name, [&] {
    std::atomic<std::int8_t>& memo = resolved.sst_index->search_states_valid();
    std::int8_t known = memo.load(std::memory_order_acquire);
    if (known < 0) {
      // Two first callers may both validate; they store the same answer.
      known = validate_search_lsm_states(resolved.manifest).has_value() ? 1 : 0;
      memo.store(known, std::memory_order_release);
    }
    return known == 1;
  });
}

std::shared_ptr<const SearchIndexArtifacts> kept_search_index_artifacts(const ResolvedManifest& resolved,
                                                                        SearchLsmKind kind, std::string_view name) {
  std::string key = "artifacts/";
  key += kind == SearchLsmKind::Text ? 't' : 'v';
  key += '/';
  key += name;
  if (auto kept = search_lsm::version_memo(resolved, key)) {
    return std::static_pointer_cast<const SearchIndexArtifacts>(kept);
  }
  auto fresh = std::make_shared<const SearchIndexArtifacts>(classify_search_index_artifacts(resolved, kind, name));
  return std::static_pointer_cast<const SearchIndexArtifacts>(search_lsm::keep_version_memo(resolved, key, std::move(fresh)));
}

bool index_artifacts_may_be_stale(const Snapshot& snapshot, std::string_view name, SstKind sst_kind) {
  const Manifest& m = snapshot.manifest();
  auto any_node_sst = [&](auto&& pred) {
    return std::any_of(m.ssts.begin(), m.ssts.end(),
                       [&](const SstDescriptor& d) { return d.kind == SstKind::Nodes && pred(d); });
  };
  const SstIndexEntry* entry = sst_index_lookup(*snapshot.manifest_state().sst_index, sst_kind, name);
  if (!entry || entry->positions.empty()) return any_node_sst([](const SstDescriptor&) { return true; });

  std::vector<const SstDescriptor*> index_ssts;
  for (size_t p : entry->positions) index_ssts.push_back(&m.ssts[p]);
  std::uint64_t oldest = UINT64_MAX;
  for (const SstDescriptor* d : index_ssts) oldest = std::min(oldest, d->max_lsn);

  std::string_view label;
  if (sst_kind == SstKind::VectorGraph) {
    auto it = std::find_if(m.vector_indexes.begin(), m.vector_indexes.end(),
                           [&](const VectorIndexDescriptor& d) { return d.name == name; });
    if (it != m.vector_indexes.end()) label = it->label;
  } else {
    auto it = std::find_if(m.text_indexes.begin(), m.text_indexes.end(),
                           [&](const TextIndexDescriptor& d) { return d.name == name; });
    if (it != m.text_indexes.end()) label = it->label;
  }
  if (label.empty()) return any_node_sst([&](const SstDescriptor& d) { return d.max_lsn > oldest; });

  const std::optional<std::uint32_t> label_id = snapshot.label_dict().get(label);
  return any_node_sst([&](const SstDescriptor& node) {
    if (node.max_lsn <= oldest) return false;
    if (!node.scope.empty()) {
      if (node.scope == label) return true;
    } else {
      if (!node.label_index || node.label_index->per_label_counts.empty()) return true;
      if (label_id) {
        for (const auto& [id, count] : node.label_index->per_label_counts) {
          if (id == *label_id && count != 0) return true;
        }
      }
    }
    // Another label, or none of ours: stale only where an older index SST
    // covers the same keys.
    return std::any_of(index_ssts.begin(), index_ssts.end(), [&](const SstDescriptor* idx) {
      return idx->max_lsn < node.max_lsn && key_ranges_overlap(node, *idx);
    });
  });
}

bool vector_index_may_miss_nodes(const Snapshot& snapshot, std::string_view name) {
  const auto kept = kept_search_index_artifacts(snapshot.manifest_state(), SearchLsmKind::Vector, name);
  const SearchIndexArtifacts& a = *kept;
  if (std::holds_alternative<LegacyBase>(a) || std::holds_alternative<Segments>(a)) return false;
  if (const auto* u = std::get_if<Unusable>(&a); u && u->reason != UnusableReason::NothingFound) return true;
  return index_artifacts_may_be_stale(snapshot, name, SstKind::VectorGraph);
}

namespace {

SstKind artifact_table_kind(SearchLsmKind k) { return k == SearchLsmKind::Text ? SstKind::TextIndex : SstKind::VectorGraph; }

size_t declarations_named(const Manifest& m, SearchLsmKind kind, std::string_view name) {
  auto named = [&](const auto& list) {
    return static_cast<size_t>(std::count_if(list.begin(), list.end(), [&](const auto& d) { return d.name == name; }));
  };
  return kind == SearchLsmKind::Text ? named(m.text_indexes) : named(m.vector_indexes);
}

}  // namespace

bool search_index_artifact_current(const Manifest& m, SearchLsmKind kind, std::string_view name, uint64_t frontier) {
  const bool has_state = std::any_of(m.search_lsm.begin(), m.search_lsm.end(), [&](const SearchLsmState& s) {
    return s.kind == kind && s.index_name == name;
  });
  if (has_state) return false;
  const SstKind tk = artifact_table_kind(kind);
  const SstDescriptor* artifact = nullptr;
  size_t count = 0;
  for (const SstDescriptor& d : m.ssts) {
    if (d.kind != tk || d.scope != name || d.is_compat_barrier()) continue;
    artifact = &d;
    ++count;
  }
  if (count != 1 || artifact->max_lsn < frontier) return false;
  if (declarations_named(m, kind, name) != 1) return false;
  const auto identity = search_lsm::find_search_index_descriptor(m, name, kind);
  if (!identity) return false;
  return std::any_of(m.search_index_builds.begin(), m.search_index_builds.end(), [&](const SearchIndexBuildState& b) {
    return b.kind == tk && b.name == name && b.max_node_lsn >= frontier &&
           (b.catalog_signature == identity->catalog_signature || b.catalog_signature == identity->descriptor_json);
  });
}

}  // namespace velk
