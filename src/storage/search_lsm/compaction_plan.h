#pragma once

// Which segments of each text and vector Search-LSM one compaction pass
// merges. A pure function of the manifest captured at the start of the pass
// and the policy; the install re-checks every plan against the manifest
// current at that time.

#include <cstdint>
#include <span>
#include <vector>

#include "storage/manifest/manifest.h"
#include "storage/search_lsm/search_lsm_policy.h"
#include "storage/storage_error.h"

namespace velk {

enum class SearchLsmSelection : std::uint8_t { BasePrefix = 0, DeltaRun = 1 };

// One planned compaction of one index. The selection always ends at the last
// captured segment: start_segment + selected_descriptors.size() equals the
// number of captured segments.
struct PhysicalSearchLsmPlan {
  SearchLsmState state;
  std::vector<SstDescriptor> selected_descriptors;
  // Sorted, disjoint and not touching.
  std::vector<SearchEventRange> selected_event_ranges;
  std::uint64_t start_segment = 0;
  // nodes_rewrite_coverage_digest of state.coverage; never 0.
  std::uint64_t coverage_digest = 0;
  // The hard cap the install enforces.
  std::uint64_t max_segments = 0;
  SearchLsmSelection selection = SearchLsmSelection::DeltaRun;

  bool operator==(const PhysicalSearchLsmPlan&) const = default;
};

// The plans of the pass, vector indexes before text ones, then by name.
StorageResult<std::vector<PhysicalSearchLsmPlan>> plan_search_lsm_compaction(const Manifest& manifest,
                                                                             const SearchLsmPolicy& policy);

// Whether a base rebuild of `state` is due; `descriptors` are its segments'
// descriptors in segment order.
StorageResult<bool> assess_base_compaction(const SearchLsmState& state, std::span<const SstDescriptor> descriptors,
                                           const SearchLsmPolicy& policy);

// Sorts and merges overlapping or touching ranges; no range, or an empty
// one, is an invariant error.
StorageResult<std::vector<SearchEventRange>> normalise_event_ranges(std::span<const SearchEventRange> ranges);

// Order-independent digest of a coverage list (never 0): what a logical
// rewrite of Nodes tables records as the coverage it replaced.
StorageResult<std::uint64_t> nodes_rewrite_coverage_digest(std::span<const SearchCoverage> coverage);

// Whether any registered text or vector index needs Search-LSM work: an
// invalid, ambiguous or non-active state, or a missing state that neither a
// current legacy artifact nor a build record at the Nodes frontier excuses.
bool search_lsm_rebuild_needed(const Manifest& manifest);

}  // namespace velk
