#pragma once

// Sizes of the range cache, read once per process from the environment
// and validated before anything is built.

#include <cstdint>
#include <optional>
#include <string>

#include "storage/cache_base/cache_config.h"
#include "storage/range_cache/range_cache_error.h"

namespace velk {

struct RangeCacheSettings {
  std::string namespace_;  // mixed into every range key
  std::optional<std::string> disk_path;
  uint64_t ram_budget_bytes = 0;
  uint64_t disk_capacity_bytes = 0;
  uint64_t max_entry_bytes = 0;
  uint64_t page_bytes = 0;
  uint64_t disk_block_bytes = 0;
  uint64_t disk_write_buffer_bytes = 0;

  // Nothing when the process has no range cache (a RAM budget of 0).
  static RangeCacheResult<std::optional<RangeCacheSettings>> from_env(const cache_config::EnvLookup& env,
                                                                      uint64_t ram_budget_bytes);
  // From the process environment and the fitted `ram_page_cache` budget.
  static RangeCacheResult<std::optional<RangeCacheSettings>> from_env();

  static RangeCacheResult<void> validate(const RangeCacheSettings& s);

  bool operator==(const RangeCacheSettings&) const = default;
};

inline constexpr uint64_t kRangeCacheAlignment = 4096;

// Bytes the disk tier's index is expected to hold in memory.
uint64_t disk_index_estimate(const RangeCacheSettings& s);

}  // namespace velk
