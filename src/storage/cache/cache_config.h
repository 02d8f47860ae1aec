#pragma once

// Cache settings read from the environment.

#include <cstdint>
#include <optional>
#include <string>

namespace velk::cache_config {

inline constexpr uint64_t kDefaultCacheMaxBytes = 1073741824;
inline constexpr uint64_t kDefaultNodeCacheBudgetMib = 256;

// VELKDB_CACHE_MAX_BYTES, or 1 GiB; read on every call.
uint64_t cache_max_bytes();
// VELKDB_ADJACENCY switched on; read on every call.
bool adjacency_enabled();
// The engine-wide node cache exists unless VELKDB_NODE_CACHE is exactly "0".
bool node_cache_enabled();
// VELKDB_NODE_CACHE_BUDGET_MIB (default 256) in bytes, saturating.
uint64_t node_cache_budget_bytes();

}  // namespace velk::cache_config
