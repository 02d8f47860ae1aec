#pragma once

// The Search-LSM's environment settings and their reading rules. Every
// reader takes the variable's raw value through a lookup (nullopt when
// unset) so the rules can be checked without touching the environment; the
// plain forms read the process environment at each call, so a changed
// variable takes effect at the next flush or compaction pass.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "storage/storage_error.h"

namespace velk::search_lsm {

// The raw value of a variable, nullopt when unset. Bytes are passed as they
// are so the readers can refuse text that is not UTF-8.
using SettingLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment as a lookup.
SettingLookup process_environment();

inline constexpr const char* kMaxSegmentsVar = "VELKDB_SEARCH_LSM_MAX_SEGMENTS";
inline constexpr const char* kCompactSegmentsVar = "VELKDB_SEARCH_LSM_COMPACT_SEGMENTS";
inline constexpr const char* kBaseCompactBytesVar = "VELKDB_SEARCH_LSM_BASE_COMPACT_BYTES";
inline constexpr const char* kBaseStalePercentVar = "VELKDB_SEARCH_LSM_BASE_STALE_PERCENT";
inline constexpr const char* kForceBaseCompactionVar = "VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION";

inline constexpr std::uint64_t kDefaultMaxSegments = 8;
// No generation may hold more segments than this, whatever is set.
inline constexpr std::uint64_t kMaxSegmentsCeiling = 32;

// A segment count: trimmed unsigned decimal (optional "+"), at least 2,
// values above 32 lowered to 32. Precondition errors name the variable.
StorageResult<std::uint64_t> read_count_setting(const SettingLookup& lookup, const char* name,
                                                std::uint64_t default_value);
// A non-zero unsigned decimal without upper bound.
StorageResult<std::uint64_t> read_positive_setting(const SettingLookup& lookup, const char* name,
                                                   std::uint64_t default_value);
// 1/0, true/false, yes/no, on/off (ASCII case-insensitive, trimmed); false
// when unset.
StorageResult<bool> read_switch_setting(const SettingLookup& lookup, const char* name);

// The segment cap of one Search-LSM generation, shared by the flush (which
// refuses to leave more segments behind) and the compaction policy.
StorageResult<std::uint64_t> search_lsm_max_segments(const SettingLookup& lookup);
StorageResult<std::uint64_t> search_lsm_max_segments();

}  // namespace velk::search_lsm
