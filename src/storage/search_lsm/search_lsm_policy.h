#pragma once

// How much the Search-LSM compaction may merge and when it rebuilds a base.
// Read afresh by every compaction pass; `max_segments` travels inside every
// plan as the hard cap the install enforces.

#include <cstdint>

#include "storage/search_lsm/search_lsm_settings.h"
#include "storage/storage_error.h"

namespace velk {

struct SearchLsmPolicy {
  // Newest delta segments one DeltaRun merges into one.
  std::uint64_t compact_segments = 6;
  // Most segments (base plus deltas) a generation should hold.
  std::uint64_t max_segments = search_lsm::kDefaultMaxSegments;
  // Total delta object bytes at which a base rebuild is due.
  std::uint64_t base_compact_bytes = 8589934592ULL;
  // Delta mutations, as a percentage of the live count, at which a base
  // rebuild is due.
  std::uint64_t base_stale_percent = 800;
  // A base rebuild is due whenever the index has anything beyond its base.
  bool force_base_compaction = false;

  // The five VELKDB_SEARCH_LSM_* variables in order; the first failure is
  // returned and later variables are not read.
  static StorageResult<SearchLsmPolicy> from_env();
  static StorageResult<SearchLsmPolicy> from_lookup(const search_lsm::SettingLookup& lookup);

  // The bounds the planner accepts; from_env always yields a valid record.
  bool is_valid() const;

  bool operator==(const SearchLsmPolicy&) const = default;
};

}  // namespace velk
