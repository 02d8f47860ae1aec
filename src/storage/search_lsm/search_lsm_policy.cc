#include "storage/search_lsm/search_lsm_policy.h"

#include <algorithm>

namespace velk {

StorageResult<SearchLsmPolicy> SearchLsmPolicy::from_lookup(const search_lsm::SettingLookup& lookup) {
  SearchLsmPolicy p;
  p.max_segments = VELK_TRY(search_lsm::search_lsm_max_segments(lookup));
  const std::uint64_t default_compact = std::max<std::uint64_t>(p.max_segments > 2 ? p.max_segments - 2 : 0, 2);
  const std::uint64_t compact =
      VELK_TRY(search_lsm::read_count_setting(lookup, search_lsm::kCompactSegmentsVar, default_compact));
  p.compact_segments = std::min(compact, p.max_segments);
  p.base_compact_bytes =
      VELK_TRY(search_lsm::read_positive_setting(lookup, search_lsm::kBaseCompactBytesVar, 8589934592ULL));
  p.base_stale_percent = VELK_TRY(search_lsm::read_positive_setting(lookup, search_lsm::kBaseStalePercentVar, 800));
  p.force_base_compaction = VELK_TRY(search_lsm::read_switch_setting(lookup, search_lsm::kForceBaseCompactionVar));
  return p;
}

StorageResult<SearchLsmPolicy> SearchLsmPolicy::from_env() { return from_lookup(search_lsm::process_environment()); }

bool SearchLsmPolicy::is_valid() const {
  return compact_segments >= 2 && max_segments >= compact_segments && max_segments >= 2 &&
         max_segments <= search_lsm::kMaxSegmentsCeiling && base_compact_bytes != 0 && base_stale_percent != 0;
}

}  // namespace velk
