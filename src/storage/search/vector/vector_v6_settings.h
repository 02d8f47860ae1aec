#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "storage/storage_error.h"

namespace velk::vector_v6 {

inline constexpr uint64_t kMinMemoryBudget = 524288;

// Settings of one vector delta segment build.
struct BuildSettings {
  uint32_t max_rows_per_page = 256;
  int page_zstd_level = 3;
  uint64_t memory_budget = 67108864;
  uint64_t max_distinct_values = 4096;
};

// Precondition "vector v6 external memory budget {} is below minimum {}"
// below 512 KiB; builders apply it to any budget they are given.
StorageResult<void> check_memory_budget(uint64_t budget);

// The settings with the budget from VELKDB_INDEX_BUILD_MEMORY_BYTES (64 MiB
// when unset). A value that is not an exact byte count is an error, never a
// fall-back to the default.
StorageResult<BuildSettings> memory_budget();
// The same over an explicit lookup (raw bytes, nullopt when unset).
StorageResult<BuildSettings> memory_budget(const std::function<std::optional<std::string>(const char*)>& lookup);

}  // namespace velk::vector_v6
